#include "base/address_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct Entry {
  const std::string Address;
  int Value = 0;
};

// Enough records to fill every shard, read back through find() and through
// iteration, then thinned out with erase(): the sharded map must behave as
// one map keyed by each record's own Address. Among these addresses, 3 pairs
// share both their shard and the 16 bits of hash a shard's set places them
// by, so lookups that must tell two such records apart by address are met.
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

// Counts the records alive, so the test sees each one destroyed exactly once.
struct Tracked {
  struct Live {
    static inline int count = 0;
    Live() { ++count; }
    Live(const Live&) = delete;
    ~Live() { --count; }
  };
  const std::string Address;
  int Value = 0;
  Live live{};
};

// The map keeps its records in slots of its own and reuses an erased
// record's slot: records must stay where they are through every growth and
// reuse, a reused slot must hold only its new record, and every record must
// be destroyed once, whether erased or left to the map's end.
TEST(AddressMapTest, OwnsItsRecordsAndNeverMovesThem) {
  {
    base::AddressMap<Tracked> map;
    auto addressOf = [](int i) {
      return (i % 7 == 0 ? std::string(30, 'y') : "") + "a-" + std::to_string(i);
    };
    std::vector<const Tracked*> at;
    for (int i = 0; i < 20000; ++i) {
      auto [it, inserted] = map.try_emplace(addressOf(i));
      ASSERT_TRUE(inserted);
      it->Value = i;
      at.push_back(&*it);
    }
    for (int i = 0; i < 20000; i += 2) map.erase(map.find(addressOf(i)));
    EXPECT_EQ(Tracked::Live::count, 10000);
    for (int i = 20000; i < 40000; ++i) {
      auto [it, inserted] = map.try_emplace(addressOf(i));
      ASSERT_TRUE(inserted);
      EXPECT_EQ(it->Value, 0);
      it->Value = i;
    }
    EXPECT_EQ(Tracked::Live::count, 30000);
    EXPECT_EQ(map.size(), 30000u);
    for (int i = 0; i < 40000; ++i) {
      auto it = map.find(addressOf(i));
      if (i < 20000 && i % 2 == 0) {
        EXPECT_EQ(it, map.end()) << i;
        continue;
      }
      ASSERT_NE(it, map.end()) << i;
      EXPECT_EQ(it->Value, i);
      EXPECT_EQ(it->Address, addressOf(i));
      if (i < 20000) {
        EXPECT_EQ(&*it, at[static_cast<size_t>(i)]) << i;
      }
    }
  }
  EXPECT_EQ(Tracked::Live::count, 0);
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer cannot see into the map's blocks by itself; the map
// marks a free slot so that a record used after its erase is still caught.
TEST(AddressMapDeathTest, ErasedRecordIsPoisoned) {
  base::AddressMap<Entry> map;
  Entry* erased = &*map.try_emplace("erased").first;
  map.try_emplace("kept");
  map.erase(map.find("erased"));
  EXPECT_DEATH(static_cast<void>(*static_cast<volatile int*>(&erased->Value)), "use-after-poison");
}
#endif

}  // namespace
