/*
 * Tests the built-in profiles through KnownScales: Parse on good and bad replies for each model,
 * the stored commands, terminators and timings, the wire and log forms of a result, and how
 * numbers at the edges of double read. Cases sit in tables run in a loop under SCOPED_TRACE, so a
 * failure names its case. Expected results leave RawValue empty and fill it from the reply before
 * comparing.
 */
#include "plugins/morvath/profiles/profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "wamp/codec.h"

namespace scales {
namespace {

constexpr char kMettler[] = "Mettler-Toledo";
constexpr char kSma[] = "SMA SCP-0499";
constexpr char kMyWeigh[] = "MyWeigh";
constexpr char kGse[] = "GSE 672/675 Counting Scale";

using N = std::optional<double>;

// One reply for one profile and the whole result it must give.
struct ParseCase {
  const char* name;
  const char* profile;
  std::string reply;
  MorvathResult want;  // RawValue is always the reply
};

TEST(ParseTest, ReadsEveryProfileWithAndWithoutUnits) {
  const N none;
  // Fields of want in MorvathResult order: gross, net, tare, piece weight, piece count, unit, raw
  // value.
  const ParseCase cases[] = {
      {"Mettler net", kMettler, "\x02  12.34N\r", {none, 12.34, none, none, none, "", ""}},
      {"Mettler gross", kMettler, "\x02  12.34\r", {12.34, none, none, none, none, "", ""}},
      {"Mettler negative", kMettler, "\x02-0.5\r", {-0.5, none, none, none, none, "", ""}},
      {"Mettler after a stray high byte",
       kMettler,
       "\xff\x02 5.5\r",
       {5.5, none, none, none, none, "", ""}},
      {"SMA gross, match after the line feed",
       kSma,
       "\nZ1G      12.345lb \r",
       {12.345, none, none, none, none, "lb", ""}},
      {"SMA net", kSma, "\nZ1N      12.345kg \r", {none, 12.345, none, none, none, "kg", ""}},
      {"SMA net, lower case",
       kSma,
       "\nZ1n      12.345kg \r",
       {none, 12.345, none, none, none, "kg", ""}},
      {"SMA tare", kSma, "\nZ1T      -1.000lb \r", {none, none, -1.0, none, none, "lb", ""}},
      {"SMA gross, lower case",
       kSma,
       "\nZ1gM     +2.500oz \r",
       {2.5, none, none, none, none, "oz", ""}},
      {"SMA without unit",
       kSma,
       "\nZ1G      12.345   \r",
       {12.345, none, none, none, none, "", ""}},
      {"MyWeigh with unit", kMyWeigh, ":W   1.250kgS", {1.25, none, none, none, none, "kg", ""}},
      {"MyWeigh without unit", kMyWeigh, ":W 2.5\r", {2.5, none, none, none, none, "", ""}},
      {"GSE",
       kGse,
       "Gross 10.5 lb Tare 0.5 lb APW 0.25 lb Qty 40\n",
       {10.5, none, 0.5, 0.25, 40, "lb", ""}},
      {"GSE without its line end",
       kGse,
       "Gross 3 kg Tare 1 kg APW 0.5 kg Qty 4",
       {3, none, 1, 0.5, 4, "kg", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // at throws for an unknown ID, so a misspelt profile name stops the test.
    auto got = KnownScales().at(c.profile).Parse(c.reply);
    ASSERT_TRUE(got.ok()) << got.error().text;
    MorvathResult want = c.want;
    want.RawValue = c.reply;
    // Describe prints the reading that did come when the comparison fails.
    EXPECT_EQ(*got, want) << got->Describe();
  }
}

TEST(ParseTest, FailingShapesNameTheWholeReply) {
  // Covers replies with no match at all and matches whose number does not read, such as two
  // points, a lone sign or point, ten blanks, or blanks inside the number.
  const std::pair<const char*, std::string> cases[] = {
      {kMettler, ""},
      {kMettler, "no weight here\r\n"},
      {kMettler, "\x02 12.34"},  // no CR
      {kMettler, "\x02 1.2.3\r"},
      {kMettler, "\x02 +\r"},
      {kMettler, "\x02 .\r"},
      {kSma, "\nZ1G            lb \r"},  // ten blanks for a weight
      {kSma, "\nZ1G    -  12.34lb \r"},  // sign apart from its digits
      {kSma, "\nZ1G     12 .345lb \r"},  // blank inside the number
      {kMyWeigh, ":W kg"},
      {kGse, "Gross 10.5 Tare 0.5 APW 0.25 Qty 40\n"},  // no unit: no match
      {kGse, "Gross 10.5 lb Tare 0.5 lb APW 0.25 lb Qty 4.0.0\n"},
  };
  for (const auto& [profile, reply] : cases) {
    // The parentheses build ": " + reply as a std::string first, since profile is a const char*.
    SCOPED_TRACE(profile + (": " + reply));
    auto got = KnownScales().at(profile).Parse(reply);
    ASSERT_FALSE(got.ok());
    // These replies are plain ASCII, so ReplyText leaves them as they are and the expected text is
    // the prefix plus the reply itself.
    EXPECT_EQ(got.error().text, "Unable to parse weight from value: " + reply);
  }
}

TEST(ProfileTest, BuiltInCommandsAndTimes) {
  using namespace std::chrono_literals;
  struct Want {
    const char* id;
    const char* command;
    std::uint8_t commandTerminator, responseTerminator;
    std::chrono::milliseconds timeout, readTimeout;
  };
  const Want wants[] = {
      {kMettler, "W", 0x00, 0x0D, 1s, 0s},
      {kSma, "P", 0x0D, 0x0D, 1s, 0s},
      {kMyWeigh, "G", 0x0D, 0x0D, 5s, 0s},
      {kGse, "%p%q", 0x0A, 0x0A, 5s, 1s},
  };
  // Exactly four profiles, so a new built-in one must be added to this table too.
  ASSERT_EQ(KnownScales().size(), 4u);
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    const MorvathProfile& p = KnownScales().at(w.id);
    EXPECT_EQ(p.ID, w.id);
    EXPECT_EQ(p.WeighCommand, w.command);
    EXPECT_EQ(p.CommandTerminator, w.commandTerminator);
    EXPECT_EQ(p.ResponseTerminator, w.responseTerminator);
    EXPECT_EQ(p.CommandDelay, 200ms);
    EXPECT_EQ(p.CommandTimeout, w.timeout);
    EXPECT_EQ(p.ReadTimeout, w.readTimeout);
  }
}

TEST(MorvathResultTest, WireFormCarriesAllSevenKeysAndEveryByte) {
  // The 0xB5 before the match is skipped by Parse but kept in RawValue, where it goes out as
  // U+00B5.
  auto got = KnownScales().at(kMettler).Parse("\xb5\x02 7.25N\r");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ToValue(), wamp::Value::parse(R"({"GrossWeight": null, "NetWeight": 7.25,
      "TareWeight": null, "PieceWeight": null, "PieceCount": null, "Unit": "",
      "RawValue": "\u00b5\u0002 7.25N\r"})"));
  // Describe leaves µ as it is but escapes 0x02 and the CR.
  EXPECT_EQ(got->Describe(), R"({<nil> 7.25 <nil> <nil> <nil> "" "µ\x02 7.25N\r"})");
}

// A reply leaves the plugin as one text, whatever carries it: on the wire in every
// serialization, and quoted in error texts.
TEST(MorvathResultTest, RepliesAreOneTextInEverySerialization) {
  struct Case {
    const char* profile;
    std::string reply;
    const char* text;  // ReplyText(reply), in UTF-8
  };
  // A leading NUL would make JSON take the text as a byte string; 0xC3 0xA9 stays two Latin-1
  // characters rather than one UTF-8 character.
  const Case cases[] = {
      {kMettler, std::string("\0\x02 1.5\r", 7), "\u2400\u0002 1.5\r"},  // not a byte string
      {kMettler, "\xc3\xa9\x02 1.5\r", "\u00c3\u00a9\u0002 1.5\r"},      // bytes, not UTF-8
      {kMyWeigh, ":W 1.5\xb0S", ":W 1.5\u00b0S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    EXPECT_EQ(ReplyText(c.reply), text);
    auto got = KnownScales().at(c.profile).Parse(c.reply);
    ASSERT_TRUE(got.ok()) << got.error().text;
    // Each serialization round-trips a Publish whose first argument is the result, and must give
    // back RawValue as the same text.
    for (auto s :
         {wamp::Serialization::kJson, wamp::Serialization::kMsgpack, wamp::Serialization::kCbor}) {
      auto encoded = wamp::Encode(s, wamp::msg::Publish{1, {}, "t", {got->ToValue()}, {}});
      ASSERT_TRUE(encoded.ok()) << encoded.error().text;
      auto back = wamp::Decode(s, *encoded);
      ASSERT_TRUE(back.ok()) << back.error().text;
      const wamp::Value& raw = std::get<wamp::msg::Publish>(*back).args.at(0)["RawValue"];
      ASSERT_TRUE(raw.is_string()) << raw.dump();
      EXPECT_EQ(raw.get<std::string>(), text);
    }
    // The same reply, quoted in the failure of a profile that does not read it.
    auto failed = KnownScales().at(kGse).Parse(c.reply);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "Unable to parse weight from value: " + text);
  }
}

TEST(ParseTest, NumbersReadAsTheNearestDouble) {
  // tiny is 400 zeros after the point and then a 1, far below the smallest double; huge is a 1 and
  // 400 zeros, far above the largest.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const std::string huge = "1" + std::string(400, '0');
  auto zero = KnownScales().at(kMettler).Parse("\x02 " + tiny + "\r");
  ASSERT_TRUE(zero.ok()) << zero.error().text;
  EXPECT_EQ(zero->GrossWeight, 0.0);
  // With a minus sign the zero keeps its sign bit.
  auto negative = KnownScales().at(kMettler).Parse("\x02-" + tiny + "N\r");
  ASSERT_TRUE(negative.ok()) << negative.error().text;
  ASSERT_TRUE(negative->NetWeight);
  EXPECT_EQ(*negative->NetWeight, 0.0);
  EXPECT_TRUE(std::signbit(*negative->NetWeight));
  auto largest =
      KnownScales().at(kMettler).Parse("\x02 179769313486231570" + std::string(291, '0') + ".0\r");
  ASSERT_TRUE(largest.ok()) << largest.error().text;
  EXPECT_EQ(largest->GrossWeight, std::numeric_limits<double>::max());
  // Beyond the largest double there is no weight.
  EXPECT_FALSE(KnownScales().at(kMettler).Parse("\x02 " + huge + "\r").ok());
}

}  // namespace
}  // namespace scales
