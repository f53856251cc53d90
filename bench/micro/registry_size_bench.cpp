// The registry's operations on the request path against registries of
// growing size, without HTTP: the part of a request's cost that grows with
// the number of stored records (cache and TLB misses in the hash sets, their
// rehashes, first touches of new memory). Each size is filled once, as
// bench/tools/filled_node fills it, and kept for every case of that size;
// the stake cases add their records to it.
//
// The sizes are 1,000 and 1,000,000, or the comma-separated list in
// NODE_BENCH_REGISTRY_SIZES (10,000,000 takes about 3 GB and a minute of
// fill).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/tools/registry_fill.h"
#include "consensus/pos.h"

namespace {

consensus::Registry& filled(int64_t size) {
  static std::map<int64_t, std::unique_ptr<consensus::Registry>> registries;
  auto& registry = registries[size];
  if (!registry) {
    registry = std::make_unique<consensus::Registry>();
    const auto validators = static_cast<uint64_t>(size);
    if (!bench::StoreValidators(*registry, validators).ok() ||
        !bench::StoreDelegations(*registry, validators, validators / 10).ok()) {
      registry.reset();
    }
  }
  return *registry;
}

// One unit withdrawn from each stored delegation in turn.
void BM_UnstakeInFilled(benchmark::State& state) {
  consensus::Registry& registry = filled(state.range(0));
  const auto delegations = static_cast<uint64_t>(state.range(0) / 10);
  uint64_t n = 0;
  std::string address;
  for (auto _ : state) {
    bench::Numbered(address, 'd', n++ % delegations);
    benchmark::DoNotOptimize(registry.UnstakeTokens(address, 1));
  }
}

// A delegation from a new address to the stored validators in a stride.
void BM_DelegateInFilled(benchmark::State& state) {
  consensus::Registry& registry = filled(state.range(0));
  const auto validators = static_cast<uint64_t>(state.range(0));
  static uint64_t n = 0;  // addresses stay new across the repeated runs
  std::string address, target;
  for (auto _ : state) {
    bench::Numbered(address, 'x', n);
    bench::Numbered(target, 'v', bench::DelegationTarget(n++, validators));
    benchmark::DoNotOptimize(registry.StakeTokens(address, target, 5, "delegator"));
  }
}

// A new validator.
void BM_StakeInFilled(benchmark::State& state) {
  consensus::Registry& registry = filled(state.range(0));
  static uint64_t n = 0;
  std::string address;
  for (auto _ : state) {
    bench::Numbered(address, 's', n++);
    benchmark::DoNotOptimize(registry.StakeTokens(address, "", 1000, "validator"));
  }
}

std::vector<int64_t> sizes() {
  const char* listed = std::getenv("NODE_BENCH_REGISTRY_SIZES");
  std::string text = listed ? listed : "1000,1000000";
  std::vector<int64_t> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (int64_t n = std::atoll(text.substr(start, end - start).c_str()); n >= 10) out.push_back(n);
    start = end + 1;
  }
  return out;
}

// Registered at start-up, since the sizes come from the environment.
using Case = void (*)(benchmark::State&);
const bool registered = [] {
  const std::pair<const char*, Case> cases[] = {{"BM_UnstakeInFilled", BM_UnstakeInFilled},
                                                {"BM_DelegateInFilled", BM_DelegateInFilled},
                                                {"BM_StakeInFilled", BM_StakeInFilled}};
  for (auto [name, fn] : cases) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, fn);
    for (int64_t n : sizes()) b->Arg(n);
  }
  return true;
}();

}  // namespace
