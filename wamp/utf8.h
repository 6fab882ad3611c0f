// UTF-8 checks for texts that cross the system: WAMP payloads, log lines.
#pragma once

#include <string>
#include <string_view>

namespace wamp {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by U+FFFD.
std::string FixUtf8(std::string_view text);

}  // namespace wamp
