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

// The registry `fill` makes for `size`, made once per size and kept; each
// fill (a lambda, a type of its own) keeps its own.
template <class Fill>
consensus::Registry& kept(int64_t size, Fill fill) {
  static std::map<int64_t, std::unique_ptr<consensus::Registry>> registries;
  auto& registry = registries[size];
  if (!registry) {
    registry = std::make_unique<consensus::Registry>();
    if (!fill(*registry, static_cast<uint64_t>(size))) registry.reset();
  }
  return *registry;
}

consensus::Registry& filled(int64_t size) {
  return kept(size, [](consensus::Registry& registry, uint64_t validators) {
    return bench::StoreValidators(registry, validators).ok() &&
           bench::StoreDelegations(registry, validators, validators / 10).ok();
  });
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

// The account view of the stored validators in a stride, as the load bench's
// account reads walk them: its stake, its validator record, its rewards.
void BM_AccountInFilled(benchmark::State& state) {
  consensus::Registry& registry = filled(state.range(0));
  const auto validators = static_cast<uint64_t>(state.range(0));
  uint64_t n = 0;
  std::string address;
  for (auto _ : state) {
    bench::Numbered(address, 'v', bench::DelegationTarget(n++, validators));
    benchmark::DoNotOptimize(registry.AccountView(address));
  }
}

// Appends 16 hexadecimal digits that look random for each of `words`, the
// n-th of a fixed sequence.
std::string_view hexDigits(std::string& out, uint64_t n, int words) {
  static constexpr char digits[] = "0123456789abcdef";
  uint64_t x = n;
  for (int word = 0; word < words; ++word) {
    // splitmix64: each step's output looks random, and n -> output is 1:1.
    x += 0x9e3779b97f4a7c15;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    for (int i = 0; i < 16; ++i, z >>= 4) out.push_back(digits[z & 15]);
  }
  return out;
}

// "0x" and 40 of those digits: addresses as clients send them, longer than
// a string's own buffer and landing all over the address order, where the
// numbered ones above stay in the buffer and land beside one another.
std::string_view hexAddress(std::string& out, uint64_t n) {
  out.assign("0x");
  hexDigits(out, n, 3);
  out.resize(42);
  return out;
}

// A public-key text as the node's own address is one: the hex of a P-256
// key's encoding, whose first 27 bytes (54 digits) are the same for every
// key, then the point's 64 bytes.
std::string_view keyAddress(std::string& out, uint64_t n) {
  out.assign("3059301306072a8648ce3d020106082a8648ce3d03010703420004");
  return hexDigits(out, n, 8);
}

template <std::string_view (*Address)(std::string&, uint64_t)>
consensus::Registry& filledWith(int64_t size) {
  return kept(size, [](consensus::Registry& registry, uint64_t validators) {
    std::string address;
    for (uint64_t i = 0; i < validators; ++i) {
      if (!registry.StakeTokens(Address(address, i), "", 1000, "validator").ok()) return false;
    }
    return true;
  });
}

// A new validator into validators whose addresses are made alike:
// client-like ones ("0x" and 40 hex digits) or public-key texts.
template <std::string_view (*Address)(std::string&, uint64_t)>
void BM_StakeInFilledWith(benchmark::State& state) {
  consensus::Registry& registry = filledWith<Address>(state.range(0));
  static uint64_t n = uint64_t{1} << 40;  // past every stored address
  std::string address;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.StakeTokens(Address(address, n++), "", 1000, "validator"));
  }
}

// A page of validators from a point in the middle of the order, as a
// client walking the list asks for it.
template <std::string_view (*Address)(std::string&, uint64_t)>
void BM_PageInFilledWith(benchmark::State& state) {
  consensus::Registry& registry = filledWith<Address>(state.range(0));
  uint64_t n = 0;
  std::string after;
  for (auto _ : state) {
    Address(after, (n++ * 7919) % static_cast<uint64_t>(state.range(0)));
    benchmark::DoNotOptimize(registry.ValidatorPage(after, 10));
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
  const std::pair<const char*, Case> cases[] = {
      {"BM_UnstakeInFilled", BM_UnstakeInFilled},
      {"BM_DelegateInFilled", BM_DelegateInFilled},
      {"BM_StakeInFilled", BM_StakeInFilled},
      {"BM_AccountInFilled", BM_AccountInFilled},
      {"BM_StakeInFilledHex", BM_StakeInFilledWith<hexAddress>},
      {"BM_StakeInFilledKey", BM_StakeInFilledWith<keyAddress>},
      {"BM_PageInFilledHex", BM_PageInFilledWith<hexAddress>},
      {"BM_PageInFilledKey", BM_PageInFilledWith<keyAddress>}};
  for (auto [name, fn] : cases) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, fn);
    for (int64_t n : sizes()) b->Arg(n);
  }
  return true;
}();

}  // namespace
