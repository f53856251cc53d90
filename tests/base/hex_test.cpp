/*
 * Checks the hex codec in both directions: encoding gives lower-case pairs, decoding takes either
 * case and names a bad digit by its byte value and offset.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(HexTest, EncodesLowerCaseHighNibbleFirst) {
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(base::HexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(base::HexEncode(""), "");
}

TEST(HexTest, DecodesEitherCase) {
  for (const char* text : {"000fa0ff", "000FA0FF", "000Fa0fF"}) {
    auto r = base::HexDecode(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r.value(), std::string("\x00\x0f\xa0\xff", 4)) << text;
  }
}

// "00x" is odd in length too, yet its bad digit is what gets reported; only "abc", whose
// characters are all digits, gets the length message.
TEST(HexTest, RejectsOddLengthAndNonDigits) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"abc", "odd length hex text (3 characters)"}, {"0g", "invalid hex digit 0x67 at offset 1"},
      {"g0", "invalid hex digit 0x67 at offset 0"},  {"00 1", "invalid hex digit 0x20 at offset 2"},
      {"00x", "invalid hex digit 0x78 at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base::HexDecode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

}  // namespace
