// What the registry keeps when memory runs out in the middle of an
// operation: every allocation of each operation is made to fail in turn.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "consensus/pos.h"
#include "tests/consensus/registry_test_util.h"
#include "tests/support/failing_allocation.h"

namespace {

using consensus::Registry;
using consensus_test::mustStake;
using consensus_test::newToken;
using testing_support::FailEachAllocationIn;
using testing_support::FailingAllocation;

// Addresses too long to sit inside a string object, so that storing one
// allocates.
const std::string longValidator = "validator-with-an-address-past-the-short-string-room";
const std::string longDelegator = "delegator-with-an-address-past-the-short-string-room";

// Everything the registry holds, through each of its views: the maps, the
// address index (the page of all validators), the pending index of each
// address (AccountView) and the counts. Two registries that differ in any
// record, index or count give different texts.
std::string stateText(const Registry& registry) {
  std::vector<std::string> lines;
  std::vector<std::string> addresses;
  for (const auto& [address, v] : registry.ValidatorsSnapshot()) {
    std::string line = "validator " + address + " total " + std::to_string(v.TotalStake) +
                       " commission " + std::to_string(v.Commission) + " active " +
                       std::to_string(v.Active) + " last " + std::to_string(v.LastActive) + ":";
    for (const consensus::Stake& d : v.Delegators) {
      line += " " + d.Address + "/" + std::to_string(d.Amount) + "/" + d.Type + "/" + d.Target;
    }
    lines.push_back(line);
    addresses.push_back(address);
  }
  for (const auto& [address, s] : registry.StakesSnapshot()) {
    lines.push_back("stake " + address + " " + std::to_string(s.Amount) + " " + s.Type + " " +
                    s.Target);
    addresses.push_back(address);
  }
  for (const consensus::Reward& r : registry.RewardsSnapshot()) addresses.push_back(r.Address);
  std::sort(lines.begin(), lines.end());
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  text += "rewards " + consensus::RewardListText(registry.RewardsSnapshot()) + "\n";
  text += "index";
  consensus::ValidatorList all =
      registry.ValidatorPage(std::nullopt, std::numeric_limits<size_t>::max());
  for (const consensus::ValidatorSummary& v : all.Validators) text += " " + v.Address;
  text += "\n";
  for (const std::string& address : addresses) {
    consensus::Account account = registry.AccountView(address);
    text += "pending " + address + " " + consensus::RewardListText(account.PendingRewards) + " " +
            std::to_string(account.PendingTotal) + "\n";
  }
  const consensus::RegistryCounts c = registry.Counts();
  text += "counts " + std::to_string(c.Validators) + " " + std::to_string(c.ActiveValidators) +
          " " + std::to_string(c.Stakes) + " " + std::to_string(c.UnclaimedRewards) + " " +
          std::to_string(c.TotalStake) + " failed mints " + std::to_string(c.FailedMints) + "\n";
  return text;
}

// Two validators, one with a delegation, a stake record left by a
// delegation to nobody, and two epochs of rewards.
void fill(Registry& registry) {
  mustStake(registry, "V", "", 1000, "validator");
  mustStake(registry, longValidator, "", 4000, "validator");
  mustStake(registry, "D", "V", 500, "delegator");
  (void)registry.StakeTokens("E", "nobody", 7, "delegator");
  auto token = newToken();
  (void)registry.DistributeRewards(1, *token);
  (void)registry.DistributeRewards(2, *token);
}

// The log goes to a sink that allocates nothing: entries are counted, not
// kept, so that only the registry's own allocations are made to fail.
class OutOfMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view) { ++entries; });
  }
  void TearDown() override { base::SetLogSink({}); }

  size_t entries = 0;
};

TEST_F(OutOfMemoryTest, AnOperationWhoseAllocationFailsChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> operation;
  };
  const std::vector<Case> cases = {
      {"new validator",
       [](Registry& r) { (void)r.StakeTokens(longDelegator, longValidator, 2000, "validator"); }},
      {"validator staking again, dropping its delegators",
       [](Registry& r) { (void)r.StakeTokens("V", longDelegator, 3000, "validator"); }},
      {"new delegation onto a full list",
       [](Registry& r) { (void)r.StakeTokens(longDelegator, "V", 10, "delegator"); }},
      {"delegation replacing a shorter record",
       [](Registry& r) { (void)r.StakeTokens("D", longValidator, 20, longDelegator); }},
      {"delegation to a missing validator",
       [](Registry& r) { (void)r.StakeTokens(longDelegator, "nobody", 30, "delegator"); }},
      {"claim", [](Registry& r) { (void)r.ClaimRewards("V"); }},
  };
  for (const Case& c : cases) {
    const size_t failedRuns = FailEachAllocationIn([&](size_t allowed) {
      Registry registry;
      fill(registry);
      const std::string before = stateText(registry);
      entries = 0;
      FailingAllocation failing(allowed);
      bool threw = false;
      try {
        c.operation(registry);
      } catch (const std::bad_alloc&) {
        threw = true;
        EXPECT_EQ(stateText(registry), before) << c.name << ", allocation " << allowed;
        EXPECT_EQ(entries, 0u) << c.name << ", allocation " << allowed;
      }
      EXPECT_EQ(threw, failing.Failed()) << c.name << ", allocation " << allowed;
      return failing.Failed();
    });
    EXPECT_GT(failedRuns, 0u) << c.name;
  }
}

// A distribution logs and mints as it goes, and those stay, counted; its
// records go in whole or not at all, and every address can claim exactly
// what the records hold for it.
// With mints that work, and with mints that all fail (the supply is full),
// whose shares are recorded and counted as failed mints.
TEST_F(OutOfMemoryTest, ADistributionWhoseAllocationFailsRecordsNothing) {
  for (const uint64_t supply : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(supply);
    const size_t failedRuns = FailEachAllocationIn([&](size_t allowed) {
      Registry registry;
      fill(registry);
      const std::string before = stateText(registry);
      const uint64_t mintedBefore = registry.Counts().RewardsMinted;
      auto token = newToken(supply);
      bool threw = false;
      bool failed = false;
      {
        FailingAllocation failing(allowed);
        try {
          (void)registry.DistributeRewards(3, *token);
        } catch (const std::bad_alloc&) {
          threw = true;
          EXPECT_EQ(stateText(registry), before) << "allocation " << allowed;
          for (const std::string& address :
               {std::string("V"), std::string("D"), std::string("E"), longValidator}) {
            const bool pending = !registry.AccountView(address).PendingRewards.empty();
            EXPECT_EQ(registry.ClaimRewards(address).ok(), pending)
                << address << ", allocation " << allowed;
          }
        }
        failed = failing.Failed();
      }
      EXPECT_EQ(threw, failed) << "allocation " << allowed;
      // Every mint that happened is counted, whatever failed after it.
      EXPECT_EQ(registry.Counts().RewardsMinted - mintedBefore, token->Events().size())
          << "allocation " << allowed;
      return failed;
    });
    EXPECT_GT(failedRuns, 0u);
  }
}

}  // namespace
