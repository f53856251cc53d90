// The API's pure layer: the body reader, the router on each kind of target,
// and the claim endpoint's query rule.
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "api/body.h"
#include "api/query.h"
#include "api/router.h"
#include "bench/micro/null_log.h"
#include "bench/tools/registry_fill.h"
#include "consensus/pos.h"
#include "token/token.h"

namespace {

constexpr std::string_view stakeBody =
    R"({"address":"bench-0000001","target":"","amount":1000,"stakeType":"validator"})";

void BM_DecodeStakeBody(benchmark::State& state, std::string_view body) {
  for (auto _ : state) {
    auto decoded = api::DecodeStakeBody(body);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK_CAPTURE(BM_DecodeStakeBody, typical, stakeBody);
BENCHMARK_CAPTURE(BM_DecodeStakeBody, folded_keys_and_escapes,
                  R"({"ADDRESS":"a\u00e9\n\"b","Target":"v","AMOUNT":5,"\u017ftaketype":"d"})");
// An address as long as the node's own (182 hex characters).
BENCHMARK_CAPTURE(BM_DecodeStakeBody, long_address,
                  R"({"address":")" + std::string(182, 'a') +
                      R"(","target":"","amount":1000,"stakeType":"validator"})");
BENCHMARK_CAPTURE(BM_DecodeStakeBody, unknown_nested_key,
                  R"({"address":"A","extra":{"a":[1,2,{"b":null}]},"amount":7})");
BENCHMARK_CAPTURE(BM_DecodeStakeBody, invalid, R"({"amount":"5"})");

api::Request makeRequest(std::string_view method, std::string_view target, std::string body = "") {
  return api::Request{std::string(method), std::string(target), 11, std::move(body)};
}

// One fixed request, answered again and again by the same registry.
void BM_RouteFixed(benchmark::State& state, std::string_view method, std::string_view target,
                   std::string_view body) {
  bench::NullLog log;
  consensus::Registry registry;
  auto token = token::NewToken("Quellmire", "QMR", 18, 0);
  api::NodeState node(registry, *token);
  const api::Request request = makeRequest(method, target, std::string(body));
  for (auto _ : state) {
    api::Response response = api::Route(request, node);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK_CAPTURE(BM_RouteFixed, preflight, "OPTIONS", "/stake", "");
BENCHMARK_CAPTURE(BM_RouteFixed, not_found_404, "GET", "/missing", "");
BENCHMARK_CAPTURE(BM_RouteFixed, wrong_method_405, "GET", "/stake", "");
BENCHMARK_CAPTURE(BM_RouteFixed, redirect_301, "DELETE", "//stake/./x?address=a", "");
BENCHMARK_CAPTURE(BM_RouteFixed, escaped_path, "OPTIONS", "/st%61ke", "");
BENCHMARK_CAPTURE(BM_RouteFixed, delegate_to_missing_400, "POST", "/stake",
                  R"({"address":"d","target":"missing","amount":5,"stakeType":"delegator"})");
BENCHMARK_CAPTURE(BM_RouteFixed, claim_without_rewards_400, "GET", "/claim-rewards?address=nobody",
                  "");
BENCHMARK_CAPTURE(BM_RouteFixed, claim_without_address_400, "GET", "/claim-rewards", "");
BENCHMARK_CAPTURE(BM_RouteFixed, bad_body_400, "POST", "/stake", R"({"amount":-1})");

// A new validator per request, as the load benchmark's stake scenario does:
// the registry grows by one validator and one stake each iteration.
void BM_RouteNewValidator(benchmark::State& state) {
  consensus::Registry registry;
  auto token = token::NewToken("Quellmire", "QMR", 18, 0);
  api::NodeState node(registry, *token);
  api::Request request = makeRequest("POST", "/stake");
  uint64_t n = 0;
  for (auto _ : state) {
    request.body.clear();
    fmt::format_to(std::back_inserter(request.body),
                   R"({{"address":"v{}","target":"","amount":1000,"stakeType":"validator"}})", ++n);
    api::Response response = api::Route(request, node);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_RouteNewValidator);

// The read routes on a registry of 100,000 validators (and 10,000
// delegations) headed by an address as long as the node's own, as the load
// benchmark's read scenarios ask them: the first page of validators, and
// the account of the validator with a delegation.
void BM_RouteRead(benchmark::State& state, std::string_view target) {
  static consensus::Registry& registry = []() -> consensus::Registry& {
    static consensus::Registry filled;
    (void)filled.StakeTokens(std::string(182, '3'), "", 1000, "validator");
    (void)bench::StoreValidators(filled, 100'000);
    (void)bench::StoreDelegations(filled, 100'000, 10'000);
    return filled;
  }();
  auto token = token::NewToken("Quellmire", "QMR", 18, 0);
  api::NodeState node(registry, *token);
  const api::Request request = makeRequest("GET", target);
  for (auto _ : state) {
    api::Response response = api::Route(request, node);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK_CAPTURE(BM_RouteRead, validator_page, "/validators");
BENCHMARK_CAPTURE(BM_RouteRead, account, "/account?address=v0");

void BM_FirstQueryValue(benchmark::State& state, std::string_view query) {
  for (auto _ : state) {
    auto value = api::FirstQueryValue(query, "address");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK_CAPTURE(BM_FirstQueryValue, plain, "address=bench-0000001");
BENCHMARK_CAPTURE(BM_FirstQueryValue, encoded, "address=a%20b+c%2Fd%E2%82%AC");
BENCHMARK_CAPTURE(BM_FirstQueryValue, last_of_many, "a=1&b=2;x&c=%zz&d=4&e=5&address=A");
BENCHMARK_CAPTURE(BM_FirstQueryValue, missing, "a=1&b=2&c=3");

}  // namespace
