/*
 * Holds the built-in scale profiles and turns one serial reply into a reading. makeKnownScales
 * builds each profile through makeProfile, which compiles its pattern once and aborts if it does
 * not compile; KnownScales keeps that table in a static made on first call. Parse matches a reply
 * against the profile's pattern, reads each named group that took part through readNumber, and
 * sorts the numbers into a MorvathResult. ReplyText is the one byte-to-UTF-8 form for replies that
 * leave as text, and Describe applies quote on top of it for log lines.
 */
#include "plugins/morvath/profiles/profile.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace scales {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  // Example: "  ab " gives first 2 and last 3, so substr(2, 2) is "ab"; text of only whitespace
  // has already returned empty above.
  return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

// An optional sign, then digits with at most one decimal point, at least one digit, to the
// nearest double. Beyond the largest double there is none: that fails.
std::optional<double> readNumber(std::string_view text) {
  text = trim(text);
  std::string_view body = text;
  // The sign is dropped only for the character check; text keeps it so from_chars still sees a
  // minus.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  int digits = 0, points = 0;
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  // Rejects a lone sign, a lone "." and "1.2.3"; exponents, "inf" and "nan" never reach
  // from_chars, since the loop refuses letters.
  if (digits == 0 || points > 1) return std::nullopt;
  // from_chars takes no plus sign; the checks above leave nothing else it could refuse.
  if (text[0] == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Without an exponent a number is out of range either way: too large when a digit
    // before the point is not zero, else too small, and then its nearest double is zero.
    const std::string_view whole = body.substr(0, body.find('.'));
    // Without a point, find returns npos and whole is all of body. Example: "0." then 400 zeros
    // and a 1 gives whole "0", so zero; a 1 and 400 zeros gives a whole holding a 1, so no value.
    if (whole.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    // Keeps the sign, so a negative number too small for a double reads as -0.0.
    return text[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// `text` quoted on one line: control characters escaped, everything else as it is.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Other control bytes and DEL become two hex digits, 0x02 as \x02; bytes from 0x80 up pass
        // unchanged, so UTF-8 made by ReplyText stays readable.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string describe(const std::optional<double>& v) {
  // fmt prints the shortest text that reads back as the same double, e.g. 7.25.
  return v ? fmt::format("{}", *v) : std::string("<nil>");
}

MorvathProfile makeProfile(std::string id, std::string command, std::uint8_t commandTerminator,
                           std::uint8_t responseTerminator, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds readTimeout, std::string_view pattern) {
  RE2::Options options;
  // As Latin-1, `.` and each class consume one byte whatever its value.
  options.set_encoding(RE2::Options::EncodingLatin1);
  // A compile error is reported once, below, with the profile ID, instead of through RE2's own
  // log.
  options.set_log_errors(false);
  // Shared and const, so every copy of a profile, such as the one emplace makes below, uses the
  // same compiled pattern.
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    // A built-in pattern that does not compile is a fault of this program.
    std::fprintf(stderr, "scale profile %s: %s\n", id.c_str(), re->error().c_str());
    std::abort();
  }
  return MorvathProfile{
      .ID = std::move(id),
      .CommandDelay = 200ms,
      .CommandTerminator = commandTerminator,
      .ResponseTerminator = responseTerminator,
      .WeighCommand = std::move(command),
      .WeightPattern = std::move(re),
      .CommandTimeout = timeout,
      .ReadTimeout = readTimeout,
  };
}

std::map<std::string, MorvathProfile, std::less<>> makeKnownScales() {
  std::map<std::string, MorvathProfile, std::less<>> known;
  // Each element of the initializer list binds by const reference, so emplace copies it; for a
  // repeated ID emplace keeps the first profile.
  for (auto& p : {
           makeProfile("Mettler-Toledo", "W", 0x00, 0x0D, 1s, 0s,
                       R"(\x02\s*(?P<Weight>[-+\d\.]+)(?P<WeightType>N)?\r)"),
           makeProfile(
               "SMA SCP-0499", "P", 0x0D, 0x0D, 1s, 0s,
               R"(.\d(?P<WeightType>[GTNgn])[M\s].(?P<Weight>[-+\s\d\.]{10})(?P<Unit>...)\r)"),
           makeProfile("MyWeigh", "G", 0x0D, 0x0D, 5s, 0s,
                       R"(:W\s*(?P<Weight>[-+\d\.]+)(?P<Unit>kg|lb)?S?)"),
           makeProfile("GSE 672/675 Counting Scale", "%p%q", 0x0A, 0x0A, 5s, 1s,
                       R"(Gross\s*(?P<GrossWeight>[-+\d\.]+)\s(?P<Unit>lb|kg)\s+Tare\s*)"
                       R"((?P<TareWeight>[-+\d\.]+)\s.*APW\s*(?P<PieceWeight>[-+\d\.]+)\s.*)"
                       R"(Qty\s+(?P<PieceCount>[-+\d\.]+)\n?)"),
       }) {
    known.emplace(p.ID, p);
  }
  return known;
}

}  // namespace

const std::map<std::string, MorvathProfile, std::less<>>& KnownScales() {
  static const auto known = makeKnownScales();
  return known;
}

kit::Result<MorvathResult> MorvathProfile::Parse(std::string_view reply) const {
  // Every failure carries the whole reply through ReplyText, not only the part that failed.
  const auto fail = [&] { return kit::Error(std::string(kParseErrorPrefix) + ReplyText(reply)); };
  MorvathResult result;
  result.RawValue = std::string(reply);

  // The named groups of the first match that took part with non-empty text.
  const RE2& re = *WeightPattern;
  // One slot per capturing group, plus slot 0 for the whole match.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  // Unanchored: the first match anywhere counts, so bytes before it, such as a stray 0xFF ahead of
  // \x02, are skipped.
  if (!re.Match(reply, 0, reply.size(), RE2::UNANCHORED, groups.data(),
                static_cast<int>(groups.size()))) {
    return fail();
  }
  const auto& names = re.NamedCapturingGroups();
  const auto group = [&](const std::string& name) -> std::optional<std::string_view> {
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    const re2::StringPiece& g = groups[static_cast<std::size_t>(it->second)];
    // A group that did not take part has null data; an empty one is treated the same and sets no
    // field.
    if (g.data() == nullptr || g.empty()) return std::nullopt;
    return std::string_view(g.data(), g.size());
  };

  if (auto weight = group("Weight")) {
    auto value = readNumber(*weight);
    if (!value) return fail();
    const auto type = group("WeightType");
    // An absent type compares unequal to both, so Mettler without N, and SMA types G and g, land
    // on gross.
    if (type == "N" || type == "n") {
      result.NetWeight = value;
    } else if (type == "T") {
      result.TareWeight = value;
    } else {
      result.GrossWeight = value;
    }
  }
  // Groups named after the fields themselves, as in the GSE pattern. They are read after Weight,
  // so a GrossWeight or TareWeight group overwrites what Weight set.
  const std::pair<const char*, std::optional<double> MorvathResult::*> numbers[] = {
      {"GrossWeight", &MorvathResult::GrossWeight},
      {"TareWeight", &MorvathResult::TareWeight},
      {"PieceWeight", &MorvathResult::PieceWeight},
      {"PieceCount", &MorvathResult::PieceCount},
  };
  for (const auto& [name, field] : numbers) {
    if (auto text = group(name)) {
      auto value = readNumber(*text);
      // A group that took part but does not read fails the whole reply rather than being skipped.
      if (!value) return fail();
      result.*field = value;
    }
  }
  // SMA's three-character unit "lb " becomes "lb", and three blanks become empty.
  if (auto unit = group("Unit")) result.Unit = std::string(trim(*unit));
  // A match whose numeric groups were all absent or empty gives no reading.
  if (!result.HasValue()) return fail();
  return result;
}

wamp::Value MorvathResult::ToValue() const {
  const auto number = [](const std::optional<double>& v) {
    // Absent numbers go out as null so the key is still present.
    return v ? wamp::Value(*v) : wamp::Value(nullptr);
  };
  return wamp::Value::object({
      {"GrossWeight", number(GrossWeight)},
      {"NetWeight", number(NetWeight)},
      {"TareWeight", number(TareWeight)},
      {"PieceWeight", number(PieceWeight)},
      {"PieceCount", number(PieceCount)},
      {"Unit", ReplyText(Unit)},
      {"RawValue", ReplyText(RawValue)},
  });
}

std::string MorvathResult::Describe() const {
  // Doubled braces are literal braces around the seven space-separated fields.
  return fmt::format("{{{} {} {} {} {} {} {}}}", describe(GrossWeight), describe(NetWeight),
                     describe(TareWeight), describe(PieceWeight), describe(PieceCount),
                     quote(ReplyText(Unit)), quote(ReplyText(RawValue)));
}

std::string ReplyText(std::string_view reply) {
  std::string out;
  out.reserve(reply.size());
  // Only bytes from 0x80 up, and NUL, grow the text, so the reserve above is a lower bound.
  for (unsigned char c : reply) {
    if (c == 0) {
      out += "\u2400";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two-byte UTF-8 for 0x80 to 0xFF: 0xB5 becomes 0xC2 0xB5, 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace scales
