#include "wamp/utf8.h"

#include <cstdint>
#include <cstring>

namespace wamp {
namespace {

// The length of the unit that starts at text[i]: a well-formed character (`valid`
// true) or a maximal ill-formed subpart, the lead byte and the continuation bytes
// that fit it (`valid` false).
std::size_t unitAt(std::string_view text, std::size_t i, bool& valid) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = p[i];
  valid = c < 0x80;
  if (valid) return 1;
  // Length and the allowed range of the second byte, by the lead byte.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  }
  if (len == 0) return 1;
  std::size_t good = 1;
  for (; good < len && i + good < text.size(); ++good) {
    const unsigned char b = p[i + good];
    if (good == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  valid = good == len;
  return good;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  bool valid = true;
  for (std::size_t i = 0; i < text.size() && valid;) {
    // Most texts are ASCII: skip it eight bytes at a time.
    std::uint64_t word;
    while (i + 8 <= text.size() &&
           (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080ull) == 0))
      i += 8;
    if (i < text.size()) i += unitAt(text, i, valid);
  }
  return valid;
}

std::string FixUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  bool valid = true;
  for (std::size_t i = 0, len; i < text.size(); i += len) {
    len = unitAt(text, i, valid);
    if (valid) {
      out.append(text.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
  }
  return out;
}

}  // namespace wamp
