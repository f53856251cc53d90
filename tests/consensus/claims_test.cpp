/*
 * Checks what claiming rewards returns, what it leaves on record, and which log entries it writes
 * and when. The tests compare reward lists as text, so address, amount, epoch and order are
 * covered at once. One test replaces the log sink with its own, which starts stakes on other
 * threads to find out whether the registry is still locked while the claim logs.
 */
#include <chrono>
#include <future>
#include <memory>
#include <string>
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
using consensus_test::newToken;
using consensus_test::stakeNodeAndPayEpochOne;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string texts(const std::vector<Reward>& rewards) { return consensus::RewardListText(rewards); }

TEST(ClaimRewardsTest, ClaimOnceThenNothingLeft) {
  Registry registry;
  auto token = newToken();
  stakeNodeAndPayEpochOne(registry, *token);

  LogCapture log;
  base::Result<std::vector<Reward>> first = registry.ClaimRewards("node");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(texts(first.value()), "[{Address:node Amount:45 Epoch:1}]");
  EXPECT_THAT(registry.RewardsSnapshot(), IsEmpty());
  EXPECT_THAT(log.Messages(),
              ElementsAre("Claiming rewards for node: [{Address:node Amount:45 Epoch:1}]",
                          "Remaining rewards after claim: []"));

  // Drops the first claim's entries so that the match below sees only the second's.
  log.entries.clear();
  base::Result<std::vector<Reward>> second = registry.ClaimRewards("node");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "no rewards available");
  // A claim that finds nothing still logs the empty list, but no entry about remaining rewards.
  EXPECT_THAT(log.Messages(), ElementsAre("Claiming rewards for node: []"));
  EXPECT_EQ(token->BalanceOf("node"), 45u);  // claiming moves no units
}

TEST(ClaimRewardsTest, AllEpochsOldestFirstOthersKeepTheirOrder) {
  Registry registry;
  mustStake(registry, "V", "", 1000, "validator");
  mustStake(registry, "D", "V", 500, "delegator");
  auto token = newToken();
  (void)registry.DistributeRewards(1, *token);
  (void)registry.DistributeRewards(2, *token);

  // Letter case counts: "v" is another address.
  EXPECT_EQ(registry.ClaimRewards("v").error().message(), "no rewards available");
  // Two epochs paid two addresses, which makes four records; the failed claim for "v" removed
  // none.
  EXPECT_EQ(registry.RewardsSnapshot().size(), 4u);

  LogCapture log;
  base::Result<std::vector<Reward>> claimed = registry.ClaimRewards("V");
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(texts(claimed.value()),
            "[{Address:V Amount:67 Epoch:1} {Address:V Amount:67 Epoch:2}]");
  EXPECT_EQ(texts(registry.RewardsSnapshot()),
            "[{Address:D Amount:2 Epoch:1} {Address:D Amount:2 Epoch:2}]");
  EXPECT_EQ(log.Messages().back(),
            "Remaining rewards after claim: [{Address:D Amount:2 Epoch:1} {Address:D Amount:2 "
            "Epoch:2}]");
}

// The claim's entries are written once the registry is free: while the sink
// holds each of them, a stake on another thread goes through. (Were the
// registry still locked, the wait would time out and the stake complete
// after the claim.)
TEST(ClaimRewardsTest, LogIsWrittenAfterTheRegistryIsLetGo) {
  Registry registry;
  auto token = newToken();
  stakeNodeAndPayEpochOne(registry, *token);

  // The sink below refers to these locals, so it must be replaced before they go out of scope.
  std::vector<std::string> entries;
  std::vector<std::future<base::Error>> stakes;  // outlive the claim
  std::vector<bool> stakedMeanwhile;
  base::SetLogSink([&](std::string_view entry) {
    entries.emplace_back(entry);
    // The destructor of a future from std::async waits for its task. Were the future local to the
    // sink, a registry still locked by the claim would hang the test for good instead of timing
    // out. The index n is read before the vector grows, giving "other0" and then "other1".
    stakes.push_back(std::async(std::launch::async, [&registry, n = stakes.size()] {
      return registry.StakeTokens("other" + std::to_string(n), "", 1000, "validator");
    }));
    stakedMeanwhile.push_back(stakes.back().wait_for(std::chrono::seconds(10)) ==
                              std::future_status::ready);
  });
  const bool claimed = registry.ClaimRewards("node").ok();
  base::SetLogSink({});

  EXPECT_TRUE(claimed);
  EXPECT_EQ(entries.size(), 2u);
  // The claim writes two entries, so this expects two stakes that finished within the wait.
  EXPECT_EQ(stakedMeanwhile, std::vector<bool>(entries.size(), true));
  for (auto& stake : stakes) EXPECT_TRUE(stake.get().ok());
}

TEST(ClaimRewardsTest, AddressIsEscapedInTheLog) {
  Registry registry;
  LogCapture log;
  // The claim fails as nothing is recorded for the address, yet the address is logged first. Its
  // newline must appear as a backslash and an n, keeping the entry on one line.
  EXPECT_FALSE(registry.ClaimRewards("x\ny").ok());
  EXPECT_THAT(log.Messages(), ElementsAre("Claiming rewards for x\\ny: []"));
}

}  // namespace
