#include "base/address_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct Entry {
  const std::string Address;
  int Value = 0;
};

// Enough records to fill every shard, read back through find() and through
// iteration, then thinned out with erase(): the sharded map must behave as
// one map keyed by each record's own Address.
TEST(AddressMapTest, BehavesAsOneMapAcrossShards) {
  base::AddressMap<Entry> map;
  std::map<std::string, int> expected;
  EXPECT_EQ(map.begin(), map.end());
  // Every tenth address is too long for the string's inline buffer.
  auto addressOf = [](int i) {
    return (i % 10 == 0 ? std::string(40, 'x') : "") + "addr-" + std::to_string(i);
  };
  for (int i = 0; i < 50000; ++i) {
    const std::string address = addressOf(i);
    auto [it, inserted] = map.try_emplace(address);
    ASSERT_TRUE(inserted);
    EXPECT_EQ(it->Address, address);
    it->Value = i;
    expected[address] = i;
  }
  auto [again, insertedAgain] = map.try_emplace("addr-7");
  EXPECT_FALSE(insertedAgain);
  EXPECT_EQ(again->Value, 7);
  EXPECT_EQ(map.find("missing"), map.end());

  for (int i = 1; i < 50000; i += 3) map.erase(map.find(addressOf(i)));
  for (auto it = expected.begin(); it != expected.end();) {
    it = it->second % 3 == 1 ? expected.erase(it) : std::next(it);
  }

  std::map<std::string, int> seen;
  for (const Entry& entry : map) EXPECT_TRUE(seen.emplace(entry.Address, entry.Value).second);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(map.size(), expected.size());
  const auto& constMap = map;
  for (const auto& [address, value] : expected) {
    auto it = constMap.find(address);
    ASSERT_NE(it, constMap.end()) << address;
    EXPECT_EQ(it->Value, value);
  }
}

}  // namespace
