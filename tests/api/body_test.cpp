/*
 * Pins down which JSON request bodies the API's stake and unstake decoders accept, and what values
 * they yield. Most tests are tables: an accepted body goes through expectDecodes, which decodes it
 * and compares the fields with an expected Stake, while a refused body is only checked for a
 * failed result. The cases cover key matching, duplicates and null, the range of amounts, the
 * repair of broken text, and malformed input. The tests share no mutable state, so their order
 * does not matter.
 */
#include "api/body.h"

#include <gtest/gtest.h>

namespace {

// 2^64 - 1, the largest amount that decodes; the same number plus one heads the list of refused
// amounts below.
constexpr uint64_t maxAmount = 18446744073709551615u;
// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string fffd = "\xef\xbf\xbd";

// Members a case leaves out stay empty or 0, so {} means that no field was bound. An explicit ""
// or 0 in the body looks the same as an absent key here.
struct Stake {
  std::string address, target;
  uint64_t amount = 0;
  std::string stakeType;
};

// The ASSERT returns from this helper only: value() is not reached after a failed decode, and the
// caller's loop still goes on to its next body.
void expectDecodes(std::string_view body, const Stake& want) {
  auto got = api::DecodeStakeBody(body);
  ASSERT_TRUE(got.ok()) << body << ": " << got.error().message();
  EXPECT_EQ(got.value().address, want.address) << body;
  EXPECT_EQ(got.value().target, want.target) << body;
  EXPECT_EQ(got.value().amount, want.amount) << body;
  EXPECT_EQ(got.value().stakeType, want.stakeType) << body;
}

TEST(DecodeBodyTest, BindsKeysUnderSimpleCaseFolding) {
  struct Case {
    std::string body;
    Stake want;
  } cases[] = {
      {R"({"address":"A","target":"","amount":1000,"stakeType":"validator"})",
       {"A", "", 1000, "validator"}},
      {R"({"ADDRESS":"A","Target":"T","aMoUnT":5,"STAKETYPE":"d"})", {"A", "T", 5, "d"}},
      // KELVIN SIGN folds to k, LONG S to s: escaped and raw UTF-8 alike.
      {R"({"\u017Fta\u212AeType":"x","addre\u017f\u017f":"B"})", {"B", "", 0, "x"}},
      {"{\"\xc5\xbfta\xe2\x84\xaa"
       "eTYPE\":\"y\"}",
       {"", "", 0, "y"}},
      {R"({"\u0061mount":7})", {"", "", 7, ""}},
      // Characters that look alike but do not fold to a field's letters.
      {R"({"\u212Bmount":5,"t\u0430rget":"x","adress":"x","address ":"x"})", {}},
      {"{\"addr\xff"
       "ess\":\"x\"}",
       {}},
  };
  for (const auto& c : cases) expectDecodes(c.body, c.want);
}

// Keys that differ only in case count as duplicates: amount 5, then AMOUNT 7, gives 7. A later
// empty string does overwrite, unlike null. A bare null body decodes like an empty object.
TEST(DecodeBodyTest, LaterDuplicateWinsAndNullLeavesTheField) {
  expectDecodes(R"({"address":"A","address":"B","amount":5,"AMOUNT":7})", {"B", "", 7, ""});
  expectDecodes(R"({"address":"A","address":null,"amount":5,"amount":null})", {"A", "", 5, ""});
  expectDecodes(R"({"address":"A\u00e9","Address":""})", {});
  expectDecodes("null", {});
  expectDecodes(" \n\tnull ", {});
  expectDecodes("  {}", {});
}

// Whatever follows the first complete value is ignored, even without a separator, as in nullnull.
// An error inside that value still fails the body.
TEST(DecodeBodyTest, ReadsOnlyTheFirstValue) {
  expectDecodes(R"({"address":"A"}garbage)", {"A", "", 0, ""});
  expectDecodes(R"({"address":"A"} {"address":"B"})", {"A", "", 0, ""});
  expectDecodes(R"({"amount":1}])", {"", "", 1, ""});
  expectDecodes("nullnull", {});
}

TEST(DecodeBodyTest, SkipsUnknownKeysWhateverTheirValue) {
  expectDecodes(R"({"x":{"y":[1,{"address":"evil"}],"q":true},"address":"A","n":null,)"
                R"("f":-1.5e300,"big":18446744073709551616123,"s":"\ud83d\ude00","e":[]})",
                {"A", "", 0, ""});
  // Nested keys never bind, even with a field's name.
  expectDecodes(R"({"x":{"address":"evil","amount":1}})", {});
  // A number whose exponent passes what an int holds, alone or with a long
  // fraction, is skipped like any other value.
  expectDecodes(R"({"x":1e2147483648,"y":[-0.5E-99999999999999],"address":"A"})", {"A", "", 0, ""});
  // The exponent alone fits an int, but the 1 is the 1001st fraction digit, so the value is
  // 10^(-2147483000 - 1001) = 10^-2147484001, below the int minimum of -2147483648.
  expectDecodes(R"({"x":0.)" + std::string(1000, '0') + R"(1e-2147483000,"address":"A"})",
                {"A", "", 0, ""});
  // An oversized exponent and a lone surrogate in one body must not spoil each other's handling.
  expectDecodes(R"({"x":1e2147483648,"address":"\ud800"})", {fffd, "", 0, ""});
}

TEST(DecodeBodyTest, AmountTakesDigitsOnlyWithin64Bits) {
  expectDecodes(R"({"amount":0})", {});
  // 2^63, one more than a signed 64-bit integer holds.
  expectDecodes(R"({"amount":9223372036854775808})", {"", "", 9223372036854775808u, ""});
  expectDecodes(R"({"amount":18446744073709551615})", {"", "", maxAmount, ""});
  // Spelling decides, not value: 1e3, 1.0 and -0 are whole numbers and still refused. 01 and +1
  // are not JSON numbers at all.
  for (std::string_view amount : {"18446744073709551616", "99999999999999999999999", "-0", "-1",
                                  "1e3", "1E3", "1.0", "1.5", "0.0", "\"5\"", "true", "false", "{}",
                                  "[1]", "01", "+1", "1e2147483648", "0e-9999999999"}) {
    std::string body = std::string(R"({"amount":)") + std::string(amount) + "}";
    EXPECT_FALSE(api::DecodeStakeBody(body).ok()) << body;
  }
}

TEST(DecodeBodyTest, ReplacesEachInvalidUtf8ByteInStrings) {
  struct Case {
    std::string body;
    std::string address;
  } cases[] = {
      {"{\"address\":\"a\xff"
       "b\"}",
       "a" + fffd + "b"},
      {"{\"address\":\"\xe2\x82\"}", fffd + fffd},             // truncated: one per byte
      {"{\"address\":\"\xc0\xaf\"}", fffd + fffd},             // overlong
      {"{\"address\":\"\xed\xa0\x80\"}", fffd + fffd + fffd},  // encoded surrogate
      {"{\"address\":\"\xc3\\u00e9\\n\"}", fffd + "\xc3\xa9\n"},
      {"{\"address\":\"caf\xc3\xa9 \xef\xbf\xbd\"}", "caf\xc3\xa9 " + fffd},  // valid stays
  };
  for (const auto& c : cases) expectDecodes(c.body, {c.address, "", 0, ""});
}

TEST(DecodeBodyTest, DecodesEachLoneSurrogateEscapeAsOneReplacement) {
  const std::string smiley = "\xf0\x9f\x98\x80";  // U+1F600, escaped as a pair below
  struct Case {
    std::string body;
    Stake want;
  } cases[] = {
      {R"({"address":"\ud800","amount":5})", {fffd, "", 5, ""}},
      {R"({"address":"a\uDC00b"})", {"a" + fffd + "b", "", 0, ""}},
      {R"({"address":"\ud83d\ud83d\ude00"})", {fffd + smiley, "", 0, ""}},
      {R"({"address":"\ude00\ud83d"})", {fffd + fffd, "", 0, ""}},
      {R"({"address":"\\ud800 \"\ud800"})", {"\\ud800 \"" + fffd, "", 0, ""}},
      // In a key, and under a key the node ignores.
      {R"({"addr\ud800ess":"x","target":"T"})", {"", "T", 0, ""}},
      {R"({"memo":["\udc00"],"address":"A","amount":1000})", {"A", "", 1000, ""}},
  };
  for (const auto& c : cases) expectDecodes(c.body, c.want);
  // A body still broken once they are mended fails as before.
  EXPECT_FALSE(api::DecodeStakeBody(R"({"address":"\ud800",})").ok());
  // Mending the surrogate does not excuse a field of the wrong kind: amount is still a string.
  EXPECT_FALSE(api::DecodeStakeBody(R"({"address":"\ud800","amount":"5"})").ok());
}

TEST(DecodeBodyTest, RejectsOtherValuesAndBrokenJson) {
  // The brackets balance, so nesting depth is the only reason to refuse this body.
  const std::string deep = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // Syntax is checked under unknown keys too, as the x cases show. The views need deep to be a
  // named string that outlives them.
  const std::string_view bodies[] = {"",
                                     "   ",
                                     "[]",
                                     "[{}]",
                                     "\"x\"",
                                     "5",
                                     "true",
                                     "nul",
                                     R"({"address":5})",
                                     R"({"address":true})",
                                     R"({"address":{}})",
                                     R"({"address":["A"]})",
                                     R"({"target":1.5})",
                                     R"({"address":"A")",
                                     R"({"x":[1,})",
                                     R"({"x":tru})",
                                     R"({"x":01})",
                                     "{\"address\":\"a\x01\"}",
                                     R"({"address":"A",})",
                                     "{'address':'A'}",
                                     R"({"address":"A" /* c */})",
                                     deep};
  for (std::string_view body : bodies) {
    EXPECT_FALSE(api::DecodeStakeBody(body).ok()) << body;
  }
}

TEST(DecodeBodyTest, EachFieldListBindsOnlyItsOwnKeys) {
  // target and stakeType are unknown to an unstake body, so their kinds do
  // not matter there.
  auto got = api::DecodeUnstakeBody(R"({"address":"A","amount":3,"target":5,"stakeType":[]})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().address, "A");
  EXPECT_EQ(got.value().amount, 3u);
  // The same target value that the unstake body ignored is refused where target is a known field.
  EXPECT_FALSE(api::DecodeStakeBody(R"({"target":5})").ok());
}

}  // namespace
