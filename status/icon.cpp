/*
 * Builds ICO files holding one 32-bit image entirely in memory. IcoFile writes the directory, its
 * single entry, a BITMAPINFOHEADER, bottom-up BGRA pixels and a zeroed 1-bit mask, all
 * little-endian through put16 and put32. DiscIcon renders an antialiased disc with a darker rim
 * into ARGB pixels and passes them to IcoFile.
 */
#include "status/icon.h"

#include <algorithm>
#include <cmath>

namespace notifier {
namespace {

// Little-endian: low byte first.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

std::string IcoFile(int size, const std::vector<std::uint32_t>& argb) {
  const auto n = static_cast<std::uint32_t>(size);
  // Mask rows are padded to whole 4-byte words; size 32 gives 4 bytes per row.
  const std::uint32_t maskRow = ((n + 31) / 32) * 4;  // the 1-bit mask, unused beside alpha
  // For size 32: 40 + 4096 + 128 = 4264 bytes.
  const std::uint32_t imageBytes = 40 + n * n * 4 + maskRow * n;
  std::string out;
  // ICONDIR: reserved, type 1 (icon), one image; then its ICONDIRENTRY.
  put16(out, 0), put16(out, 1), put16(out, 1);
  // A width or height byte of 0 stands for 256.
  out += static_cast<char>(n < 256 ? n : 0), out += static_cast<char>(n < 256 ? n : 0);
  out += '\0', out += '\0';  // no palette, reserved
  // One plane, 32 bits per pixel, the image's size, and its offset 22: the 6-byte directory plus
  // the 16-byte entry.
  put16(out, 1), put16(out, 32), put32(out, imageBytes), put32(out, 6 + 16);
  // BITMAPINFOHEADER: the height counts the image and its mask.
  put32(out, 40), put32(out, n), put32(out, 2 * n), put16(out, 1), put16(out, 32);
  put32(out, 0), put32(out, n * n * 4), put32(out, 0), put32(out, 0), put32(out, 0), put32(out, 0);
  for (std::uint32_t row = n; row-- > 0;) {  // bottom-up
    for (std::uint32_t col = 0; col < n; ++col) {
      const std::uint32_t p = argb[row * n + col];
      out += static_cast<char>(p & 0xff);          // blue
      out += static_cast<char>((p >> 8) & 0xff);   // green
      out += static_cast<char>((p >> 16) & 0xff);  // red
      out += static_cast<char>((p >> 24) & 0xff);  // alpha
    }
  }
  out.append(maskRow * n, '\0');
  return out;
}

std::string DiscIcon(std::uint32_t rgb) {
  constexpr int kSize = 32;
  constexpr double kRadius = 13.5, kRim = 1.5;
  const auto darker = [](std::uint32_t c) {
    // Each channel is scaled by 3/5; for example 0x2e (46) becomes 27.
    const auto scale = [&](int shift) { return ((c >> shift) & 0xff) * 3 / 5 << shift; };
    return scale(16) | scale(8) | scale(0);
  };
  std::vector<std::uint32_t> pixels(kSize * kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double d = std::hypot(x + 0.5 - kSize / 2.0, y + 0.5 - kSize / 2.0);
      // Full coverage up to radius 13.0, fading linearly to none at 14.0; at d = 13.5 coverage is
      // 0.5, so alpha is 128.
      const double coverage = std::clamp(kRadius + 0.5 - d, 0.0, 1.0);
      // The rim starts where the pixel centre lies more than 12 from the image centre.
      const std::uint32_t colour = d > kRadius - kRim ? darker(rgb) : rgb;
      const auto alpha = static_cast<std::uint32_t>(std::lround(coverage * 255));
      pixels[y * kSize + x] = alpha << 24 | (colour & 0xffffff);
    }
  }
  return IcoFile(kSize, pixels);
}

}  // namespace notifier
