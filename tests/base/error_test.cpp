/*
 * Checks that a default Error means success with an empty message, one built from text means
 * failure, and a Result carries either a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTest, DefaultIsOkAndCarriesNoMessage) {
  base::Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  base::Error failed("insufficient stake");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "insufficient stake");
}

TEST(ResultTest, HoldsValueOrError) {
  base::Result<int> value(7);
  // ASSERT ends the test on failure, so value() is read only from a result that holds one.
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 7);
  base::Result<int> failed(base::Error("no rewards available"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no rewards available");
}

}  // namespace
