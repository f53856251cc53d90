#include "api/server_load.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#include "base/log.h"

namespace api {

size_t ConnectionLimitFor(uint64_t openFiles) {
  if (openFiles <= reservedDescriptors) return 1;
  return static_cast<size_t>(std::min<uint64_t>(maxConnections, openFiles - reservedDescriptors));
}

size_t ProcessConnectionLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return maxConnections;
  }
  return ConnectionLimitFor(limit.rlim_cur);
}

ServerLoad::ServerLoad(size_t connections, size_t budget)
    : connectionLimit(connections), requestBudget(budget) {}

bool ServerLoad::Admit() {
  // Only the listener adds to the count, so it cannot pass the limit
  // between this check and the addition.
  if (open.load(std::memory_order_relaxed) >= connectionLimit) {
    if (!atLimit) {
      atLimit = true;
      base::Logf("API server reached its limit of {} open connections: closing new ones at once",
                 connectionLimit);
    }
    return false;
  }
  if (atLimit) {
    atLimit = false;
    base::Logf("API server is below its limit of {} open connections again: accepting new ones",
               connectionLimit);
  }
  open.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ServerLoad::AcceptFailed(std::string_view reason) {
  if (acceptFailing) return;
  acceptFailing = true;
  base::Logf("API server accept failed, retrying: {}", reason);
}

void ServerLoad::AcceptSucceeded() {
  if (!acceptFailing) return;
  acceptFailing = false;
  base::Log("API server accepts connections again");
}

bool ServerLoad::ReserveRequestBytes(size_t n) {
  // Added first and taken back on failure: one atomic operation on the
  // usual path. Requests racing at the edge may both be refused, never both
  // let through.
  const size_t total = requestBytes.fetch_add(n, std::memory_order_relaxed) + n;
  if (total > requestBudget) {
    requestBytes.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void ServerLoad::trim() {
  // One thread hands the memory back; another that got here at the same
  // time finds the count taken.
  if (releasedSinceTrim.exchange(0, std::memory_order_relaxed) < trimWhenDrainedBytes) return;
  ::malloc_trim(0);
}

}  // namespace api
