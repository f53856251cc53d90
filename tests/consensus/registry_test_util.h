// Helpers shared by the registry tests: the node's token as a fresh value,
// staking steps that must succeed, the node's own paid epoch, and the log
// capture. The capture replaces the process-wide log sink, so use it from one
// test at a time (GoogleTest runs a binary's tests in sequence).
#ifndef NODE_TESTS_CONSENSUS_REGISTRY_TEST_UTIL_H_
#define NODE_TESTS_CONSENSUS_REGISTRY_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/pos.h"
#include "tests/support/log_capture.h"
#include "token/token.h"

namespace consensus_test {

using testing_support::LogCapture;

// A token like the node's own, with nothing minted yet, or starting at
// `supply`.
inline std::unique_ptr<token::Token> newToken(uint64_t supply = 0) {
  return token::NewToken("Quellmire", "QMR", 18, supply);
}

inline void mustStake(consensus::Registry& registry, std::string_view address,
                      std::string_view target, uint64_t amount, std::string_view type) {
  base::Error err = registry.StakeTokens(address, target, amount, type);
  ASSERT_TRUE(err.ok()) << address << ": " << err.message();
}

// One stake, as the four arguments of StakeTokens.
struct StakeStep {
  std::string address;
  std::string target;
  uint64_t amount;
  std::string type;
};

// The stakes in order, each of which must succeed.
inline void mustStakeAll(consensus::Registry& registry, const std::vector<StakeStep>& stakes) {
  for (const StakeStep& s : stakes) mustStake(registry, s.address, s.target, s.amount, s.type);
}

inline void mustUnstake(consensus::Registry& registry, std::string_view address, uint64_t amount) {
  base::Error err = registry.UnstakeTokens(address, amount);
  ASSERT_TRUE(err.ok()) << address << ": " << err.message();
}

// The node alone ten seconds after start: "node" staked 1000 as the only
// validator, and epoch 1 paid it 45 units on `token`, recorded as a reward.
inline void stakeNodeAndPayEpochOne(consensus::Registry& registry, token::Token& token) {
  mustStake(registry, "node", "", 1000, "validator");
  (void)registry.DistributeRewards(1, token);
}

}  // namespace consensus_test

#endif  // NODE_TESTS_CONSENSUS_REGISTRY_TEST_UTIL_H_
