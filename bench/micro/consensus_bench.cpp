// The registry operations on the request path: StakeTokens and ClaimRewards,
// the latter on a large Rewards list.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/micro/null_log.h"
#include "consensus/pos.h"
#include "token/token.h"

namespace {

// Addresses "v1", "v2", ...: short enough to stay within a string's own
// buffer, as the load benchmark's are.
std::vector<std::string> addresses(size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 1; i <= count; ++i) out.push_back(fmt::format("v{}", i));
  return out;
}

void BM_StakeNewValidator(benchmark::State& state) {
  consensus::Registry registry;
  uint64_t n = 0;
  std::string address;
  for (auto _ : state) {
    address.clear();
    fmt::format_to(std::back_inserter(address), "v{}", ++n);
    benchmark::DoNotOptimize(registry.StakeTokens(address, "", 1000, "validator"));
  }
}
BENCHMARK(BM_StakeNewValidator);

// A fresh registry grown by 600,000 new validators, timing each stake: the
// counters are the worst sums over 1,000 and 5,000 consecutive stakes, the
// bursts a client sees as latency when the maps grow (about 15 and 70 ms at
// 70,000 stakes a second), beside the mean.
void BM_StakeGrowthBursts(benchmark::State& state) {
  constexpr size_t count = 600000;
  std::vector<double> micros(count);
  std::string address;
  double worst1000 = 0, worst5000 = 0, total = 0;
  for (auto _ : state) {
    // The previous iteration freed a whole registry; glibc keeps those
    // chunks in its fast bins and merges them all at the next large
    // allocation, a stall of hundreds of ms that belongs to that free, not
    // to these stakes (the node never frees its registry). Merge them here.
    malloc_trim(0);
    consensus::Registry registry;
    for (size_t i = 0; i < count; ++i) {
      address.clear();
      fmt::format_to(std::back_inserter(address), "v{}", i);
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(registry.StakeTokens(address, "", 1000, "validator"));
      micros[i] =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
    }
    double sum1000 = 0, sum5000 = 0;
    for (size_t i = 0; i < count; ++i) {
      sum1000 += micros[i] - (i >= 1000 ? micros[i - 1000] : 0);
      sum5000 += micros[i] - (i >= 5000 ? micros[i - 5000] : 0);
      worst1000 = std::max(worst1000, sum1000);
      worst5000 = std::max(worst5000, sum5000);
      total += micros[i];
    }
  }
  state.counters["worst_1000_ms"] = worst1000 / 1000;
  state.counters["worst_5000_ms"] = worst5000 / 1000;
  state.counters["mean_us"] =
      total / (static_cast<double>(count) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StakeGrowthBursts)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_StakeSameValidator(benchmark::State& state) {
  consensus::Registry registry;
  for (auto _ : state) benchmark::DoNotOptimize(registry.StakeTokens("v", "", 1000, "validator"));
}
BENCHMARK(BM_StakeSameValidator);

// Delegations from one address to one validator, whose list of delegations
// then grows by one each time: past 4,194,304 of them (2^22). The counter
// is the slowest single delegation, the time a growing list can hold the
// registry's lock at once.
void BM_DelegateToOneValidator(benchmark::State& state) {
  consensus::Registry registry;
  (void)registry.StakeTokens("v", "", 1000, "validator");
  double slowest = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(registry.StakeTokens("d", "v", 1, "delegator"));
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["slowest_ms"] = slowest * 1000;
}
BENCHMARK(BM_DelegateToOneValidator)->Iterations(4'200'000);

void BM_DelegateToMissingValidator(benchmark::State& state) {
  consensus::Registry registry;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.StakeTokens("d", "missing", 5, "delegator"));
  }
}
BENCHMARK(BM_DelegateToMissingValidator);

// A registry whose Rewards list holds one reward for each of `validators`:
// each staked 1000 as a validator, and one distribution paid them.
std::unique_ptr<consensus::Registry> rewarded(const std::vector<std::string>& validators) {
  auto registry = std::make_unique<consensus::Registry>();
  auto token = token::NewToken("Bench", "BNC", 18, 0);
  for (const std::string& v : validators) {
    if (!registry->StakeTokens(v, "", 1000, "validator").ok()) return nullptr;
  }
  registry->DistributeRewards(1, *token);
  return registry;
}

// A claim by an address that has no reward: one scan of the whole list.
void BM_ClaimMiss(benchmark::State& state) {
  bench::NullLog log;
  auto registry = rewarded(addresses(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(registry->ClaimRewards("nobody"));
}
BENCHMARK(BM_ClaimMiss)->Arg(1)->Arg(1000)->Arg(100000);

// Every rewarded address claims in turn, so the list shrinks from N to 1
// (N/2 on average); each claim logs the rewards that remain. Refilled,
// outside the timing, once empty.
void BM_ClaimDrain(benchmark::State& state) {
  bench::NullLog log;
  const auto validators = addresses(static_cast<size_t>(state.range(0)));
  auto registry = rewarded(validators);
  size_t next = 0;
  for (auto _ : state) {
    if (next == validators.size()) {
      state.PauseTiming();
      registry = rewarded(validators);
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(registry->ClaimRewards(validators[next++]));
  }
}
BENCHMARK(BM_ClaimDrain)->Arg(100)->Arg(10000);

}  // namespace
