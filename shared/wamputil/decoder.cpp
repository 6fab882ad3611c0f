#include "shared/wamputil/decoder.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "shared/wamputil/handler.h"

namespace wamputil {
namespace {

// -- Conversions of one value to a read's kind; nullopt refuses it. --------------

std::optional<wamp::Value> toAny(const wamp::Value& v) {
  return v;
}

std::optional<std::string> toText(const wamp::Value& v) {
  return wamp::AsText(v);
}

// Integers within the signed range, and finite floating numbers whose whole part
// lies within it. Casting any other floating number to an integer is undefined, so
// NaN, the infinities and numbers beyond the range are refused before the cast;
// unsigned integers above the signed range are refused as well.
std::optional<std::int64_t> toInt64(const wamp::Value& v) {
  if (v.is_number_float()) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    double d = v.get<double>();
    if (!(d >= -kTwoTo63 && d < kTwoTo63)) return std::nullopt;
    return static_cast<std::int64_t>(d);  // truncates toward zero
  }
  return wamp::AsInt(v);
}

// Every unsigned integer, and the signed ones taken as their unsigned pattern (as
// the conversion to an ID does); floating numbers truncated, within -2^63 to 2^64.
std::optional<wamp::ID> toID(const wamp::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_float()) {
    constexpr double kTwoTo63 = 9223372036854775808.0, kTwoTo64 = 18446744073709551616.0;
    const double d = v.get<double>();
    if (d >= kTwoTo63 && d < kTwoTo64) return static_cast<wamp::ID>(d);
  }
  auto i = toInt64(v);
  if (!i) return std::nullopt;
  return static_cast<wamp::ID>(*i);
}

std::optional<double> toFloat64(const wamp::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<bool> toBool(const wamp::Value& v) {
  return wamp::AsBool(v);
}

std::optional<wamp::Dict> toDict(const wamp::Value& v) {
  if (!v.is_object()) return std::nullopt;
  return v.get_ref<const wamp::Dict&>();
}

std::optional<wamp::List> toList(const wamp::Value& v) {
  if (v.is_array()) return v.get_ref<const wamp::List&>();
  if (v.is_binary()) {
    wamp::List out;
    for (auto byte : v.get_binary()) out.emplace_back(byte);
    return out;
  }
  return std::nullopt;
}

// -- Summaries ------------------------------------------------------------------

// A default's JSON text. Floating numbers take their shortest exact form with a
// plain exponent, as JSON writers print them ("2", "0.5", "1e-7"), not nlohmann's
// "2.0" and "1e-07"; one that JSON cannot hold (NaN, an infinity) reads null.
std::string jsonText(const wamp::Value& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return "null";
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string text(buf, ec == std::errc{} ? end : buf);
    if (auto e = text.find('e'); e != std::string::npos) {
      std::size_t digits = e + 1;
      if (digits < text.size() && text[digits] == '+') text.erase(digits, 1);
      if (digits < text.size() && text[digits] == '-') ++digits;
      while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
    }
    return text;
  }
  return v.dump(-1, ' ', false, wamp::Value::error_handler_t::replace);
}

std::string keyedSummary(const std::vector<detail::keyedNamer>& elements) {
  std::string out = "{ ";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto& e = elements[i];
    if (i > 0) out += ", ";
    out += e.key;
    if (!e.required) out += '?';
    out += ": ";
    out += e.typeName;
  }
  out += " }";
  return out;
}

struct argTypes {
  std::string summary;
  int numRequiredArgs = 0;
  bool hasDefault = false;
};

// Required reads are listed by type; each optional read opens a bracket that the
// summary closes at its end, as in `string[, integer = 0[, boolean = false]]`.
argTypes writeArgTypes(const std::vector<detail::typeNamer>& reads) {
  argTypes out;
  int open = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const auto& r = reads[i];
    if (r.defaultValue) {
      out.summary += '[';
      ++open;
      if (i > 0) out.summary += ", ";
      out.summary += r.typeName + " = " + jsonText(*r.defaultValue);
      out.hasDefault = true;
    } else {
      if (i > 0) out.summary += ", ";
      out.summary += r.keyed ? keyedSummary(*r.keyed) : r.typeName;
      ++out.numRequiredArgs;
    }
  }
  out.summary.append(open, ']');
  return out;
}

}  // namespace

// -- DictDecoder ---------------------------------------------------------------------

DictDecoder::DictDecoder(std::optional<wamp::Dict> dict, std::shared_ptr<bool> ok)
    : dict_(std::move(dict)),
      ok_(std::move(ok)),
      elements_(std::make_shared<std::vector<detail::keyedNamer>>()) {}

DictDecoder NewDictDecoder(wamp::Value object) {
  if (!object.is_object()) return DictDecoder(std::nullopt, std::make_shared<bool>(false));
  return DictDecoder(std::move(object.get_ref<wamp::Dict&>()), std::make_shared<bool>(true));
}

const wamp::Value* DictDecoder::get(std::string_view key, bool required,
                                    std::string_view typeName) {
  elements_->push_back({std::string(key), required, std::string(typeName)});
  // Over null the flag is already cleared: by NewDictDecoder, or by the failed
  // object read that made this decoder.
  if (!dict_) return nullptr;
  const wamp::Value* v = wamp::Find(*dict_, key);
  if (!v && required) *ok_ = false;
  return v;
}

namespace {

// The value of one keyed read whose present value (if any) is `v`.
template <class T>
T keyedValue(const wamp::Value* v, std::optional<T> (*convert)(const wamp::Value&), T def,
             bool& ok) {
  if (!v) return def;
  auto c = convert(*v);
  if (!c) {
    ok = false;
    return T{};
  }
  return *std::move(c);
}

}  // namespace

std::string DictDecoder::String(std::string_view key) {
  return keyedValue<std::string>(get(key, true, "string"), toText, {}, *ok_);
}

std::string DictDecoder::StringOr(std::string_view key, std::string def) {
  return keyedValue<std::string>(get(key, false, "string"), toText, std::move(def), *ok_);
}

std::int64_t DictDecoder::Int64(std::string_view key) {
  return keyedValue<std::int64_t>(get(key, true, "integer"), toInt64, 0, *ok_);
}

std::int64_t DictDecoder::Int64Or(std::string_view key, std::int64_t def) {
  return keyedValue<std::int64_t>(get(key, false, "integer"), toInt64, def, *ok_);
}

DictDecoder DictDecoder::Decoder(std::string_view key) {
  std::optional<wamp::Dict> child;
  if (const wamp::Value* v = get(key, true, "object")) {
    child = toDict(*v);
    if (!child) *ok_ = false;
  }
  bool ok = child.has_value();
  return DictDecoder(std::move(child), std::make_shared<bool>(ok));
}

std::string DictDecoder::typeName() const {
  return keyedSummary(*elements_);
}

kit::Status DictDecoder::CheckRequired() const {
  if (*ok_) return kit::Ok();
  return URIError(std::string(kInvalidArgument), "Expected elements: " + typeName());
}

// -- ListDecoder ---------------------------------------------------------------------

ListDecoder::ListDecoder(wamp::List args)
    : list_(std::move(args)), ok_(std::make_shared<bool>(true)) {}

ListDecoder NewListDecoder(wamp::List args) {
  return ListDecoder(std::move(args));
}

template <class T>
T ListDecoder::next(std::string_view typeName, std::optional<T> (*writeVal)(const wamp::Value&),
                    std::optional<T> def, const wamp::Value& defText) {
  detail::typeNamer read{std::string(typeName), std::nullopt, nullptr};
  if (def) read.defaultValue = defText;  // copied before the argument is read
  argTypes_.push_back(std::move(read));

  if (pos_ < list_.size()) {
    auto v = writeVal(list_[pos_++]);
    if (v) return *std::move(v);
    *ok_ = false;
    return T{};  // the empty value, also for an optional read
  }
  if (def) return *std::move(def);
  *ok_ = false;
  return T{};
}

namespace {
const wamp::Value kNoDefault;
}  // namespace

wamp::Value ListDecoder::Any() {
  return next<wamp::Value>("any", toAny, std::nullopt, kNoDefault);
}
wamp::Value ListDecoder::AnyOr(wamp::Value def) {
  wamp::Value text = def;
  return next<wamp::Value>("any", toAny, std::move(def), text);
}

std::string ListDecoder::String() {
  return next<std::string>("string", toText, std::nullopt, kNoDefault);
}
std::string ListDecoder::StringOr(std::string def) {
  return next<std::string>("string", toText, def, wamp::Value(def));
}

std::string ListDecoder::URI() {
  return next<std::string>("URI", toText, std::nullopt, kNoDefault);
}
std::string ListDecoder::URIOr(std::string def) {
  return next<std::string>("URI", toText, def, wamp::Value(def));
}

std::int64_t ListDecoder::Int64() {
  return next<std::int64_t>("integer", toInt64, std::nullopt, kNoDefault);
}
std::int64_t ListDecoder::Int64Or(std::int64_t def) {
  return next<std::int64_t>("integer", toInt64, def, wamp::Value(def));
}

wamp::ID ListDecoder::ID() {
  return next<wamp::ID>("ID", toID, std::nullopt, kNoDefault);
}
wamp::ID ListDecoder::IDOr(wamp::ID def) {
  return next<wamp::ID>("ID", toID, def, wamp::Value(def));
}

double ListDecoder::Float64() {
  return next<double>("number", toFloat64, std::nullopt, kNoDefault);
}
double ListDecoder::Float64Or(double def) {
  return next<double>("number", toFloat64, def, wamp::Value(def));
}

bool ListDecoder::Bool() {
  return next<bool>("boolean", toBool, std::nullopt, kNoDefault);
}
bool ListDecoder::BoolOr(bool def) {
  return next<bool>("boolean", toBool, def, wamp::Value(def));
}

wamp::Dict ListDecoder::Dict() {
  return next<wamp::Dict>("object", toDict, std::nullopt, kNoDefault);
}
wamp::Dict ListDecoder::DictOr(std::optional<wamp::Dict> def) {
  wamp::Value text = def ? wamp::Value(*def) : wamp::Value();
  return next<wamp::Dict>("object", toDict, std::move(def).value_or(wamp::Dict{}), text);
}

wamp::List ListDecoder::List() {
  return next<wamp::List>("array", toList, std::nullopt, kNoDefault);
}
wamp::List ListDecoder::ListOr(std::optional<wamp::List> def) {
  wamp::Value text = def ? wamp::Value(*def) : wamp::Value();
  return next<wamp::List>("array", toList, std::move(def).value_or(wamp::List{}), text);
}

wamputil::DictDecoder ListDecoder::DictDecoder() {
  argTypes_.push_back({"object", std::nullopt, nullptr});
  std::optional<wamp::Dict> dict;
  if (pos_ < list_.size()) dict = toDict(list_[pos_++]);
  if (!dict) *ok_ = false;
  wamputil::DictDecoder d(std::move(dict), ok_);
  // From here on the summary shows the keyed decoder's keys at this position.
  argTypes_.back().keyed = d.elements_;
  return d;
}

kit::Status ListDecoder::CheckRequired() const {
  if (*ok_) return kit::Ok();
  argTypes t = writeArgTypes(argTypes_);
  std::string text;
  if (!t.hasDefault) {
    text = fmt::format("Expected {} argument(s) of type: {}", t.numRequiredArgs, t.summary);
  } else if (t.numRequiredArgs > 0) {
    text =
        fmt::format("Expected at least {} argument(s) of type: {}", t.numRequiredArgs, t.summary);
  } else {
    text = "Optional argument(s) supplied with invalid type(s). Expected: [" + t.summary + "]";
  }
  return URIError(std::string(kInvalidArgument), std::move(text));
}

}  // namespace wamputil
