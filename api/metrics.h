// api::HttpMetrics: the API server's own counters (requests by route and
// status, latency per route, connections, refusals), and the one set the
// server counts into.
//
// Thread-safe and cheap: every counter is a relaxed atomic, so counting
// takes no lock and allocates nothing; a reader sees each counter's value at
// some moment of the read, not all of them at one instant.
#ifndef NODE_API_METRICS_H_
#define NODE_API_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace api {

// Routes counted apart, "other" (every request no route took) included.
inline constexpr size_t maxRouteLabels = 16;
// Status codes counted: 100 to 599.
inline constexpr unsigned firstCountedStatus = 100;
inline constexpr unsigned countedStatuses = 500;

// The latency histogram's upper bounds in nanoseconds, from 50 µs to 1 s,
// and the same bounds as the exposition writes them (seconds).
inline constexpr std::array<uint64_t, 14> latencyBoundsNanos = {
    50'000,     100'000,    250'000,    500'000,     1'000'000,   2'500'000,   5'000'000,
    10'000'000, 25'000'000, 50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000};
inline constexpr std::array<std::string_view, 14> latencyBoundTexts = {
    "0.00005", "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005",
    "0.01",    "0.025",  "0.05",    "0.1",    "0.25",  "0.5",    "1"};

// Why the server refused a request or dropped a connection without an answer
// of the router.
enum class Refusal : uint8_t {
  headerTooLarge,  // 431
  bodyTooLarge,    // 413
  malformed,       // 400 from the server itself (parse failure, bad framing)
  requestTooSlow,  // the request did not arrive in time
  answerUnread,    // the client did not read its answer in time
  serverBusy,      // 503: the request or answer budget was full
};
inline constexpr size_t refusalKinds = 6;
// The label value of each Refusal, in the enum's order.
inline constexpr std::array<std::string_view, refusalKinds> refusalLabels = {
    "header_too_large", "body_too_large", "malformed",
    "request_timeout",  "write_timeout",  "server_busy"};

class HttpMetrics {
 public:
  HttpMetrics() = default;
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  // One answered request of route `route` (< maxRouteLabels) with `status`,
  // which took `elapsed` from the complete request to its answer.
  void CountRequest(size_t route, unsigned status, std::chrono::nanoseconds elapsed);
  void CountRefusal(Refusal why) { add(refused[static_cast<size_t>(why)]); }
  void ConnectionOpened() {
    add(accepted);
    add(open);
  }
  void ConnectionClosed() { open.fetch_sub(1, std::memory_order_relaxed); }
  // A connection, idle or with a stalled request, was closed to make room
  // for a new one at the connection limit.
  void ConnectionEvicted() { add(evicted); }

  uint64_t Requests(size_t route, unsigned status) const;
  // Requests of `route` whose latency fell in bucket `i` (not cumulative);
  // i == latencyBoundsNanos.size() is the bucket above the last bound.
  uint64_t LatencyBucket(size_t route, size_t i) const { return read(routes[route].buckets[i]); }
  uint64_t LatencySumNanos(size_t route) const { return read(routes[route].sumNanos); }
  uint64_t Refused(Refusal why) const { return read(refused[static_cast<size_t>(why)]); }
  uint64_t ConnectionsAccepted() const { return read(accepted); }
  uint64_t ConnectionsOpen() const { return read(open); }
  uint64_t ConnectionsEvicted() const { return read(evicted); }

 private:
  using Counter = std::atomic<uint64_t>;
  static void add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  static uint64_t read(const Counter& c) { return c.load(std::memory_order_relaxed); }

  struct RouteCounters {
    std::array<Counter, latencyBoundsNanos.size() + 1> buckets{};
    Counter sumNanos{0};
    std::array<Counter, countedStatuses> statuses{};
  };
  std::array<RouteCounters, maxRouteLabels> routes{};
  std::array<Counter, refusalKinds> refused{};
  Counter accepted{0};
  Counter open{0};
  Counter evicted{0};
};

// The counters of this process's API server, which the router, the
// connections and the sessions count into and GET /metrics reads.
HttpMetrics& ServerMetrics();

}  // namespace api

#endif  // NODE_API_METRICS_H_
