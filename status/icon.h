// The tray's icons as ICO files, the format the notifier reads from "dist" on every platform.
// The build writes the two default icons with them (make_icons.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace notifier {

// 0xRRGGBB of the default icons: connected green, disconnected grey.
inline constexpr std::uint32_t kConnectedGreen = 0x2e9e44;
inline constexpr std::uint32_t kDisconnectedGrey = 0x8c8c8c;

// An ICO file holding one `size` x `size` image, 32 bits per pixel with alpha. `argb` holds the
// pixels as 0xAARRGGBB, row by row from the top; size * size of them.
std::string IcoFile(int size, const std::vector<std::uint32_t>& argb);

// A 32 x 32 icon: a disc of `rgb` with a darker rim on a transparent ground, its edge smoothed.
std::string DiscIcon(std::uint32_t rgb);

}  // namespace notifier
