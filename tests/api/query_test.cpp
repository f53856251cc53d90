#include "api/query.h"

#include <gtest/gtest.h>

namespace {

TEST(FirstQueryValueTest, TakesTheFirstWellFormedAddressPiece) {
  struct Case {
    std::string_view query;
    std::optional<std::string> value;
  } cases[] = {
      {"", std::nullopt},
      {"address=A", "A"},
      {"address=a+b", "a b"},
      {"address=%41%20b%2B", "A b+"},
      {"addr%65ss=C", "C"},          // the name is decoded too
      {"address+=A", std::nullopt},  // ... and '+' in it is a blank
      {"address=A&address=B", "A"},
      {"x=1&&address=B&", "B"},
      {"address=&address=A", ""},  // the first wins even when empty
      {"address", ""},
      {"address=a=b", "a=b"},
      {"ADDRESS=A", std::nullopt},
      {"address=A;b=c", std::nullopt},  // a piece holding ';' is dropped
      {"address=A;b=c&address=B", "B"},
      {"address=%zz&address=B", "B"},  // so is a piece with a bad escape
      {"address=B%", std::nullopt},
      {"%zz=1&address=A", "A"},
      {"address=%00", std::string(1, '\0')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api::FirstQueryValue(c.query, "address"), c.value) << c.query;
}

}  // namespace
