/*
 * Checks how one epoch's distribution turns stakes into minted tokens and reward records. The
 * tests build a fresh registry through staking calls, run DistributeRewards against a token that
 * starts with no supply, then compare the returned rewards, the registry's own list, the token's
 * supply and the log lines. The expected numbers follow one rule: new units are a twentieth of the
 * summed validator totals, a validator gets nine tenths of its share of them, and a delegation
 * gets a tenth of its own share, with fractions dropped. A failed mint still leaves a claimable
 * record, so records and supply can differ.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "consensus/pos.h"
#include "tests/consensus/registry_test_util.h"
#include "token/token.h"

namespace {

using consensus::Registry;
using consensus::Reward;
using consensus_test::LogCapture;
using consensus_test::mustStake;
using consensus_test::mustUnstake;
using consensus_test::newToken;
using consensus_test::stakeNodeAndPayEpochOne;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Payout = std::pair<std::string, uint64_t>;

// (address, amount) of each reward, sorted: validators are paid in no fixed
// order.
std::vector<Payout> payouts(const std::vector<Reward>& rewards) {
  std::vector<Payout> out;
  for (const Reward& r : rewards) out.emplace_back(r.Address, r.Amount);
  // Pairs sort by address and then by amount, so two rewards for one address also land in a fixed
  // order. The epoch is dropped here and has to be checked separately.
  std::sort(out.begin(), out.end());
  return out;
}

// Each case runs on its own registry and token. For one delegation the totals sum to 1500 and make
// 75 units: the validator gets 67.5, cut to 67, and D's 500 has a share of 25, a tenth of which is
// 2.5, cut to 2. The 6 units left over are not minted to anyone.
TEST(DistributeRewardsTest, WorkedExamples) {
  struct Case {
    std::string name;
    std::function<void(Registry&)> setup;
    std::vector<Payout> expected;  // sorted
  };
  const std::vector<Case> cases = {
      {"node alone",
       [](Registry& r) { mustStake(r, "node", "", 1000, "validator"); },
       {{"node", 45}}},
      {"one delegation",
       [](Registry& r) {
         mustStake(r, "node", "", 1000, "validator");
         mustStake(r, "D", "node", 500, "delegator");
       },
       {{"D", 2}, {"node", 67}}},
      {"two validators",
       [](Registry& r) {
         mustStake(r, "A", "", 1000, "validator");
         mustStake(r, "B", "", 1000, "validator");
         mustStake(r, "C", "B", 2000, "delegator");
       },
       {{"A", 45}, {"B", 135}, {"C", 10}}},
      {"product before quotient for validators",  // 2000 * 161 / 3220 = 100 exactly
       [](Registry& r) {
         // The sum of 3220 makes 161 units. A's share must come out as exactly 100 to give 90,
         // since a share just under 100 would be cut to 89. B's share is 61, and nine tenths of it
         // is 54.9, cut to 54.
         mustStake(r, "A", "", 2000, "validator");
         mustStake(r, "B", "", 1220, "validator");
       },
       {{"A", 90}, {"B", 54}}},
      {"product before quotient for delegators",  // 200 * 77 / 1540 = 10 exactly
       [](Registry& r) {
         mustStake(r, "V", "", 1000, "validator");
         // D1's share is exactly 10 and pays 1; a share slightly below 10 would pay 0 and D1 would
         // drop out of the expected list.
         mustStake(r, "D1", "V", 200, "delegator");
         mustStake(r, "D2", "V", 340, "delegator");
       },
       {{"D1", 1}, {"D2", 1}, {"V", 69}}},
      {"each delegation entry truncated by itself",
       [](Registry& r) {
         mustStake(r, "V", "", 1000, "validator");
         // Both entries stay separate in V's list. With 60 new units each has a share of 5, a
         // tenth of which is cut to 0, so D gets no record. The next case stakes the same 200 in
         // one entry, whose share of 10 pays 1.
         mustStake(r, "D", "V", 100, "delegator");
         mustStake(r, "D", "V", 100, "delegator");
       },
       {{"V", 54}}},
      {"one delegation of 200 instead",
       [](Registry& r) {
         mustStake(r, "V", "", 1000, "validator");
         mustStake(r, "D", "V", 200, "delegator");
       },
       {{"D", 1}, {"V", 54}}},
      {"validator at total 0 still pays its old delegation",
       [](Registry& r) {
         mustStake(r, "node", "", 1000, "validator");
         mustStake(r, "V", "", 1000, "validator");
         mustStake(r, "D", "V", 5000, "delegator");
         // Lowers V's total by 5000 but leaves the entry in V's delegation list at 5000. After V's
         // own unstake the totals sum to node's 1000, making 50 units, so D's share is 5000 * 50 /
         // 1000 = 250 and pays 25. The divisor is the sum over validators, not V's own total of 0.
         mustUnstake(r, "D", 5000);
         mustUnstake(r, "V", 1000);
       },
       {{"D", 25}, {"node", 45}}},
      {"total of 19 makes no new units",
       [](Registry& r) {
         mustStake(r, "V", "", 1000, "validator");
         mustStake(r, "D", "V", 19, "delegator");
         // V's total falls from 1019 to 19, and a twentieth of 19 is cut to 0. Shares of 0 leave
         // no record, so the result is empty.
         mustUnstake(r, "V", 1000);
       },
       {}},
  };
  LogCapture quiet;  // the trace is checked below, once
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    c.setup(registry);
    auto token = newToken();
    const std::vector<Reward> result = registry.DistributeRewards(1, *token);
    EXPECT_EQ(payouts(result), c.expected);
    uint64_t sum = 0;
    for (const Reward& r : result) {
      EXPECT_EQ(r.Epoch, 1);
      sum += r.Amount;
    }
    // Holds because the mints in these cases succeed and the token started at 0; after a failed
    // mint the records would exceed the supply.
    EXPECT_EQ(token->TotalSupply(), sum);
    EXPECT_EQ(payouts(registry.RewardsSnapshot()), c.expected);
  }
}

TEST(DistributeRewardsTest, LogTraceOfOneDistribution) {
  Registry registry;
  mustStake(registry, "node", "", 1000, "validator");
  mustStake(registry, "D", "node", 500, "delegator");
  auto token = newToken();
  // Capture starts after the staking steps, so the exact list below holds only lines written by
  // the distribution. With a single validator the order is fixed: the validator's share, mint and
  // record come first, then its delegator's.
  LogCapture log;
  (void)registry.DistributeRewards(1, *token);
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("Total Stake: 1500, New Tokens: 75", "Validator node: TotalStake=1500, Reward=67",
                  "Minting 67 tokens to node", "Mint successful: Balances[node]=67, TotalSupply=67",
                  "Event emitted for mint: {Type:Mint From: To:node Amount:67}",
                  "Added reward for validator node: {Address:node Amount:67 Epoch:1}",
                  "Delegator D: Amount=500, Reward=2", "Minting 2 tokens to D",
                  "Mint successful: Balances[D]=2, TotalSupply=69",
                  "Event emitted for mint: {Type:Mint From: To:D Amount:2}",
                  "Added reward for delegator D: {Address:D Amount:2 Epoch:1}",
                  "Epoch Rewards: [{Address:node Amount:67 Epoch:1} {Address:D "
                  "Amount:2 Epoch:1}]",
                  "Global Rewards: [{Address:node Amount:67 Epoch:1} {Address:D "
                  "Amount:2 Epoch:1}]"));
}

TEST(DistributeRewardsTest, NoValidatorsStillWritesTheSummary) {
  Registry registry;
  auto token = newToken();
  LogCapture log;
  EXPECT_TRUE(registry.DistributeRewards(1, *token).empty());
  EXPECT_THAT(log.Messages(), ElementsAre("Total Stake: 0, New Tokens: 0", "Epoch Rewards: []",
                                          "Global Rewards: []"));
}

// Validators exist but every total is 0: each share is 0/0, which counts as
// 0; the share lines are written and nothing is minted or recorded.
TEST(DistributeRewardsTest, AllTotalsZeroPaysNothing) {
  Registry registry;
  mustStake(registry, "V", "", 1000, "validator");
  mustStake(registry, "D", "V", 500, "delegator");
  // The delegation entry keeps its 500 after this, which is why the log below still shows
  // Amount=500 for D.
  mustUnstake(registry, "D", 500);
  mustUnstake(registry, "V", 1000);
  auto token = newToken();
  LogCapture log;
  EXPECT_TRUE(registry.DistributeRewards(1, *token).empty());
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("Total Stake: 0, New Tokens: 0", "Validator V: TotalStake=0, Reward=0",
                  "Delegator D: Amount=500, Reward=0", "Epoch Rewards: []", "Global Rewards: []"));
  EXPECT_EQ(token->TotalSupply(), 0u);
}

// A's total is already the largest 64-bit value, so adding B's 1000 must stop there. A twentieth
// of it is about 922337203685477580; the logged figure ends in 632 because doubles of this size
// are 128 apart. B's share is still 50 and pays 45.
TEST(DistributeRewardsTest, SumOfTotalsSaturates) {
  Registry registry;
  mustStake(registry, "A", "", std::numeric_limits<uint64_t>::max(), "validator");
  mustStake(registry, "B", "", 1000, "validator");
  auto token = newToken();
  LogCapture log;
  const std::vector<Reward> result = registry.DistributeRewards(1, *token);
  // A wrapped sum would be 999 with 49 new units.
  EXPECT_EQ(log.Messages().at(0),
            "Total Stake: 18446744073709551615, New Tokens: 922337203685477632");
  ASSERT_EQ(result.size(), 2u);
  uint64_t sum = 0;
  for (const Reward& r : result) sum += r.Amount;
  EXPECT_THAT(payouts(result), Contains(Payout{"B", 45}));
  EXPECT_EQ(token->TotalSupply(), sum);
}

// The empty address is a valid registry address but no valid token address.
TEST(DistributeRewardsTest, FailedValidatorMintIsRecordedAndSkipsItsDelegators) {
  Registry registry;
  mustStake(registry, "", "", 1000, "validator");
  // D would earn 2 if the validator's mint had worked. The exact log below has no line for D,
  // which shows that the delegators were passed over.
  mustStake(registry, "D", "", 500, "delegator");
  auto token = newToken();
  LogCapture log;
  const std::vector<Reward> result = registry.DistributeRewards(1, *token);
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("Total Stake: 1500, New Tokens: 75", "Validator : TotalStake=1500, Reward=67",
                  "Minting 67 tokens to ", "Mint failed: invalid address",
                  "Mint failed for validator : invalid address",
                  "Appended reward despite mint failure for validator : {Address: Amount:67 "
                  "Epoch:1}",
                  "Epoch Rewards: [{Address: Amount:67 Epoch:1}]",
                  "Global Rewards: [{Address: Amount:67 Epoch:1}]"));
  EXPECT_EQ(payouts(result), (std::vector<Payout>{{"", 67}}));
  EXPECT_EQ(token->TotalSupply(), 0u);

  // The recorded reward is claimable by the empty address.
  base::Result<std::vector<Reward>> claimed = registry.ClaimRewards("");
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(payouts(claimed.value()), (std::vector<Payout>{{"", 67}}));
}

// Unlike a failed validator mint, a failed delegator mint does not stop the rest of the list. The
// totals sum to 2000 and make 100 units: 90 for V and 2 for each delegation.
TEST(DistributeRewardsTest, FailedDelegatorMintIsRecordedAndTheNextIsPaid) {
  Registry registry;
  mustStake(registry, "V", "", 1000, "validator");
  mustStake(registry, "", "V", 500, "delegator");
  mustStake(registry, "D", "V", 500, "delegator");
  auto token = newToken();
  LogCapture log;
  const std::vector<Reward> result = registry.DistributeRewards(1, *token);
  EXPECT_THAT(log.Messages(), Contains("Mint failed for delegator : invalid address"));
  EXPECT_THAT(log.Messages(),
              Contains("Appended reward despite mint failure for delegator : {Address: "
                       "Amount:2 Epoch:1}"));
  EXPECT_THAT(log.Messages(),
              Contains("Added reward for delegator D: {Address:D Amount:2 Epoch:1}"));
  ASSERT_EQ(result.size(), 3u);
  // Positions can be checked without sorting because there is one validator, followed by its
  // delegations in the order they were made.
  EXPECT_EQ(result[1].Address, "");
  EXPECT_EQ(result[2].Address, "D");
  EXPECT_EQ(token->BalanceOf("D"), 2u);
  // The records add up to 94, but the 2 units for the empty address were not minted.
  EXPECT_EQ(token->TotalSupply(), 92u);  // 90 to V, 2 to D
}

TEST(DistributeRewardsTest, RepeatedEpochAppendsAnotherSet) {
  Registry registry;
  auto token = newToken();
  stakeNodeAndPayEpochOne(registry, *token);
  LogCapture log;
  // The helper has already paid epoch 1, and the same number is accepted again. The call returns
  // only its own set, while the global line lists both.
  EXPECT_EQ(registry.DistributeRewards(1, *token).size(), 1u);
  EXPECT_EQ(log.Messages().back(),
            "Global Rewards: [{Address:node Amount:45 Epoch:1} {Address:node Amount:45 Epoch:1}]");
  EXPECT_EQ(token->BalanceOf("node"), 90u);
}

// Addresses in log lines are escaped, so a client cannot forge entries.
TEST(DistributeRewardsTest, AddressesAreEscapedInTheLog) {
  Registry registry;
  mustStake(registry, "a\nb", "", 1000, "validator");
  auto token = newToken();
  LogCapture log;
  (void)registry.DistributeRewards(1, *token);
  EXPECT_THAT(log.Messages(), Contains("Validator a\\nb: TotalStake=1000, Reward=45"));
  EXPECT_THAT(log.Messages(), Contains("Epoch Rewards: [{Address:a\\nb Amount:45 Epoch:1}]"));
  // Covers the mint and list lines too, not just the two messages matched above.
  EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("\n"))));
}

TEST(RewardTextTest, RecordAndList) {
  const Reward a{.Address = "abc", .Amount = 45, .Epoch = 1};
  // An empty address leaves nothing after its label, while a zero amount is still written out and
  // a negative epoch keeps its sign.
  const Reward b{.Address = "", .Amount = 0, .Epoch = -2};
  EXPECT_EQ(consensus::RewardText(a), "{Address:abc Amount:45 Epoch:1}");
  EXPECT_EQ(consensus::RewardListText({}), "[]");
  EXPECT_EQ(consensus::RewardListText({a, b}),
            "[{Address:abc Amount:45 Epoch:1} {Address: Amount:0 Epoch:-2}]");
}

}  // namespace
