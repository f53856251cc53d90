/*
 * Fills an address map and a std::map with the same entries and compares them after inserts, a
 * repeated insert, lookups and erasures.
 */
#include "consensus/address_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

namespace {

// Enough records to fill every shard, read back through find() and through
// iteration, then thinned out with erase(): the sharded map must behave as
// one map.
TEST(AddressMapTest, BehavesAsOneMapAcrossShards) {
  consensus::AddressMap<int> map;
  std::map<std::string, int> expected;
  EXPECT_EQ(map.begin(), map.end());
  for (int i = 0; i < 5000; ++i) {
    std::string address = "addr-" + std::to_string(i);
    auto [it, inserted] = map.try_emplace(address);
    ASSERT_TRUE(inserted);
    it->second = i;
    expected[address] = i;
  }
  auto [again, insertedAgain] = map.try_emplace("addr-7");
  EXPECT_FALSE(insertedAgain);
  EXPECT_EQ(again->second, 7);
  EXPECT_EQ(map.find("missing"), map.end());

  // Removes 0, 3, 6 and so on up to 4998, which is 1667 entries, and leaves 3333. The loop below
  // thins the reference map by the same rule.
  for (int i = 0; i < 5000; i += 3) map.erase(map.find("addr-" + std::to_string(i)));
  for (auto it = expected.begin(); it != expected.end();) {
    it = it->second % 3 == 0 ? expected.erase(it) : std::next(it);
  }

  std::map<std::string, int> seen;
  // The emplace fails for an address already met, so an entry visited twice shows here; one that
  // was skipped shows in the comparison below.
  for (const auto& [address, value] : map) EXPECT_TRUE(seen.emplace(address, value).second);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(map.size(), expected.size());
  for (const auto& [address, value] : expected) {
    auto it = map.find(address);
    ASSERT_NE(it, map.end()) << address;
    EXPECT_EQ(it->second, value);
  }
  const auto& constMap = map;
  // Needs iterators of the const map that a standard container's range constructor accepts.
  const std::unordered_map<std::string, int> copy(constMap.begin(), constMap.end());
  EXPECT_EQ(copy.size(), expected.size());
}

}  // namespace
