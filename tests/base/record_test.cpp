/*
 * Checks the one-line texts built for records and lists: a record is chained field by field and
 * closed by Done(), a list renders its elements through a callback, with an optional filter.
 */
#include "base/record.h"

#include <gtest/gtest.h>

namespace {

TEST(RecordTextTest, FieldsInOrderTextsUnquotedEmptyAsNothing) {
  EXPECT_EQ(base::RecordText().Text("Address", "abc").Uint("Amount", 45).Int("Epoch", 1).Done(),
            "{Address:abc Amount:45 Epoch:1}");
  EXPECT_EQ(base::RecordText().Text("Type", "Mint").Text("From", "").Text("To", "abc").Done(),
            "{Type:Mint From: To:abc}");
  // The amount is 2^64 - 1, the largest 64-bit unsigned value; passed through a signed type it
  // would print as -1.
  EXPECT_EQ(base::RecordText().Int("Epoch", -3).Uint("Amount", 18446744073709551615u).Done(),
            "{Epoch:-3 Amount:18446744073709551615}");
  EXPECT_EQ(base::RecordText().Done(), "{}");
}

TEST(ListTextTest, ElementsSeparatedByBlanksEmptyAsBrackets) {
  auto render = [](int v) { return std::to_string(v); };
  EXPECT_EQ(base::ListText(std::vector<int>{}, render), "[]");
  EXPECT_EQ(base::ListText(std::vector<int>{1}, render), "[1]");
  EXPECT_EQ(base::ListText(std::vector<int>{1, 2, 3}, render), "[1 2 3]");
  // Only the selected elements, with no blank left for the others.
  const std::vector<int> some{1, 2, 3, 4};
  // The separator has to follow what was written, not the index: 2 sits at index 1 but comes out
  // first.
  EXPECT_EQ(base::ListText(some, render, [](int v) { return v % 2 == 0; }), "[2 4]");
  EXPECT_EQ(base::ListText(some, render, [](int v) { return v > 9; }), "[]");
}

}  // namespace
