// Unpadded Base64 (RFC 4648 without "=" padding) in the standard and the URL-safe alphabet:
// the text forms of the project's keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/error.h"

namespace platform {

enum class Base64 {
  kStandard,  // "+" and "/" (section 4)
  kUrl,       // "-" and "_" (section 5)
};

std::string EncodeBase64(std::span<const std::uint8_t> data, Base64 alphabet);

// Strict: only characters of the alphabet, no padding, no line breaks, a length that a whole
// number of bytes gives, and zero bits after the last byte. Anything else is an error.
kit::Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text, Base64 alphabet);

}  // namespace platform
