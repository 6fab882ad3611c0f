// WAMP serializations.
//
// Decoding feeds nlohmann's SAX parsers (JSON, MessagePack, CBOR) into a value
// builder of our own. The builder bounds the nesting depth as the input opens
// lists and objects (the binary readers recurse, so the bound has to hold before
// they go deeper, not after the value is built) and what the values take in memory
// as they arrive (a byte of MessagePack can be a 16-byte value), turns JSON texts
// that start with NUL into byte strings as they arrive, and refuses MessagePack
// extension types. The message's positional list is then checked against its layout and
// its fields are moved, not copied, into the typed message.
//
// Encoding writes the message's own list, its objects and their keys here and
// hands each payload value to nlohmann's binary writers, so the payload is never
// copied into a temporary value. JSON is written here whole: byte strings anywhere
// inside take the NUL + Base64 text form, numbers JSON has no form for are refused
// rather than written as null, and the text stops growing at the size bound.
//
// Each message's wire layout is a tuple of field descriptors (`layout`); encoding,
// decoding and ToValue all run over that one table.
#include "wamp/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wamp/utf8.h"

namespace wamp {
namespace {

constexpr std::string_view kProtocolViolation = "wamp.error.protocol_violation";

kit::Error violation(std::string text) {
  return kit::Error(std::string(kProtocolViolation), std::move(text));
}

kit::Error tooLarge(Serialization s, std::size_t maxBytes) {
  return kit::Error(
      std::string(kPayloadSizeExceeded),
      fmt::format("the message takes more than {} bytes in {}", maxBytes, SubprotocolName(s)));
}

// ---------------------------------------------------------------------------
// Message layouts: the fields after the type code, in wire order.

template <class M, class T>
struct Field {
  T M::*member;
  std::string_view name;
};

// The optional trailing Arguments and ArgumentsKw.
template <class M>
struct Payload {
  List M::*args;
  Dict M::*kwargs;
};

template <class M, class T>
constexpr Field<M, T> field(T M::*member, std::string_view name) {
  return {member, name};
}
template <class M>
constexpr Payload<M> payload(List M::*args, Dict M::*kwargs) {
  return {args, kwargs};
}

template <class M>
using Of = std::type_identity<M>;

// clang-format off
constexpr auto layout(Of<msg::Hello>) { using M = msg::Hello;
  return std::tuple{field(&M::realm, "Realm"), field(&M::details, "Details")}; }
constexpr auto layout(Of<msg::Welcome>) { using M = msg::Welcome;
  return std::tuple{field(&M::session, "Session"), field(&M::details, "Details")}; }
constexpr auto layout(Of<msg::Abort>) { using M = msg::Abort;
  return std::tuple{field(&M::details, "Details"), field(&M::reason, "Reason")}; }
constexpr auto layout(Of<msg::Goodbye>) { using M = msg::Goodbye;
  return std::tuple{field(&M::details, "Details"), field(&M::reason, "Reason")}; }
constexpr auto layout(Of<msg::Error>) { using M = msg::Error;
  return std::tuple{field(&M::requestType, "REQUEST.Type"), field(&M::request, "Request"),
                    field(&M::details, "Details"), field(&M::error, "Error"),
                    payload(&M::args, &M::kwargs)}; }
constexpr auto layout(Of<msg::Publish>) { using M = msg::Publish;
  return std::tuple{field(&M::request, "Request"), field(&M::options, "Options"),
                    field(&M::topic, "Topic"), payload(&M::args, &M::kwargs)}; }
constexpr auto layout(Of<msg::Published>) { using M = msg::Published;
  return std::tuple{field(&M::request, "Request"), field(&M::publication, "Publication")}; }
constexpr auto layout(Of<msg::Subscribe>) { using M = msg::Subscribe;
  return std::tuple{field(&M::request, "Request"), field(&M::options, "Options"),
                    field(&M::topic, "Topic")}; }
constexpr auto layout(Of<msg::Subscribed>) { using M = msg::Subscribed;
  return std::tuple{field(&M::request, "Request"), field(&M::subscription, "Subscription")}; }
constexpr auto layout(Of<msg::Unsubscribe>) { using M = msg::Unsubscribe;
  return std::tuple{field(&M::request, "Request"), field(&M::subscription, "Subscription")}; }
constexpr auto layout(Of<msg::Unsubscribed>) { using M = msg::Unsubscribed;
  return std::tuple{field(&M::request, "Request")}; }
constexpr auto layout(Of<msg::Event>) { using M = msg::Event;
  return std::tuple{field(&M::subscription, "Subscription"),
                    field(&M::publication, "Publication"), field(&M::details, "Details"),
                    payload(&M::args, &M::kwargs)}; }
constexpr auto layout(Of<msg::Call>) { using M = msg::Call;
  return std::tuple{field(&M::request, "Request"), field(&M::options, "Options"),
                    field(&M::procedure, "Procedure"), payload(&M::args, &M::kwargs)}; }
constexpr auto layout(Of<msg::Cancel>) { using M = msg::Cancel;
  return std::tuple{field(&M::request, "Request"), field(&M::options, "Options")}; }
constexpr auto layout(Of<msg::Result>) { using M = msg::Result;
  return std::tuple{field(&M::request, "Request"), field(&M::details, "Details"),
                    payload(&M::args, &M::kwargs)}; }
constexpr auto layout(Of<msg::Register>) { using M = msg::Register;
  return std::tuple{field(&M::request, "Request"), field(&M::options, "Options"),
                    field(&M::procedure, "Procedure")}; }
constexpr auto layout(Of<msg::Registered>) { using M = msg::Registered;
  return std::tuple{field(&M::request, "Request"), field(&M::registration, "Registration")}; }
constexpr auto layout(Of<msg::Unregister>) { using M = msg::Unregister;
  return std::tuple{field(&M::request, "Request"), field(&M::registration, "Registration")}; }
constexpr auto layout(Of<msg::Unregistered>) { using M = msg::Unregistered;
  return std::tuple{field(&M::request, "Request")}; }
constexpr auto layout(Of<msg::Invocation>) { using M = msg::Invocation;
  return std::tuple{field(&M::request, "Request"), field(&M::registration, "Registration"),
                    field(&M::details, "Details"), payload(&M::args, &M::kwargs)}; }
constexpr auto layout(Of<msg::Interrupt>) { using M = msg::Interrupt;
  return std::tuple{field(&M::request, "Request"), field(&M::options, "Options")}; }
constexpr auto layout(Of<msg::Yield>) { using M = msg::Yield;
  return std::tuple{field(&M::request, "Request"), field(&M::options, "Options"),
                    payload(&M::args, &M::kwargs)}; }
// clang-format on

// How many list elements a field takes on the wire.
template <class M, class T>
std::size_t width(const M&, const Field<M, T>&) {
  return 1;
}
template <class M>
std::size_t width(const M& m, const Payload<M>& p) {
  if (!(m.*p.kwargs).empty()) return 2;
  return (m.*p.args).empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Base64 (standard alphabet) for JSON byte strings. Decoding accepts the text
// with or without its '=' padding and refuses anything else that is not Base64.

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendBase64(std::string& out, const unsigned char* in, std::size_t n) {
  out.reserve(out.size() + (n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
}

constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kBase64.size(); ++i)
    t[static_cast<unsigned char>(kBase64[i])] = static_cast<std::int8_t>(i);
  return t;
}();

bool decodeBase64(std::string_view in, std::vector<std::uint8_t>& out) {
  if (in.size() % 4 == 0 && !in.empty()) {
    std::size_t pad = in.back() == '=' ? (in[in.size() - 2] == '=' ? 2 : 1) : 0;
    in.remove_suffix(pad);
  }
  if (in.size() % 4 == 1) return false;
  out.clear();
  out.reserve(in.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = kBase64Values[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Decoding: a SAX handler that builds the value within the limits.

// A parser's complaint made fit for an error text, which goes to the log and back
// to the peer. nlohmann's texts start with "[json.exception.parse_error.NNN] ",
// then say where and what kind of error, and may go on to quote the input (the
// last token read, a byte's value, a control character's code). An undecodable
// message may hold a secret (a HELLO's authid), so everything from the first
// quoting part on is cut; what stays is the parser's fixed wording.
std::string errorText(std::string text) {
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  // The JSON parser names the token it expected after the quote: fixed words, kept.
  std::string expected;
  if (auto at = text.rfind("; expected "); at != std::string::npos) {
    static constexpr std::string_view kTokens[] = {"true literal",
                                                   "false literal",
                                                   "null literal",
                                                   "string literal",
                                                   "number literal",
                                                   "'['",
                                                   "'{'",
                                                   "']'",
                                                   "'}'",
                                                   "':'",
                                                   "','",
                                                   "end of input",
                                                   "'[', '{', or a literal"};
    const std::string_view token = std::string_view(text).substr(at + 11);
    if (std::find(std::begin(kTokens), std::end(kTokens), token) != std::end(kTokens))
      expected = text.substr(at);
  }
  for (std::string_view quoting : {"; last read:", "; last byte:", ": 0x", " U+"}) {
    if (auto at = text.find(quoting); at != std::string::npos) text.resize(at);
  }
  if (!expected.empty() && !text.ends_with(expected)) text += expected;
  constexpr std::size_t kMaxText = 200;
  if (text.size() > kMaxText) {
    text.resize(kMaxText);
    text += "...";
  }
  text = FixUtf8(text);
  return text;
}

// What decoded values keep in memory, as the builder counts it: each value's slot
// in its container, the heap object behind a text, byte string, list or object
// (with a text's bytes), and an object member's tree node beside its value.
constexpr std::size_t kSlotCost = sizeof(Value);
constexpr std::size_t kHeapCost = 32;
constexpr std::size_t kMemberCost = 64;

class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  Builder(bool json, int maxDepth, std::size_t budget)
      : json_(json), maxDepth_(maxDepth), budget_(budget), left_(budget) {
    open_.reserve(8);
  }

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t i) { return put(Value(i)); }
  bool number_unsigned(number_unsigned_t u) { return put(Value(u)); }
  bool number_float(number_float_t f, const string_t&) { return put(Value(f)); }

  bool string(string_t& s) {
    if (!charge(kHeapCost + s.size())) return false;
    if (!json_) {
      if (!IsValidUtf8(s)) return fail("a text is not valid UTF-8");
      return put(Value(std::move(s)));
    }
    if (s.empty() || s[0] != '\0') return put(Value(std::move(s)));
    Bytes::container_type bytes;
    if (!decodeBase64(std::string_view(s).substr(1), bytes))
      return fail("a byte string (text starting with NUL) does not hold valid Base64");
    return put(Value::binary(std::move(bytes)));
  }

  bool binary(binary_t& b) {
    if (!charge(kHeapCost + b.size())) return false;
    // MessagePack extension types arrive as byte strings with a subtype; they
    // are no WAMP value, and passing them on would change their meaning.
    if (b.has_subtype())
      return fail(fmt::format("MessagePack extension type {} is not supported", b.subtype()));
    return put(Value::binary(std::move(static_cast<Bytes::container_type&>(b))));
  }

  // The binary readers pass the number of elements the input declares (JSON passes
  // -1): one that cannot fit the budget is refused before any of them is read.
  bool start_object(std::size_t n) {
    if (n != kUnknown && n > left_ / (kSlotCost + kMemberCost)) return overBudget();
    return open(Value::value_t::object);
  }
  bool key(string_t& k) {
    if (!charge(kMemberCost + k.size())) return false;
    if (!json_ && !IsValidUtf8(k)) return fail("a key is not valid UTF-8");
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t n) {
    if (n != kUnknown && n > left_ / kSlotCost) return overBudget();
    if (!open(Value::value_t::array)) return false;
    if (n != kUnknown) open_.back()->get_ref<List&>().reserve(n);  // within the budget
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const Value::exception& e) {
    return fail(e.what());
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Places `v` where the input is, and returns where it landed.
  Value* place(Value&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = open_.back();
    if (parent->is_array()) {
      auto& list = parent->get_ref<List&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    auto& dict = parent->get_ref<Dict&>();
    return &dict.insert_or_assign(std::move(key_), std::move(v)).first->second;
  }

  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  bool charge(std::size_t bytes) {
    if (bytes > left_) return overBudget();
    left_ -= bytes;
    return true;
  }

  bool overBudget() {
    return fail(fmt::format("the message takes more than {} bytes when decoded", budget_));
  }

  bool put(Value&& v) {
    if (!charge(kSlotCost)) return false;
    place(std::move(v));
    return true;
  }

  bool open(Value::value_t kind) {
    if (open_.size() >= static_cast<std::size_t>(std::max(maxDepth_, 0)))
      return fail(fmt::format("lists and objects nest deeper than {} levels", maxDepth_));
    if (!charge(kSlotCost + kHeapCost)) return false;
    open_.push_back(place(Value(kind)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool fail(std::string text) {
    error_ = errorText(std::move(text));
    return false;
  }

  bool json_;
  int maxDepth_;
  const std::size_t budget_;
  std::size_t left_;
  Value root_;
  std::vector<Value*> open_;  // the lists and objects being filled, outermost first
  std::string key_;
  std::string error_;
};

Value::input_format_t inputFormat(Serialization s) {
  switch (s) {
    case Serialization::kMsgpack:
      return Value::input_format_t::msgpack;
    case Serialization::kCbor:
      return Value::input_format_t::cbor;
    case Serialization::kJson:
      break;
  }
  return Value::input_format_t::json;
}

// ---------------------------------------------------------------------------
// Decoding: the positional list into a typed message.

// What a refused value was, for error texts.
std::string describe(const Value& v) {
  if (v.is_number()) return v.dump();
  return v.type_name();
}

std::optional<ID> wireID(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= kMaxID) return u;
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0 && static_cast<ID>(i) <= kMaxID) return static_cast<ID>(i);
  }
  return std::nullopt;
}

bool knownType(std::uint64_t code);

// Reads one field from `v` into the message; on failure says what the field
// must be.
template <class M>
std::optional<std::string_view> read(Value& v, M& m, const Field<M, ID>& f) {
  auto id = wireID(v);
  if (!id) return "an integer from 0 to 2^53";
  m.*f.member = *id;
  return std::nullopt;
}
template <class M>
std::optional<std::string_view> read(Value& v, M& m, const Field<M, MessageType>& f) {
  auto code = wireID(v);
  if (!code || !knownType(*code)) return "the code of a known message type";
  m.*f.member = static_cast<MessageType>(*code);
  return std::nullopt;
}
template <class M>
std::optional<std::string_view> read(Value& v, M& m, const Field<M, std::string>& f) {
  if (!v.is_string()) return "text";
  // In JSON such a text is a byte string: refused in every serialization alike,
  // so that whatever one peer may send can be passed on to any other.
  auto& s = v.get_ref<std::string&>();
  if (!s.empty() && s[0] == '\0') return "text that does not start with NUL";
  m.*f.member = std::move(s);
  return std::nullopt;
}
template <class M>
std::optional<std::string_view> read(Value& v, M& m, const Field<M, Dict>& f) {
  if (!v.is_object()) return "an object";
  m.*f.member = std::move(v.get_ref<Dict&>());
  return std::nullopt;
}

template <class M>
kit::Result<Message> decodeAs(List& items) {
  constexpr auto fields = layout(Of<M>{});
  constexpr std::size_t kFields = std::tuple_size_v<decltype(fields)>;
  constexpr bool kPayload =
      std::is_same_v<std::remove_cvref_t<std::tuple_element_t<kFields - 1, decltype(fields)>>,
                     Payload<M>>;
  constexpr std::size_t kMin = 1 + kFields - (kPayload ? 1 : 0);
  constexpr std::size_t kMax = kMin + (kPayload ? 2 : 0);
  const std::string_view name = MessageTypeName(M::kType);
  if (items.size() < kMin || items.size() > kMax) {
    return violation(fmt::format("{} takes {}{} elements, not {}", name, kMin,
                                 kPayload ? fmt::format(" to {}", kMax) : std::string(),
                                 items.size()));
  }

  Message out{std::in_place_type<M>};
  M& m = std::get<M>(out);
  std::size_t i = 1;
  std::optional<kit::Error> error;
  auto one = [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (std::is_same_v<F, Payload<M>>) {
      if (i < items.size()) {
        if (!items[i].is_array())
          error = violation(
              fmt::format("{}: Arguments must be a list, not {}", name, describe(items[i])));
        else
          m.*f.args = std::move(items[i].get_ref<List&>());
      }
      if (!error && i + 1 < items.size()) {
        if (!items[i + 1].is_object())
          error = violation(fmt::format("{}: ArgumentsKw must be an object, not {}", name,
                                        describe(items[i + 1])));
        else
          m.*f.kwargs = std::move(items[i + 1].get_ref<Dict&>());
      }
    } else if (auto expected = read(items[i], m, f)) {
      error = violation(
          fmt::format("{}: {} must be {}, not {}", name, f.name, *expected, describe(items[i])));
    }
    ++i;
    return !error;
  };
  std::apply([&](const auto&... f) { (one(f) && ...); }, fields);
  if (error) return std::move(*error);
  return out;
}

// The decoder of each message type, by type code.
using Decoder = kit::Result<Message> (*)(List&);

template <std::size_t... I>
constexpr std::array<Decoder, 256> makeDecoders(std::index_sequence<I...>) {
  std::array<Decoder, 256> table{};
  ((table[static_cast<std::size_t>(std::variant_alternative_t<I, Message>::kType)] =
        &decodeAs<std::variant_alternative_t<I, Message>>),
   ...);
  return table;
}
constexpr auto kDecoders = makeDecoders(std::make_index_sequence<std::variant_size_v<Message>>{});

bool knownType(std::uint64_t code) {
  return code < kDecoders.size() && kDecoders[code] != nullptr;
}

// Moves the fields out of `v`.
kit::Result<Message> messageFrom(Value& v) {
  if (!v.is_array())
    return violation(fmt::format("a message must be a list, not {}", v.type_name()));
  auto& items = v.get_ref<List&>();
  if (items.empty()) return violation("a message must not be an empty list");
  if (!items[0].is_number_integer())
    return violation(fmt::format("message type must be an integer, not {}", describe(items[0])));
  if (!items[0].is_number_unsigned() && items[0].get<std::int64_t>() < 0)
    return violation(fmt::format("unknown message type {}", items[0].get<std::int64_t>()));
  const auto code = items[0].get<std::uint64_t>();
  if (!knownType(code)) return violation(fmt::format("unknown message type {}", code));
  return kDecoders[code](items);
}

// ---------------------------------------------------------------------------
// Encoding. A writer takes the message's top-level list element by element.

// ToValue: the positional list as a value (copies the message's fields).
class ValueWriter {
 public:
  explicit ValueWriter(List& out) : out_(out) {}
  void beginList(std::size_t n) { out_.reserve(n); }
  void endList() {}
  void id(std::uint64_t v) { out_.emplace_back(v); }
  void text(const std::string& s) { out_.emplace_back(s); }
  void dict(const Dict& d) { out_.emplace_back(d); }
  void list(const List& l) { out_.emplace_back(l); }

 private:
  List& out_;
};

// JSON text, written whole here. Stops at the first value JSON has no form for
// (NaN and the infinities) and once the text is over `max` bytes.
class JsonOut {
 public:
  JsonOut(std::string& out, std::size_t max) : out_(out), max_(max) {}

  bool value(const Value& v) {
    switch (v.type()) {
      case Value::value_t::array:
        return list(v.get_ref<const List&>());
      case Value::value_t::object:
        return dict(v.get_ref<const Dict&>());
      case Value::value_t::binary: {
        const auto& b = v.get_binary();
        return bytes(b.data(), b.size());
      }
      case Value::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // JSON cannot carry a text that starts with NUL (a peer reads it as a byte
        // string), so it goes as the byte string of its bytes.
        if (!s.empty() && s[0] == '\0')
          return bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
        return text(s);
      }
      case Value::value_t::number_unsigned:
        out_ += fmt::format_int(v.get<Value::number_unsigned_t>()).c_str();
        return true;
      case Value::value_t::number_integer:
        out_ += fmt::format_int(v.get<Value::number_integer_t>()).c_str();
        return true;
      case Value::value_t::number_float:
        if (!std::isfinite(v.get<Value::number_float_t>())) {
          error = kit::Error("wamp.error.invalid_argument",
                             "NaN and infinite numbers have no form in JSON");
          return false;
        }
        out_ += v.dump();  // as nlohmann writes them: shortest form that reads back, 1.0 for 1
        return true;
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return true;
      default:
        out_ += "null";
        return true;
    }
  }

  bool list(const List& l) {
    out_ += '[';
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (i > 0) out_ += ',';
      if (!value(l[i]) || !fits()) return false;
    }
    out_ += ']';
    return true;
  }

  bool dict(const Dict& d) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : d) {
      if (!first) out_ += ',';
      first = false;
      if (!text(k)) return false;
      out_ += ':';
      if (!value(v) || !fits()) return false;
    }
    out_ += '}';
    return true;
  }

  // Text that is not UTF-8 goes out with U+FFFD in place of the bad bytes.
  bool text(std::string_view s) {
    if (!IsValidUtf8(s)) return escaped(FixUtf8(s));
    return escaped(s);
  }

  bool bytes(const unsigned char* data, std::size_t n) {
    if (n / 3 * 4 > max_ - std::min(max_, out_.size())) return fail();
    out_ += "\"\\u0000";
    appendBase64(out_, data, n);
    out_ += '"';
    return fits();
  }

  bool fits() { return out_.size() <= max_ || fail(); }

  std::optional<kit::Error> error;

 private:
  bool fail() {
    if (!error) error = tooLarge(Serialization::kJson, max_);
    return false;
  }

  // Escapes as nlohmann does: the short forms, \u00XX for other control characters.
  bool escaped(std::string_view s) {
    if (s.size() + 2 > max_ - std::min(max_, out_.size())) return fail();
    out_ += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.data() + plain, i - plain);
      plain = i + 1;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out_.append(u, sizeof u);
        }
      }
      if (out_.size() > max_) return fail();  // escapes grow a text up to sixfold
    }
    out_.append(s.data() + plain, s.size() - plain);
    out_ += '"';
    return fits();
  }

  std::string& out_;
  const std::size_t max_;
};

// The message's own list in JSON; after the first failure it writes nothing more.
class JsonWriter {
 public:
  JsonWriter(std::string& out, std::size_t max) : out_(out), json_(out, max) {}
  void beginList(std::size_t) { out_ += '['; }
  void endList() { out_ += ']'; }
  void id(std::uint64_t v) {
    sep();
    out_ += fmt::format_int(v).c_str();
  }
  void text(const std::string& s) {
    if (sep()) ok_ = json_.text(s);
  }
  void dict(const Dict& d) {
    if (sep()) ok_ = json_.dict(d) && json_.fits();
  }
  void list(const List& l) {
    if (sep()) ok_ = json_.list(l) && json_.fits();
  }
  std::optional<kit::Error>& error() { return json_.error; }

 private:
  bool sep() {
    if (!first_) out_ += ',';
    first_ = false;
    return ok_;
  }
  std::string& out_;
  JsonOut json_;
  bool first_ = true;
  bool ok_ = true;
};

// Whether every text in `v`, keys included, is UTF-8.
bool textsAreUtf8(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return IsValidUtf8(v.get_ref<const std::string&>());
    case Value::value_t::array:
      for (const auto& item : v.get_ref<const List&>())
        if (!textsAreUtf8(item)) return false;
      return true;
    case Value::value_t::object:
      for (const auto& [k, item] : v.get_ref<const Dict&>())
        if (!IsValidUtf8(k) || !textsAreUtf8(item)) return false;
      return true;
    default:
      return true;
  }
}

// `v` with every text, keys included, repaired (FixUtf8).
Value repaired(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return FixUtf8(v.get_ref<const std::string&>());
    case Value::value_t::array: {
      Value out = Value::array();
      for (const auto& item : v.get_ref<const List&>()) out.push_back(repaired(item));
      return out;
    }
    case Value::value_t::object: {
      Value out = Value::object();
      for (const auto& [k, item] : v.get_ref<const Dict&>()) out[FixUtf8(k)] = repaired(item);
      return out;
    }
    default:
      return v;
  }
}

// MessagePack and CBOR. The heads of the message's list, objects and keys are
// written here, in the shortest form as nlohmann writes them; every payload
// value goes through nlohmann's writer.
void appendBigEndian(std::string& out, std::uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xff);
}

// A MessagePack family of heads: a fix form for n < fixLimit, then 8-, 16-,
// 32- and 64-bit length forms (0 where the family has none).
struct MsgpackHead {
  std::uint8_t fix;
  std::uint64_t fixLimit;
  std::uint8_t c8, c16, c32, c64;
};
constexpr MsgpackHead kMsgpackUint{0x00, 0x80, 0xcc, 0xcd, 0xce, 0xcf};
constexpr MsgpackHead kMsgpackText{0xa0, 32, 0xd9, 0xda, 0xdb, 0};
constexpr MsgpackHead kMsgpackList{0x90, 16, 0, 0xdc, 0xdd, 0};
constexpr MsgpackHead kMsgpackDict{0x80, 16, 0, 0xde, 0xdf, 0};

void msgpackHead(std::string& out, const MsgpackHead& h, std::uint64_t n) {
  if (n < h.fixLimit) {
    out += static_cast<char>(h.fix | n);
  } else if (h.c8 != 0 && n <= 0xff) {
    out += static_cast<char>(h.c8);
    appendBigEndian(out, n, 1);
  } else if (n <= 0xffff) {
    out += static_cast<char>(h.c16);
    appendBigEndian(out, n, 2);
  } else if (n <= 0xffffffff || h.c64 == 0) {  // longer lists and texts cannot be sent
    out += static_cast<char>(h.c32);
    appendBigEndian(out, n, 4);
  } else {
    out += static_cast<char>(h.c64);
    appendBigEndian(out, n, 8);
  }
}

// CBOR major types.
constexpr std::uint8_t kCborUint = 0x00, kCborText = 0x60, kCborList = 0x80, kCborDict = 0xa0;

void cborHead(std::string& out, std::uint8_t major, std::uint64_t n) {
  if (n < 24) {
    out += static_cast<char>(major | n);
  } else if (n <= 0xff) {
    out += static_cast<char>(major | 24);
    appendBigEndian(out, n, 1);
  } else if (n <= 0xffff) {
    out += static_cast<char>(major | 25);
    appendBigEndian(out, n, 2);
  } else if (n <= 0xffffffff) {
    out += static_cast<char>(major | 26);
    appendBigEndian(out, n, 4);
  } else {
    out += static_cast<char>(major | 27);
    appendBigEndian(out, n, 8);
  }
}

class BinaryWriter {
 public:
  BinaryWriter(std::string& out, bool cbor) : out_(out), cbor_(cbor) {}
  void beginList(std::size_t n) { head(kMsgpackList, kCborList, n); }
  void endList() {}
  void id(std::uint64_t v) { head(kMsgpackUint, kCborUint, v); }
  void text(const std::string& s) {
    if (!IsValidUtf8(s)) return repairedText(s);
    head(kMsgpackText, kCborText, s.size());
    out_ += s;
  }
  void dict(const Dict& d) {
    head(kMsgpackDict, kCborDict, d.size());
    for (const auto& [k, v] : d) {
      text(k);
      value(v);
    }
  }
  void list(const List& l) {
    head(kMsgpackList, kCborList, l.size());
    for (const auto& v : l) value(v);
  }

 private:
  void head(const MsgpackHead& msgpack, std::uint8_t cborMajor, std::uint64_t n) {
    if (cbor_)
      cborHead(out_, cborMajor, n);
    else
      msgpackHead(out_, msgpack, n);
  }
  void value(const Value& v) {
    // nlohmann's writers send texts as they are; one that is not UTF-8 would be
    // refused by the peer (and by our own reader), so such a value goes repaired.
    if (!textsAreUtf8(v)) return write(repaired(v));
    write(v);
  }
  void write(const Value& v) {
    if (cbor_)
      Value::to_cbor(v, out_);
    else
      Value::to_msgpack(v, out_);
  }
  void repairedText(const std::string& s) {
    const std::string fixed = FixUtf8(s);
    head(kMsgpackText, kCborText, fixed.size());
    out_ += fixed;
  }
  std::string& out_;
  bool cbor_;
};

template <class W, class M>
void writeMessage(W& w, const M& m) {
  std::apply(
      [&](const auto&... f) {
        w.beginList(1 + (width(m, f) + ...));
        w.id(static_cast<std::uint64_t>(M::kType));
        auto one = [&](const auto& f1) {
          using F = std::decay_t<decltype(f1)>;
          if constexpr (std::is_same_v<F, Payload<M>>) {
            std::size_t n = width(m, f1);
            if (n >= 1) w.list(m.*f1.args);
            if (n == 2) w.dict(m.*f1.kwargs);
          } else if constexpr (std::is_same_v<F, Field<M, ID>>) {
            w.id(m.*f1.member);
          } else if constexpr (std::is_same_v<F, Field<M, MessageType>>) {
            w.id(static_cast<std::uint64_t>(m.*f1.member));
          } else if constexpr (std::is_same_v<F, Field<M, std::string>>) {
            w.text(m.*f1.member);
          } else {
            static_assert(std::is_same_v<F, Field<M, Dict>>);
            w.dict(m.*f1.member);
          }
        };
        (one(f), ...);
      },
      layout(Of<M>{}));
  w.endList();
}

template <class W>
void write(W& w, const Message& m) {
  std::visit([&](const auto& x) { writeMessage(w, x); }, m);
}

}  // namespace

std::string_view SubprotocolName(Serialization s) {
  switch (s) {
    case Serialization::kJson:
      return "wamp.2.json";
    case Serialization::kMsgpack:
      return "wamp.2.msgpack";
    case Serialization::kCbor:
      return "wamp.2.cbor";
  }
  return {};
}

std::optional<Serialization> SerializationFromSubprotocol(std::string_view name) {
  for (auto s : {Serialization::kJson, Serialization::kMsgpack, Serialization::kCbor})
    if (name == SubprotocolName(s)) return s;
  return std::nullopt;
}

kit::Result<Message> Decode(Serialization s, std::string_view bytes, const CodecLimits& limits) {
  if (bytes.size() > limits.maxBytes) {
    return violation(fmt::format("{} message of {} bytes is over the limit of {} bytes",
                                 SubprotocolName(s), bytes.size(), limits.maxBytes));
  }
  constexpr std::size_t kLeast = 1024 * 1024;
  const std::size_t budget =
      limits.maxDecodedBytes != 0
          ? limits.maxDecodedBytes
          : std::max(kLeast, limits.maxBytes > SIZE_MAX / 4 ? SIZE_MAX : limits.maxBytes * 4);
  Builder builder(s == Serialization::kJson, limits.maxDepth, budget);
  bool parsed = false;
  try {
    parsed = Value::sax_parse(bytes.begin(), bytes.end(), &builder, inputFormat(s));
  } catch (const std::exception& e) {
    // The parsers report through the handler; this is a last guard (for one,
    // running out of memory on a hostile input) so that Decode never throws.
    return violation(
        fmt::format("invalid {} message: {}", SubprotocolName(s), errorText(e.what())));
  }
  if (!parsed)
    return violation(fmt::format("invalid {} message: {}", SubprotocolName(s), builder.error()));
  return messageFrom(builder.root());
}

kit::Result<std::string> Encode(Serialization s, const Message& m, std::size_t maxBytes) {
  std::string out;
  out.reserve(128);
  if (s == Serialization::kJson) {
    JsonWriter w(out, maxBytes);
    write(w, m);
    if (w.error()) return std::move(*w.error());
  } else {
    BinaryWriter w(out, s == Serialization::kCbor);
    write(w, m);
  }
  if (out.size() > maxBytes) return tooLarge(s, maxBytes);
  return out;
}

Value ToValue(const Message& m) {
  Value v(Value::value_t::array);
  ValueWriter w(v.get_ref<List&>());
  write(w, m);
  return v;
}

kit::Result<Message> FromValue(const Value& v) {
  Value copy = v;
  return messageFrom(copy);
}

}  // namespace wamp
