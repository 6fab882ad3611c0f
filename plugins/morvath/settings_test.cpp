/*
 * Tests ReadScaleSettings against dictionaries built by scale0, which holds a minimal valid scale
 * 0 with extra keys laid over it. One test checks the defaults and each value that selects
 * something. Another checks where the list of scales ends. A third checks the exact error text of
 * each bad setting.
 */
#include "plugins/morvath/settings.h"

#include <gtest/gtest.h>

namespace morvath {
namespace {

using namespace std::chrono_literals;
using platform::Parity;
using platform::StopBits;

// The extra keys overwrite the base, so a case can replace the profile or the port as well.
wamp::Dict scale0(wamp::Dict extra) {
  wamp::Dict d{{"scales[0].profile", "Mettler-Toledo"}, {"scales[0].port", "/dev/ttyS0"}};
  // Assigned by key, so an extra key that names the profile or the port replaces the base value.
  for (auto& [k, v] : extra) d[k] = v;
  return d;
}

TEST(ScaleSettingsTest, DefaultsAndTheValuesThatSelectSomething) {
  struct Case {
    const char* name;
    wamp::Dict extra;
    platform::SerialConfig want;
    std::chrono::milliseconds poll;
  };
  // Each case lists the SerialConfig and poll period it expects; a value that selects nothing must
  // give the same result as the defaults.
  const Case cases[] = {
      {"defaults", {}, {9600, 8, Parity::kNone, StopBits::kOne}, 2s},
      {"all set",
       {{"scales[0].baud", "+19200"},
        {"scales[0].parity", "MarkParity"},
        {"scales[0].stopBits", "2"},
        {"scales[0].dataBits", "7"},
        {"scales[0].pollRate", "5"}},
       {19200, 7, Parity::kMark, StopBits::kTwo},
       5s},
      {"odd, even, space", {{"scales[0].parity", "OddParity"}}, {9600, 8, Parity::kOdd}, 2s},
      {"even", {{"scales[0].parity", "EvenParity"}}, {9600, 8, Parity::kEven}, 2s},
      {"space", {{"scales[0].parity", "SpaceParity"}}, {9600, 8, Parity::kSpace}, 2s},
      {"values that select nothing",
       {{"scales[0].parity", "oddparity"},
        {"scales[0].stopBits", "1.5"},
        {"scales[0].dataBits", "5"}},
       {9600, 8, Parity::kNone, StopBits::kOne},
       2s},
      {"a negative baud converts; opening the port refuses it later",
       {{"scales[0].baud", "-300"}},
       {-300, 8, Parity::kNone, StopBits::kOne},
       2s},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below, as all the cases run in one loop.
    SCOPED_TRACE(c.name);
    auto got = ReadScaleSettings(scale0(c.extra));
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_EQ(got->size(), 1u);
    const PortConfig& p = got->at(0).port;
    EXPECT_EQ(p.PortName, "/dev/ttyS0");
    // Each field is compared on its own, so a failure points at the one setting that went wrong.
    EXPECT_EQ(p.serial.baud, c.want.baud);
    EXPECT_EQ(p.serial.dataBits, c.want.dataBits);
    EXPECT_EQ(p.serial.parity, c.want.parity);
    EXPECT_EQ(p.serial.stopBits, c.want.stopBits);
    EXPECT_EQ(p.PollRate, c.poll);
    EXPECT_EQ(got->at(0).profile.ID, "Mettler-Toledo");
  }
}

TEST(ScaleSettingsTest, TheListEndsAtTheFirstScaleWithoutProfile) {
  // An empty dictionary has no profile at index 0, so the list is empty and no error comes.
  EXPECT_EQ(ReadScaleSettings({})->size(), 0u);
  // Scale 2's settings are never read, so its bad port does not matter.
  auto got = ReadScaleSettings(scale0({{"scales[2].profile", "MyWeigh"}}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
  // A present empty profile ends the list just as an absent one does; scales[1].port is never
  // checked.
  auto empty = ReadScaleSettings(scale0({{"scales[1].profile", ""}, {"scales[1].port", "x"}}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 1u);
  // The second scale keeps its own profile and port, read in index order.
  auto two = ReadScaleSettings(
      scale0({{"scales[1].profile", "GSE 672/675 Counting Scale"}, {"scales[1].port", "/dev/b"}}));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(1).profile.ID, "GSE 672/675 Counting Scale");
  EXPECT_EQ(two->at(1).port.PortName, "/dev/b");
}

TEST(ScaleSettingsTest, BadSettingsFailWithAClearError) {
  // The profile errors come before the port check, so a wrong profile fails even when a port is
  // given.
  const std::pair<wamp::Dict, const char*> cases[] = {
      {{{"scales[0].profile", "mettler-toledo"}, {"scales[0].port", "p"}},
       "unable to find morvath profile: mettler-toledo"},
      {{{"scales[0].profile", "Nope"}}, "unable to find morvath profile: Nope"},
      {{{"scales[0].profile", "MyWeigh"}}, "serial port must be specified"},
      {{{"scales[0].profile", "MyWeigh"}, {"scales[0].port", ""}}, "serial port must be specified"},
      {scale0({{"scales[0].baud", ""}}), "scales[0].baud: \"\" is not a whole number"},
      {scale0({{"scales[0].baud", "96 00"}}), "scales[0].baud: \"96 00\" is not a whole number"},
      {scale0({{"scales[0].baud", "+-9600"}}), "scales[0].baud: \"+-9600\" is not a whole number"},
      {scale0({{"scales[0].baud", "2147483648"}}),
       "scales[0].baud: \"2147483648\" is out of range"},
      {scale0({{"scales[0].pollRate", "1.5"}}),
       "scales[0].pollRate: \"1.5\" is not a whole number"},
      {scale0({{"scales[0].pollRate", "0"}}), "scales[0].pollRate must be 1 or more, not 0"},
      {scale0({{"scales[0].pollRate", "-2"}}), "scales[0].pollRate must be 1 or more, not -2"},
      {scale0({{"scales[0].port", 5}}), "scales[0].port: the value is not a text"},
  };
  for (const auto& [settings, want] : cases) {
    SCOPED_TRACE(want);
    // The first failing scale ends the read, so each case needs only scale 0.
    auto got = ReadScaleSettings(settings);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, want);
  }
}

}  // namespace
}  // namespace morvath
