/*
 * Runs eight workers against one registry while the main thread pays out rewards, then checks
 * totals that must hold whatever the interleaving. A worker unstakes and claims only for addresses
 * of its own and shares just the validators it delegates to, so its stakes and unstakes must
 * succeed without coordination. Rewards paid and rewards claimed are tallied separately, and the
 * two tallies must agree once leftovers are collected.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "consensus/pos.h"
#include "tests/consensus/registry_test_util.h"
#include "token/token.h"

namespace {

using consensus::Registry;
using consensus::Reward;

constexpr int threadCount = 8;
constexpr int opsPerThread = 300;
constexpr int64_t epochs = 3;

using RewardKey = std::tuple<std::string, int64_t, uint64_t>;

std::string validatorName(int i) { return "v" + std::to_string(i); }

// Counts equal rewards instead of storing them as a set, so one handed out twice gives 2 against 1
// and the maps differ.
void count(std::map<RewardKey, int>& counts, const std::vector<Reward>& rewards) {
  for (const Reward& r : rewards) ++counts[{r.Address, r.Epoch, r.Amount}];
}

// Worker threads stake, unstake and claim while distributions run. Every
// recorded reward must be handed out exactly once, and each validator's
// total must still equal its own stake plus the delegations on record.
TEST(RegistryConcurrencyTest, OperationsStayWholeUnderContention) {
  // Discards the log entries, which thousands of operations would otherwise pour into the test
  // output.
  base::SetLogSink([](std::string_view) {});
  Registry registry;
  auto token = consensus_test::newToken();
  // All validators exist before the first worker starts, so whichever one a delegation picks is
  // there.
  for (int i = 0; i < threadCount; ++i) {
    ASSERT_TRUE(registry.StakeTokens(validatorName(i), "", 1000, "validator").ok());
  }

  std::atomic<int> opsDone{0};
  // Each worker writes only to its own slot, and the outer vectors never grow while workers run,
  // so no lock is needed. The main thread reads the slots after the joins.
  std::vector<std::vector<Reward>> claimedBy(threadCount);
  std::vector<std::vector<std::string>> addressesOf(threadCount);
  std::vector<std::thread> workers;
  for (int t = 0; t < threadCount; ++t) {
    // t is captured by value because the loop goes on changing it.
    workers.emplace_back([&, t] {
      // Seeding with the thread number gives the same choices in each run; only the interleaving
      // varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      struct Open {
        std::string address;
        uint64_t amount;
      };
      std::vector<Open> open;  // this thread's delegations still staked
      std::vector<std::string>& mine = addressesOf[static_cast<size_t>(t)];
      mine.push_back(validatorName(t));
      for (int op = 0; op < opsPerThread; ++op, ++opsDone) {
        switch (rng() % 4) {
          case 0: {
            // Thread and operation number make the address unique: "t2d17" is staked once, by
            // thread 2 in operation 17.
            std::string address = "t" + std::to_string(t) + "d" + std::to_string(op);
            uint64_t amount = 1 + rng() % 1000;
            EXPECT_TRUE(registry
                            .StakeTokens(address,
                                         validatorName(static_cast<int>(rng() % threadCount)),
                                         amount, "delegator")
                            .ok());
            mine.push_back(address);
            open.push_back({address, amount});
            break;
          }
          case 1:
            if (!open.empty()) {
              Open& o = open[rng() % open.size()];
              // Lies between 1 and what is left, so it never exceeds the stake. The remainder
              // cannot be zero here, since used-up entries are removed below.
              uint64_t amount = 1 + rng() % o.amount;
              EXPECT_TRUE(registry.UnstakeTokens(o.address, amount).ok());
              o.amount -= amount;
              if (o.amount == 0) {
                // Moving the last entry into the gap avoids shifting the rest; their order does
                // not matter. o refers to a slot in the vector and must not be used after the pop.
                std::swap(o, open.back());
                open.pop_back();
              }
            }
            break;
          case 2: {
            base::Result<std::vector<Reward>> got =
                registry.ClaimRewards(mine[rng() % mine.size()]);
            // An address may have nothing to claim at this moment, so an error is a normal outcome
            // and not a failure.
            if (got.ok()) {
              auto& into = claimedBy[static_cast<size_t>(t)];
              into.insert(into.end(), got.value().begin(), got.value().end());
            }
            break;
          }
          default:  // at most ~opsPerThread/4 units leave the own stake of 1000
            EXPECT_TRUE(registry.UnstakeTokens(validatorName(t), 1).ok());
        }
      }
    });
  }

  std::map<RewardKey, int> recorded;
  uint64_t recordedSum = 0;
  // Epochs fall due at 600, 1200 and 1800 of the 2400 operations, for example 1 * 8 * 300 / 4 =
  // 600, so work is still going on around the payments.
  for (int64_t epoch = 1; epoch <= epochs; ++epoch) {
    // Spread the distributions over the workers' run.
    const auto due = static_cast<int>(epoch * threadCount * opsPerThread / (epochs + 1));
    while (opsDone.load() < due) std::this_thread::yield();
    std::vector<Reward> paid = registry.DistributeRewards(epoch, *token);
    count(recorded, paid);
    for (const Reward& r : paid) recordedSum += r.Amount;
  }
  for (std::thread& w : workers) w.join();

  std::map<RewardKey, int> claimed;
  for (const auto& rewards : claimedBy) count(claimed, rewards);
  // With the workers finished, claim what they left behind; after this the claimed tally should be
  // complete.
  for (const auto& addresses : addressesOf) {
    for (const std::string& address : addresses) {
      base::Result<std::vector<Reward>> rest = registry.ClaimRewards(address);
      if (rest.ok()) count(claimed, rest.value());
    }
  }
  base::SetLogSink({});

  // Without this, two empty tallies would agree and the test would prove nothing.
  EXPECT_FALSE(recorded.empty());
  EXPECT_EQ(claimed, recorded);
  EXPECT_TRUE(registry.RewardsSnapshot().empty());
  EXPECT_EQ(token->TotalSupply(), recordedSum);  // every mint went to a valid address

  const auto stakes = registry.StakesSnapshot();
  for (const auto& [address, validator] : registry.ValidatorsSnapshot()) {
    // A validator without a stake of its own on record counts as 0 and may still have delegations.
    uint64_t expected = stakes.count(address) != 0 ? stakes.at(address).Amount : 0;
    for (const auto& [staker, stake] : stakes) {
      if (stake.Type == "delegator" && stake.Target == address) expected += stake.Amount;
    }
    EXPECT_EQ(validator.TotalStake, expected) << address;
  }
}

}  // namespace
