#include "base/chunked_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "tests/support/failing_allocation.h"

namespace {

// Chunks of 4, so a few elements cross several chunk boundaries.
using List = base::ChunkedList<std::string, 4>;

// A text long enough that its copy allocates.
std::string text(size_t i) { return std::string(40, 'x') + std::to_string(i); }

void expectHolds(const List& list, const std::vector<std::string>& want) {
  ASSERT_EQ(list.size(), want.size());
  EXPECT_EQ(list.empty(), want.empty());
  std::vector<std::string> walked(list.begin(), list.end());
  EXPECT_EQ(walked, want);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(list[i], want[i]) << i;
}

// Pushes and pops across the chunks' boundaries, in and out of step with
// them, keep the list's order.
TEST(ChunkedListTest, PushesAndPopsKeepTheOrderAcrossChunks) {
  List list;
  std::vector<std::string> want;
  expectHolds(list, want);
  size_t next = 0;
  // Up to 13 (four chunks, the last part full), down to 6, up to 9, down to 0.
  for (const size_t target : {size_t{13}, size_t{6}, size_t{9}, size_t{0}, size_t{5}}) {
    while (want.size() < target) {
      list.push_back(text(next));
      want.push_back(text(next++));
      expectHolds(list, want);
    }
    while (want.size() > target) {
      list.pop_back();
      want.pop_back();
      expectHolds(list, want);
    }
  }
}

// What the list is for: past its first chunk, an element is copied in once
// and never moved again, however long the list grows.
TEST(ChunkedListTest, ElementsPastTheFirstChunkAreNeverMoved) {
  struct Counted {
    explicit Counted(size_t& count) : copies(&count) {}
    Counted(const Counted& other) : copies(other.copies) { ++*copies; }
    Counted& operator=(const Counted&) = delete;
    size_t* copies;
  };
  size_t copies = 0;
  base::ChunkedList<Counted, 4> list;
  std::vector<const Counted*> places;
  for (size_t i = 0; i < 100; ++i) {
    list.push_back(Counted(copies));
    places.push_back(&list[i]);
  }
  // 100 copies in, and the first chunk's growth from room for 1 to 2 to 4
  // moved 1 and then 2 elements.
  EXPECT_EQ(copies, 103u);
  for (size_t i = 4; i < 100; ++i) EXPECT_EQ(&list[i], places[i]) << i;
}

// Out of memory a push changes nothing, at every point it can fail, and
// the list goes on working.
TEST(ChunkedListTest, APushThatFailsToAllocateChangesNothing) {
  for (const size_t start : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{8}}) {
    const size_t failedRuns = testing_support::FailEachAllocationIn([&](size_t allowed) {
      List list;
      std::vector<std::string> want;
      for (size_t i = 0; i < start; ++i) {
        list.push_back(text(i));
        want.push_back(text(i));
      }
      const std::string added = text(start);
      bool failed = false;
      {
        testing_support::FailingAllocation failing(allowed);
        try {
          list.push_back(added);
        } catch (const std::bad_alloc&) {
        }
        failed = failing.Failed();
      }
      if (!failed) want.push_back(added);
      expectHolds(list, want);
      list.push_back(text(99));
      want.push_back(text(99));
      expectHolds(list, want);
      list.pop_back();
      want.pop_back();
      expectHolds(list, want);
      return failed;
    });
    EXPECT_GT(failedRuns, 0u) << start;
  }
}

}  // namespace
