// bench::FillRegistry: the registry contents of the registry-size
// benchmarks, shared by bench/tools/filled_node and the micro-benchmarks so
// that both measure the same records. Validators "v0" .. "v<N-1>" with an own
// stake of 1000 each; delegations "d0" .. "d<D-1>" of 10^9 units each,
// delegation j to validator v<(j * delegationStride) % N>, so each has a
// validator of its own while D <= N, and withdrawals of small amounts from
// them keep succeeding for a long time. bench/wrk/common.lua walks the same
// addresses.
//
// Not thread-safe itself; the Registry's own lock guards each stake.
#ifndef NODE_BENCH_TOOLS_REGISTRY_FILL_H_
#define NODE_BENCH_TOOLS_REGISTRY_FILL_H_

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "consensus/pos.h"

namespace bench {

// Spreads the delegations over the validators; prime, so that j -> j * stride
// mod N is one-to-one for every N that it does not divide.
inline constexpr uint64_t delegationStride = 7919;
inline constexpr uint64_t validatorStake = 1000;
inline constexpr uint64_t delegationStake = 1000000000;

// "<prefix><n>" into `out`, reusing its buffer.
inline std::string_view Numbered(std::string& out, char prefix, uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 characters hold any 64-bit number
  out.assign(1, prefix);
  out.append(digits, end);
  return out;
}

// The validator delegation j goes to.
inline uint64_t DelegationTarget(uint64_t j, uint64_t validators) {
  return (j * delegationStride) % validators;
}

// Stores validators v0 .. v<validators-1>. Stops at the first failure and
// returns it: the contents would not be the expected ones.
[[nodiscard]] inline base::Error StoreValidators(consensus::Registry& registry,
                                                 uint64_t validators) {
  std::string address;
  for (uint64_t i = 0; i < validators; ++i) {
    base::Error err =
        registry.StakeTokens(Numbered(address, 'v', i), "", validatorStake, "validator");
    if (!err.ok()) return err;
  }
  return {};
}

// Stores delegations d0 .. d<delegations-1> to the `validators` stored by
// StoreValidators (at least one); stops at the first failure.
[[nodiscard]] inline base::Error StoreDelegations(consensus::Registry& registry,
                                                  uint64_t validators, uint64_t delegations) {
  std::string address, target;
  for (uint64_t j = 0; j < delegations; ++j) {
    base::Error err = registry.StakeTokens(Numbered(address, 'd', j),
                                           Numbered(target, 'v', DelegationTarget(j, validators)),
                                           delegationStake, "delegator");
    if (!err.ok()) return err;
  }
  return {};
}

}  // namespace bench

#endif  // NODE_BENCH_TOOLS_REGISTRY_FILL_H_
