#include "tests/support/failing_allocation.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <utility>

namespace testing_support {
namespace {

// Allocations of this thread still to succeed before the one that fails;
// -1 while nothing is armed. Set `failed` once it has failed.
thread_local long allocationsLeft = -1;
thread_local bool failed = false;
// The armed AllocationWatch's size and function; null while none is, or
// while its function runs.
thread_local size_t watchedBytes = 0;
thread_local const std::function<void()>* watching = nullptr;

}  // namespace

FailingAllocation::FailingAllocation(size_t allowed) {
  allocationsLeft = static_cast<long>(allowed);
  failed = false;
}

FailingAllocation::~FailingAllocation() { allocationsLeft = -1; }

bool FailingAllocation::Failed() const { return failed; }

AllocationWatch::AllocationWatch(size_t bytes, std::function<void()> onAllocation)
    : watch(std::move(onAllocation)) {
  watchedBytes = bytes;
  watching = &watch;
}

AllocationWatch::~AllocationWatch() { watching = nullptr; }

}  // namespace testing_support

// The replaced global allocation functions, every form but the aligned ones:
// a sanitizer's runtime replaces them too, and memory must be given back
// through the same family it came from.
void* operator new(std::size_t size) {
  using testing_support::allocationsLeft;
  using testing_support::watching;
  if (watching != nullptr && size >= testing_support::watchedBytes) {
    const std::function<void()>* watch = watching;
    watching = nullptr;
    (*watch)();
    watching = watch;
  }
  if (allocationsLeft == 0) {
    allocationsLeft = -1;
    testing_support::failed = true;
    throw std::bad_alloc();
  }
  if (allocationsLeft > 0) --allocationsLeft;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
