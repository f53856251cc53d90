/*
 * Turns each answered request into relaxed counter updates by route: its status, one latency
 * bucket and the latency sum.
 */
#include "api/metrics.h"

#include <algorithm>

namespace api {

void HttpMetrics::CountRequest(size_t route, unsigned status, std::chrono::nanoseconds elapsed) {
  // A route of 16 or more counts in the last slot, 15.
  RouteCounters& r = routes[std::min(route, maxRouteLabels - 1)];
  if (status >= firstCountedStatus && status < firstCountedStatus + countedStatuses) {
    add(r.statuses[status - firstCountedStatus]);
  }
  // A negative duration would wrap to a huge value when cast, so it counts as 0.
  const uint64_t nanos = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
  // Bounds are inclusive: 100'000 ns lands in bucket 1, 100'001 in bucket 2; above 1 s gives index
  // 14, the extra bucket.
  const auto bucket = std::lower_bound(latencyBoundsNanos.begin(), latencyBoundsNanos.end(), nanos);
  add(r.buckets[static_cast<size_t>(bucket - latencyBoundsNanos.begin())]);
  add(r.sumNanos, nanos);
}

uint64_t HttpMetrics::Requests(size_t route, unsigned status) const {
  if (route >= maxRouteLabels || status < firstCountedStatus ||
      status >= firstCountedStatus + countedStatuses) {
    return 0;
  }
  return read(routes[route].statuses[status - firstCountedStatus]);
}

HttpMetrics& ServerMetrics() {
  static HttpMetrics metrics;
  return metrics;
}

}  // namespace api
