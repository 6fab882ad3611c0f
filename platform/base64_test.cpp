/*
 * Tests of the unpadded Base64 codec: the RFC vectors in both alphabets, the two characters that
 * set the alphabets apart, round trips over many lengths, and the refusal of every input that is
 * not in the strict form.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesTheRfcVectorsWithoutPadding) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    for (Base64 alphabet : {Base64::kStandard, Base64::kUrl}) {
      EXPECT_EQ(EncodeBase64(bytesOf(c.in), alphabet), c.out) << c.in;
      auto back = DecodeBase64(c.out, alphabet);
      ASSERT_TRUE(back.ok()) << c.out;
      EXPECT_EQ(*back, bytesOf(c.in));
    }
  }
}

// The bytes 0xfb 0xff 0xbf are the bits 111110 111111 111110 111111, which are the sextets 62, 63,
// 62, 63. Those are exactly the two characters in which the alphabets differ.
TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  const std::vector<std::uint8_t> data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(EncodeBase64(data, Base64::kStandard), "+/+/");
  EXPECT_EQ(EncodeBase64(data, Base64::kUrl), "-_-_");
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> data;
  // This covers lengths 0 to 299, each remainder mod 3 many times. The bytes n*7+3 wrap mod 256,
  // and because 7 is odd, the first 256 of them take every byte value.
  for (int n = 0; n < 300; ++n) {
    for (Base64 alphabet : {Base64::kStandard, Base64::kUrl}) {
      auto back = DecodeBase64(EncodeBase64(data, alphabet), alphabet);
      ASSERT_TRUE(back.ok()) << n;
      ASSERT_EQ(*back, data);
    }
    data.push_back(static_cast<std::uint8_t>(n * 7 + 3));
  }
}

TEST(Base64, RefusesAnythingButTheStrictUnpaddedForm) {
  const struct {
    std::string_view text;
    Base64 alphabet;
  } cases[] = {
      {"Zg==", Base64::kStandard},  // padding
      {"Zm9vYg=", Base64::kUrl},    // padding
      {"Z", Base64::kStandard},     // a length no byte count gives
      {"Zh", Base64::kStandard},    // non-zero bits after the last byte
      {"Zm9v\n", Base64::kStandard}, {"Zm 9v", Base64::kStandard},
      {"-_8", Base64::kStandard},  // URL-safe characters in the standard alphabet
      {"+/8", Base64::kUrl},       // and the other way round
  };
  // The cases cover padding, a one-character tail, stray bits, whitespace and characters from the
  // other alphabet.
  for (const auto& c : cases) EXPECT_FALSE(DecodeBase64(c.text, c.alphabet).ok()) << c.text;
}

}  // namespace
}  // namespace platform
