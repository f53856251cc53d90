/*
 * Checks how text becomes a JSON string literal and how bytes that are not valid UTF-8 are
 * replaced. The helper appends to an empty string, so each expected text is the whole output,
 * quotes included. In JSON a bad byte becomes the six-character escape for U+FFFD, while
 * ReplaceInvalidUtf8 writes that character itself, as the bytes ef bf bd.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  return out;
}

// U+2028 and U+2029 share the bytes e2 80 with their copied neighbours U+2027 and U+202A, so only
// the third byte (a8 or a9, against a7 or aa) decides the escape.
TEST(JsonStringTest, EscapesEachClassOfCharacter) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"/ and ' stay", R"("/ and ' stay")"},
      {"\x7f", "\"\x7f\""},                          // DEL is copied
      {"\xc2\x80\xc2\x9f", "\"\xc2\x80\xc2\x9f\""},  // C1 controls are copied
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is copied
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours copied
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

// One marker stands for one byte, not for a whole broken sequence. In e2 82 z the lead lacks its
// third byte, so e2 is marked; 82 then begins nothing and is marked too, and z is copied.
TEST(JsonStringTest, ReplacesEachByteThatBeginsNoValidSequence) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"stray continuation", "a\x80z", R"("a\ufffdz")"},
      {"two stray", "\x80\xbf", R"("\ufffd\ufffd")"},
      {"truncated 3-byte", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"truncated at end", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong 3-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead", "\xff", R"("\ufffd")"},
      {"lead then ascii", "\xc3(", R"("\ufffd(")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.name;
}

TEST(Utf8Test, ReplaceInvalidKeepsValidAndMarksEachBadByte) {
  EXPECT_EQ(base::ReplaceInvalidUtf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(base::ReplaceInvalidUtf8("a\xe2\x82z"), "a\xef\xbf\xbd\xef\xbf\xbdz");
  // Both are the last code points before a forbidden range: beyond U+10FFFF Unicode ends, and
  // after U+D7FF the surrogates begin.
  EXPECT_EQ(base::Utf8SequenceLength("\xf4\x8f\xbf\xbf"), 4u);  // U+10FFFF
  EXPECT_EQ(base::Utf8SequenceLength("\xed\x9f\xbf"), 3u);      // U+D7FF
  EXPECT_EQ(base::Utf8SequenceLength(""), 0u);
}

}  // namespace
