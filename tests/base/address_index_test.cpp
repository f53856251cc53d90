#include "base/address_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/failing_allocation.h"

namespace {

struct Linked {
  const std::string Address;
};

// Checks the index against the sorted addresses: a walk from the start,
// and upper_bound from each address, from just before and just after it,
// and from before the first and after the last.
void expectOrder(const base::AddressIndex<Linked>& index, const std::set<std::string>& sorted) {
  ASSERT_EQ(index.size(), sorted.size());
  std::vector<std::string> walked;
  for (const Linked& entry : index) walked.push_back(entry.Address);
  ASSERT_TRUE(std::equal(walked.begin(), walked.end(), sorted.begin(), sorted.end()));

  auto expectUpperBound = [&](const std::string& key) {
    auto want = sorted.upper_bound(key);
    auto got = index.upper_bound(key);
    if (want == sorted.end()) {
      EXPECT_EQ(got, index.end()) << key;
    } else {
      ASSERT_NE(got, index.end()) << key;
      EXPECT_EQ(got->Address, *want) << key;
    }
  };
  expectUpperBound("");
  expectUpperBound(std::string(20, '\xff'));
  for (const std::string& address : sorted) {
    expectUpperBound(address);
    expectUpperBound(address + '\0');  // just after it
    if (!address.empty()) {
      std::string before = address;
      before.pop_back();  // before it and all that extend it
      expectUpperBound(before);
    }
  }
}

std::string hexAddress(std::mt19937_64& random) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string address = "0x";
  for (int i = 0; i < 40; ++i) address += digits[random() % 16];
  return address;
}

// The shapes of address a registry meets, each inserted in a shuffled, a
// rising and a falling order, in numbers that give the tree two or three
// levels of inner nodes: client-like ones that land anywhere, numbered
// ones, ones whose first 8 bytes tie so only the whole addresses can
// order them (a difference after the 8th byte, of length, of a zero byte,
// of a high byte), public-key texts that share their first 54 bytes, and
// those mixed with addresses that leave them anywhere in those 54 bytes,
// so that nodes whose keys shared them must share less.
TEST(AddressIndexTest, HoldsEveryShapeOfAddressInByteOrder) {
  std::mt19937_64 random(7);
  std::vector<std::string> hex;
  for (int i = 0; i < 60000; ++i) hex.push_back(hexAddress(random));
  std::vector<std::string> numbered;
  for (int i = 0; i < 60000; ++i) numbered.push_back("v" + std::to_string(i));
  std::vector<std::string> tied;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    tied.push_back("sameprefix-" + n);
    tied.push_back(std::string("sameprefix", 8) + n);
    tied.push_back(std::string("samepref\0", 9) + n);
    tied.push_back("samepref\xff" + n);
    tied.push_back(std::string(static_cast<size_t>(i % 9), 's'));
    tied.push_back(std::string(static_cast<size_t>(i % 9), '\0') + n);
  }
  std::sort(tied.begin(), tied.end());
  tied.erase(std::unique(tied.begin(), tied.end()), tied.end());
  const std::string keyStart = "3059301306072a8648ce3d020106082a8648ce3d03010703420004";
  std::vector<std::string> keys;
  for (int i = 0; i < 30000; ++i) keys.push_back(keyStart + hexAddress(random).substr(2));
  std::vector<std::string> mixed(keys.begin(), keys.begin() + 20000);
  for (int i = 0; i < 2000; ++i) {
    std::string leaving = keyStart.substr(0, random() % keyStart.size());
    if (random() % 2 == 0) leaving += static_cast<char>(random() % 256);
    mixed.push_back(leaving + std::to_string(i));
  }
  std::sort(mixed.begin(), mixed.end());
  mixed.erase(std::unique(mixed.begin(), mixed.end()), mixed.end());

  for (const auto& [name, addresses] :
       {std::pair{"hex", hex}, std::pair{"numbered", numbered}, std::pair{"tied", tied},
        std::pair{"public keys", keys}, std::pair{"mixed", mixed}}) {
    for (const char* order : {"shuffled", "rising", "falling"}) {
      SCOPED_TRACE(std::string(name) + ", " + order);
      std::vector<std::string> sequence = addresses;
      if (order == std::string("shuffled")) std::shuffle(sequence.begin(), sequence.end(), random);
      if (order == std::string("rising")) std::sort(sequence.begin(), sequence.end());
      if (order == std::string("falling")) std::sort(sequence.rbegin(), sequence.rend());
      std::deque<Linked> records;  // stay where they are as more are added
      base::AddressIndex<Linked> index;
      std::set<std::string> sorted;
      EXPECT_EQ(index.begin(), index.end());
      EXPECT_EQ(index.upper_bound(""), index.end());
      for (const std::string& address : sequence) {
        records.push_back(Linked{address});
        index.Reserve();
        index.Insert(records.back());
        sorted.insert(address);
        if (sorted.size() == 1 || sorted.size() == 33) expectOrder(index, sorted);
      }
      expectOrder(index, sorted);
    }
  }
}

// Every allocation that Reserve makes is made to fail in turn, on every
// insert into a tree that grows two levels of inner nodes: a failure throws
// with the index unchanged, the room made before it is kept for the next
// try, and Insert itself allocates nothing (an allocation there would end
// the test, as Insert is noexcept).
TEST(AddressIndexTest, AFailedReserveChangesNothingAndInsertAllocatesNothing) {
  std::mt19937_64 random(11);
  std::deque<Linked> records;
  base::AddressIndex<Linked> index;
  std::set<std::string> sorted;
  size_t failures = 0;
  for (int i = 0; i < 12000; ++i) {
    records.push_back(Linked{hexAddress(random)});
    failures += testing_support::FailEachAllocationIn([&](size_t allowed) {
      size_t sizeAfterFailure = 0;
      {
        testing_support::FailingAllocation failing(allowed);
        try {
          index.Reserve();
        } catch (const std::bad_alloc&) {
          sizeAfterFailure = index.size();
        }
        if (!failing.Failed()) {
          index.Insert(records.back());
          return false;
        }
      }
      EXPECT_EQ(sizeAfterFailure, sorted.size());
      return true;
    });
    sorted.insert(records.back().Address);
  }
  EXPECT_GT(failures, 300u);  // a leaf splits every dozen inserts or so
  expectOrder(index, sorted);
}

}  // namespace
