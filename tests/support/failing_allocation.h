// Allocation failure on demand, for tests of what code leaves behind when
// memory runs out. A binary that links failing_allocation.cpp has its
// global operator new replaced: it allocates with malloc as usual and,
// while a FailingAllocation is armed on the calling thread, throws
// std::bad_alloc for one chosen allocation; while an AllocationWatch is,
// it calls the watch's function first on each large allocation.
#ifndef NODE_TESTS_SUPPORT_FAILING_ALLOCATION_H_
#define NODE_TESTS_SUPPORT_FAILING_ALLOCATION_H_

#include <cstddef>
#include <functional>

namespace testing_support {

class FailingAllocation {
 public:
  // Lets `allowed` allocations of this thread succeed and makes the next one
  // throw; later ones succeed again.
  explicit FailingAllocation(size_t allowed);
  ~FailingAllocation();  // disarms, failed or not
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the chosen allocation was reached and failed.
  bool Failed() const;
};

// While alive, calls `watch` on each allocation of at least `bytes` that the
// calling thread makes, before the allocation (not on those `watch` makes
// itself): a test can look, from there, at what the code under test holds
// while it copies something large.
class AllocationWatch {
 public:
  AllocationWatch(size_t bytes, std::function<void()> watch);
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

 private:
  std::function<void()> watch;
};

// Calls `attempt(allowed)` for allowed = 0, 1, 2, ...: each call arms a
// FailingAllocation(allowed) around the code under test and returns its
// Failed(). Stops at the first call whose code made no more than `allowed`
// allocations, and returns how many calls came before it.
template <class Attempt>
size_t FailEachAllocationIn(Attempt attempt) {
  size_t failedRuns = 0;
  for (size_t allowed = 0;; ++allowed) {
    if (!attempt(allowed)) return failedRuns;
    ++failedRuns;
  }
}

}  // namespace testing_support

#endif  // NODE_TESTS_SUPPORT_FAILING_ALLOCATION_H_
