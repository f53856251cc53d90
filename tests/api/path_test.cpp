/*
 * Checks, by tables of input and expected text, the functions that turn a request target into a
 * path to match and back into a redirect's location. SplitTarget cuts the target, DecodePath
 * undoes its escapes, CleanPath removes dots and doubled slashes, and EncodePath escapes the
 * result again. SplitTarget and DecodePath can fail, so their ok() is asserted before the value is
 * read.
 */
#include "api/path.h"

#include <gtest/gtest.h>

namespace {

// A final slash survives but a final dot does not stand for one: "/a/./" gives "/a/" while "/a/."
// gives "/a". A ".." at the root has nothing to remove and is dropped.
TEST(CleanPathTest, CleansLexicallyAndKeepsTrailingSlash) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"//stake", "/stake"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"stake", "/stake"},
      {".", "/"},
      {"/stake/", "/stake/"},
      {"/a/b//", "/a/b/"},
      {"/.../..a/b..", "/.../..a/b.."},  // only exact "." and ".." are special
      {"/a/.hidden", "/a/.hidden"},
  };
  for (const auto& c : cases) {
    std::string clean = api::CleanPath(c.in);
    EXPECT_EQ(clean, c.out) << c.in;
    // A clean path must stay as it is, or a redirect to it would be redirected once more.
    EXPECT_EQ(api::CleanPath(clean), clean) << "cleaning twice changes " << c.in;
  }
}

TEST(DecodePathTest, DecodesEscapesAndRejectsMalformedOnes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } good[] = {
      {"/stake", "/stake"},           {"/st%61ke", "/stake"},
      {"/stake%2F", "/stake/"},       {"/a+b", "/a+b"},  // '+' is a plus in a path
      {"/caf%C3%a9", "/caf\xc3\xa9"}, {"", ""},
  };
  for (const auto& c : good) {
    auto decoded = api::DecodePath(c.in);
    ASSERT_TRUE(decoded.ok()) << c.in;
    EXPECT_EQ(decoded.value(), c.out) << c.in;
  }
  // Two hex digits must follow each '%'. In "/%%41" the first '%' is followed by "%4", which is an
  // error and not a literal '%' before "A".
  for (std::string_view bad : {"/%", "/a%4", "/%zz", "/a%g1b", "/%%41"}) {
    auto decoded = api::DecodePath(bad);
    ASSERT_FALSE(decoded.ok()) << bad;
    EXPECT_EQ(decoded.error().message(), "invalid URL escape in path");
  }
}

// The row with a NUL gives its length, 4, because a view of the literal alone would end at the
// NUL.
TEST(EncodePathTest, EscapesAllButTheLocationSafeBytesInUpperCaseHex) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"/stake/", "/stake/"},
      {"/AZaz09-_.~$&+,:;=@", "/AZaz09-_.~$&+,:;=@"},
      {"/a b?c#d%e", "/a%20b%3Fc%23d%25e"},
      {"/'()*!", "/%27%28%29%2A%21"},
      {"/\"<>\\^`{|}[]", "/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {std::string_view("/\x00\x01\x7f", 4), "/%00%01%7F"},
      {"/caf\xc3\xa9\xff", "/caf%C3%A9%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::EncodePath(c.in), c.out) << c.in;
}

// rest keeps the '?' that query() drops, so "/s?" and "/s" differ in rest though both queries are
// empty.
TEST(SplitTargetTest, CutsOriginPathAndRest) {
  struct Case {
    std::string_view target;
    std::string_view origin, path, rest, query;
  } cases[] = {
      {"/stake", "", "/stake", "", ""},
      {"/stake?x=1&y", "", "/stake", "?x=1&y", "x=1&y"},
      {"/s?", "", "/s", "?", ""},
      {"/a?b?c", "", "/a", "?b?c", "b?c"},
      {"stake?q", "", "stake", "?q", "q"},
      {"?q", "", "", "?q", "q"},
      {"http://host:8080//stake?x=1", "http://host:8080", "//stake", "?x=1", "x=1"},
      {"http://host:8080", "http://host:8080", "", "", ""},
      {"http://host?x", "http://host", "", "?x", "x"},
      {"http:stake", "http:", "stake", "", ""},
  };
  for (const auto& c : cases) {
    auto split = api::SplitTarget(c.target);
    ASSERT_TRUE(split.ok()) << c.target;
    const api::Target& t = split.value();
    EXPECT_EQ(t.origin, c.origin) << c.target;
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.rest, c.rest) << c.target;
    EXPECT_EQ(t.query(), c.query) << c.target;
  }
  // Control bytes are refused after the '?' too: a redirect repeats rest in its Location header,
  // where a CR LF would start another header line.
  for (std::string_view bad : {"http://[::1/x", "http://h/%zz", "http://h/a b",
                               "/a?x\r\nSet-Cookie:y", "/a\tb", "/\x7f"}) {
    auto split = api::SplitTarget(bad);
    ASSERT_FALSE(split.ok()) << bad;
    EXPECT_EQ(split.error().message(), "invalid request target");
  }
}

}  // namespace
