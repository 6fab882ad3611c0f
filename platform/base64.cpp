/*
 * Encodes and decodes base64 in the standard or the URL-safe alphabet, with no padding. The
 * encoder turns each three bytes into four characters and a final one or two bytes into two or
 * three. The decoder gathers six bits per character and emits each full byte. It rejects '=' and
 * any other character outside the alphabet, lengths that leave a lone character, and leftover bits
 * that are not zero.
 */
#include "platform/base64.h"

#include <array>

namespace platform {

namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view charsOf(Base64 alphabet) {
  return alphabet == Base64::kUrl ? kUrlChars : kStandardChars;
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data, Base64 alphabet) {
  const std::string_view chars = charsOf(alphabet);
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += chars[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // A rest of 1 gives two characters (8 bits in 12), and a rest of 2 gives three (16 bits in
    // 18). The unused low bits are zero. Example: 5 bytes give 4 + 3 = 7 characters, which matches
    // the reserve of (5*4+2)/3 = 7.
    const std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    if (rest == 2) out += chars[v >> 6 & 63];
  }
  return out;
}

kit::Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text, Base64 alphabet) {
  std::array<int, 256> value;
  value.fill(-1);
  const std::string_view chars = charsOf(alphabet);
  for (std::size_t i = 0; i < chars.size(); ++i) value[static_cast<unsigned char>(chars[i])] = i;

  // A length of 4n+1 leaves one last character: six bits, too few for a byte.
  if (text.size() % 4 == 1) return kit::Error("illegal base64 data: bad length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) return kit::Error("illegal base64 data at input byte " + std::to_string(i));
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The leftover bits must be zero, so each byte sequence has exactly one accepted text.
  if (acc != 0) return kit::Error("illegal base64 data: trailing bits");
  return out;
}

}  // namespace platform
