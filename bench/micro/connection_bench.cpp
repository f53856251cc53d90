// One request's whole way through the HTTP layer without a socket: bytes in,
// parse, route, answer serialized, answer consumed, as a keep-alive session
// does it.
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "api/connection.h"
#include "api/router.h"
#include "bench/micro/null_log.h"
#include "consensus/pos.h"
#include "token/token.h"

namespace {

// What wrk sends: request line, Host, Content-Length, body.
std::string wireRequest(std::string_view method, std::string_view target, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n", method, target);
  // Without a body no Content-Length is sent and the blank line ends the request; a body of 5
  // bytes adds "Content-Length: 5" before it.
  if (!body.empty()) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

// Feeds one request and drains its answer; false if no full answer came.
bool roundTrip(api::Connection& connection, std::string_view request) {
  // Feed returns how many bytes it took; a short count is a failure here, since the rest is not
  // fed again.
  if (connection.Feed(request) != request.size()) return false;
  std::string_view out = connection.Output();
  if (out.empty()) return false;
  benchmark::DoNotOptimize(out.data());
  // Taking the whole answer leaves nothing behind, so the next round's emptiness check sees only
  // its own answer.
  connection.Consume(out.size());
  return true;
}

void BM_ConnectionFixed(benchmark::State& state, std::string_view method, std::string_view target,
                        std::string_view body) {
  bench::NullLog log;
  consensus::Registry registry;
  auto token = token::NewToken("Quellmire", "QMR", 18, 0);
  api::NodeState node(registry, *token);
  // The handler holds node by reference; node is declared first and so is destroyed after the
  // connection.
  api::Connection connection([&node](const api::Request& r) { return api::Route(r, node); });
  // Built once before the loop, so the timing covers the round trip and not the formatting.
  const std::string request = wireRequest(method, target, body);
  for (auto _ : state) {
    if (!roundTrip(connection, request)) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("no answer");
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_ConnectionFixed, preflight, "OPTIONS", "/stake", "");
BENCHMARK_CAPTURE(BM_ConnectionFixed, not_found_404, "GET", "/missing", "");
BENCHMARK_CAPTURE(BM_ConnectionFixed, delegate_to_missing_400, "POST", "/stake",
                  R"({"address":"d","target":"missing","amount":5,"stakeType":"delegator"})");
BENCHMARK_CAPTURE(BM_ConnectionFixed, claim_without_rewards_400, "GET",
                  "/claim-rewards?address=nobody", "");

void BM_ConnectionNewValidator(benchmark::State& state) {
  consensus::Registry registry;
  auto token = token::NewToken("Quellmire", "QMR", 18, 0);
  api::NodeState node(registry, *token);
  api::Connection connection([&node](const api::Request& r) { return api::Route(r, node); });
  // Counts on through the run, so each request names an address not used before on this registry:
  // v1, then v2.
  uint64_t n = 0;
  std::string body;
  for (auto _ : state) {
    body.clear();
    fmt::format_to(std::back_inserter(body),
                   R"({{"address":"v{}","target":"","amount":1000,"stakeType":"validator"}})", ++n);
    // The request text differs each time, so building it falls inside the timed loop here.
    if (!roundTrip(connection, wireRequest("POST", "/stake", body))) {
      state.SkipWithError("no answer");
      break;
    }
  }
}
BENCHMARK(BM_ConnectionNewValidator);

}  // namespace
