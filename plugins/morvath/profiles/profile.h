// Scale profiles: what the scale plugin knows about each scale model, and the reply
// parser that turns one reply into a reading.
//
// Replies are bytes off a serial line, taken as Latin-1 text: every byte is one
// character, so a stray high byte neither breaks the pattern match nor the reading.
// The wire form turns such text into UTF-8, keeping each byte as its own character.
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
  // The object that pages receive: always the seven keys, an absent number as null.
  wamp::Value ToValue() const;
  // For log lines: the fields in order inside braces, the reply quoted and escaped
  // (a reply may hold line ends and control characters).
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
  // reply, unchanged, when the pattern does not match, a number does not read, or the
  // reply carries no number at all.
  kit::Result<MorvathResult> Parse(std::string_view reply) const;
};

// The built-in profiles by ID: "Mettler-Toledo", "SMA SCP-0499", "MyWeigh" and
// "GSE 672/675 Counting Scale".
const std::map<std::string, MorvathProfile, std::less<>>& KnownScales();

// Latin-1 text as UTF-8, each byte one character.
std::string Latin1ToUtf8(std::string_view text);

}  // namespace scales
