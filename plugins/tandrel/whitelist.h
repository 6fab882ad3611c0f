// The "portWhitelist" setting: which TCP ports a network print may use.
#pragma once

#include <cstdint>
#include <string_view>

namespace tandrel {

// What the plugin passes as the setting's default with every read.
inline constexpr std::string_view kDefaultPortWhitelist =
    "35, 1650, 2000-2001, 2011, 2020, 3000-3003, 4010, 4020, 4030, 6100-6103, 6101, 9100-9102, "
    "10001, 10016";

// Whether `port` lies in one of the whitelist's pieces. Pieces are separated by ","; a piece
// is a decimal number or a range "low-high" (blanks around the numbers and the dash allowed,
// parts after a second dash ignored). A piece that does not read as that counts for nothing;
// so does a range whose bounds are reversed.
bool PortWhitelisted(std::string_view whitelist, std::int64_t port);

}  // namespace tandrel
