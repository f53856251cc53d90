#include "api/server_load.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#include "base/log.h"

namespace api {

size_t ConnectionLimitFor(uint64_t openFiles, size_t loops) {
  const uint64_t reserved = reservedDescriptors + descriptorsPerLoop * loops;
  if (openFiles <= reserved) return 1;
  return static_cast<size_t>(std::min<uint64_t>(maxConnections, openFiles - reserved));
}

size_t ProcessConnectionLimit(size_t loops) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return maxConnections;
  }
  return ConnectionLimitFor(limit.rlim_cur, loops);
}

ServerLoad::ServerLoad(size_t connections, size_t budget, size_t answers)
    : connectionLimit(connections), requestBudget(budget), answerBudget(answers) {}

bool ServerLoad::Admit() {
  // Loops accept at the same time: the count only grows by a
  // compare-and-swap below the limit, so it cannot pass it.
  size_t count = open.load(std::memory_order_relaxed);
  do {
    if (count >= connectionLimit) {
      if (!atLimit.exchange(true, std::memory_order_relaxed)) {
        base::Logf("API server reached its limit of {} open connections: closing new ones at once",
                   connectionLimit);
      }
      return false;
    }
  } while (!open.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
  if (atLimit.load(std::memory_order_relaxed) &&
      atLimit.exchange(false, std::memory_order_relaxed)) {
    base::Logf("API server is below its limit of {} open connections again: accepting new ones",
               connectionLimit);
  }
  return true;
}

void ServerLoad::AcceptFailed(std::string_view reason) {
  if (acceptFailing.exchange(true, std::memory_order_relaxed)) return;
  base::Logf("API server accept failed, retrying: {}", reason);
}

void ServerLoad::AcceptSucceeded() {
  if (!acceptFailing.load(std::memory_order_relaxed) ||
      !acceptFailing.exchange(false, std::memory_order_relaxed)) {
    return;
  }
  base::Log("API server accepts connections again");
}

namespace {

// Adds `n` to `count` unless that passes `budget`. Added first and taken
// back on failure: one atomic operation on the usual path. Reservations
// racing at the edge may both be refused, never both let through.
bool reserveWithin(std::atomic<size_t>& count, size_t budget, size_t n) {
  const size_t total = count.fetch_add(n, std::memory_order_relaxed) + n;
  if (total > budget) {
    count.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace

bool ServerLoad::ReserveRequestBytes(size_t n) {
  return reserveWithin(requestBytes, requestBudget, n);
}

bool ServerLoad::ReserveAnswerBytes(size_t n, bool evenOver) {
  if (evenOver) {
    answerBytes.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  return reserveWithin(answerBytes, answerBudget, n);
}

void ServerLoad::trim() {
  // One thread hands the memory back; another that got here at the same
  // time finds the count taken.
  if (releasedSinceTrim.exchange(0, std::memory_order_relaxed) < trimWhenDrainedBytes) return;
  ::malloc_trim(0);
}

}  // namespace api
