// The icons the build writes into bin/dist: ICO files that the image loader reads, a coloured
// disc on a transparent ground.
#include "status/icon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing.h"

namespace notifier {
namespace {

// The pixel at (x, y) of an image file, as ImageMagick reads it: "#RRGGBBAA".
std::string pixel(const std::string& file, int x, int y) {
  return platform::testing::CommandOutput("convert '" + file + "' -format '%[hex:u.p{" +
                                          std::to_string(x) + "," + std::to_string(y) +
                                          "}]' info:");
}

TEST(BuildIcons, AreAGreenAndAGreyDiscInDist) {
  const struct {
    const char* name;
    std::uint32_t rgb;
    const char* centre;
  } cases[] = {{"systray-connected.ico", kConnectedGreen, "2E9E44FF"},
               {"systray-disconnected.ico", kDisconnectedGrey, "8C8C8CFF"}};
  for (const auto& c : cases) {
    const std::string file = std::string(BUILD_DIST) + "/" + c.name;
    ASSERT_TRUE(platform::testing::Exists(file)) << file;
    EXPECT_EQ(platform::testing::ReadText(file), DiscIcon(c.rgb));
    EXPECT_THAT(platform::testing::CommandOutput("identify '" + file + "'"),
                ::testing::HasSubstr("ICO 32x32"));
    EXPECT_EQ(pixel(file, 16, 16), c.centre) << c.name;
    EXPECT_EQ(pixel(file, 0, 0).substr(6), "00") << c.name;  // transparent corner
  }
}

}  // namespace
}  // namespace notifier
