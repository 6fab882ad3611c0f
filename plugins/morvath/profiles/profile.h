// Scale profiles: what the scale plugin knows about each scale model, and the reply
// parser that turns one reply into a reading.
//
// Replies are bytes off a serial line, matched as Latin-1 text: every byte is one
// character, so a stray high byte neither breaks the pattern match nor the reading.
// Wherever a reply leaves the plugin as text (RawValue and Unit on the wire, replies
// quoted in error texts and log lines) it takes one form, ReplyText.
//
// Thread safety: the table of built-in profiles is made once, on first use, and only
// read afterwards; a profile and its compiled pattern may be used by any number of
// tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/error.h"
#include "wamp/value.h"

namespace re2 {
class RE2;
}

namespace scales {

// One reading. Numbers a reply does not carry are absent.
struct MorvathResult {
  std::optional<double> GrossWeight;
  std::optional<double> NetWeight;
  std::optional<double> TareWeight;
  std::optional<double> PieceWeight;
  std::optional<double> PieceCount;
  std::string Unit;      // as the scale reports it, trimmed; empty when it reports none
  std::string RawValue;  // the whole reply, as collected off the line

  bool HasValue() const {
    return GrossWeight || NetWeight || TareWeight || PieceWeight || PieceCount;
  }
  // The object that pages receive: always the seven keys, an absent number as null,
  // Unit and RawValue as ReplyText.
  wamp::Value ToValue() const;
  // For log lines: the fields in order inside braces, the unit and reply as ReplyText,
  // quoted, with control characters escaped (a reply holds line ends).
  std::string Describe() const;
  friend bool operator==(const MorvathResult&, const MorvathResult&) = default;
};

inline constexpr std::string_view kParseErrorPrefix = "Unable to parse weight from value: ";

struct MorvathProfile {
  std::string ID;
  std::chrono::milliseconds CommandDelay{0};  // after the command, before reading the reply
  std::uint8_t CommandTerminator = 0;         // sent right after the command
  std::uint8_t ResponseTerminator = 0;        // ends a reply
  std::string WeighCommand;
  std::shared_ptr<const re2::RE2> WeightPattern;
  std::chrono::milliseconds CommandTimeout{0};  // longest wait for a reply
  std::chrono::milliseconds ReadTimeout{0};     // quiet gap that ends a begun reply; 0: none

  // One reply into a reading. Error: "Unable to parse weight from value: " and the
  // reply as ReplyText, control characters included, when the pattern does not match, a
  // number does not read (or lies beyond the largest double), or the reply carries no
  // number at all. A number reads as the nearest double: one too small for a double reads
  // as zero.
  kit::Result<MorvathResult> Parse(std::string_view reply) const;
};

// The built-in profiles by ID: "Mettler-Toledo", "SMA SCP-0499", "MyWeigh" and
// "GSE 672/675 Counting Scale".
const std::map<std::string, MorvathProfile, std::less<>>& KnownScales();

// A reply's bytes as text, in UTF-8: each byte is the character of the same number
// (Latin-1), but NUL, which becomes U+2400 SYMBOL FOR NULL, since WAMP's JSON form
// takes a text that begins with NUL for a byte string. So every serialization carries
// a reply as the same text.
std::string ReplyText(std::string_view reply);

}  // namespace scales
