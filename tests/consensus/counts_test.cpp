// Registry::Counts is kept up to date by each operation; these tests
// compare it with what a scan of the collections finds.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "consensus/pos.h"
#include "tests/consensus/registry_test_util.h"

namespace {

using consensus::Registry;
using consensus::RegistryCounts;
using consensus_test::LogCapture;
using consensus_test::newToken;

// Serves both as the ceiling of the reported total and as the largest possible stake.
constexpr uint64_t countLimit = std::numeric_limits<uint64_t>::max();

// The counts as a full scan of the registry's snapshots finds them.
RegistryCounts scannedCounts(const Registry& registry, int64_t lastEpoch) {
  RegistryCounts counts;
  // Summed in 128 bits so that several totals near 2^64 cannot wrap; the ceiling is applied once,
  // at the end. __extension__ keeps pedantic builds from warning about the non-standard type.
  __extension__ unsigned __int128 sum = 0;
  for (const auto& [address, validator] : registry.ValidatorsSnapshot()) {
    ++counts.Validators;
    if (validator.Active) ++counts.ActiveValidators;
    sum += validator.TotalStake;
  }
  counts.TotalStake = sum > countLimit ? countLimit : static_cast<uint64_t>(sum);
  counts.Stakes = registry.StakesSnapshot().size();
  counts.UnclaimedRewards = registry.RewardsSnapshot().size();
  // Passed in by the caller, which knows the epoch it last paid; 0 stands for no distribution yet.
  counts.LastEpoch = lastEpoch;
  return counts;
}

// Compares field by field, so a failure shows which count drifted and after which step.
void expectCounts(const Registry& registry, int64_t lastEpoch, const std::string& step) {
  RegistryCounts want = scannedCounts(registry, lastEpoch);
  RegistryCounts got = registry.Counts();
  EXPECT_EQ(got.Validators, want.Validators) << step;
  EXPECT_EQ(got.ActiveValidators, want.ActiveValidators) << step;
  EXPECT_EQ(got.Stakes, want.Stakes) << step;
  EXPECT_EQ(got.UnclaimedRewards, want.UnclaimedRewards) << step;
  EXPECT_EQ(got.TotalStake, want.TotalStake) << step;
  EXPECT_EQ(got.LastEpoch, want.LastEpoch) << step;
}

// Every kind of change, the failing ones included, each followed by a
// comparison with a scan.
TEST(CountsTest, FollowEveryOperation) {
  LogCapture log;
  Registry registry;
  auto token = newToken();
  struct Step {
    std::string what;
    std::function<void()> apply;
  };
  // The steps build on each other, so their order matters. D stakes 700 and withdraws 200, which
  // leaves exactly the 500 taken out at the end; W withdraws its whole 1000 before it stakes
  // again. Results are ignored because some steps are meant to fail, and the counts must match a
  // scan after those as well.
  const Step steps[] = {
      {"validator V", [&] { (void)registry.StakeTokens("V", "", 5000, "validator"); }},
      {"validator W", [&] { (void)registry.StakeTokens("W", "", 1000, "validator"); }},
      {"delegation D to V", [&] { (void)registry.StakeTokens("D", "V", 700, "delegator"); }},
      {"delegation to a missing validator",
       [&] { (void)registry.StakeTokens("E", "X", 10, "delegator"); }},
      {"delegation that would overflow",
       [&] { (void)registry.StakeTokens("F", "V", countLimit, "delegator"); }},
      {"validator below the minimum",
       [&] { (void)registry.StakeTokens("Y", "", 999, "validator"); }},
      {"part of D withdrawn", [&] { (void)registry.UnstakeTokens("D", 200); }},
      {"W withdraws all (inactive)", [&] { (void)registry.UnstakeTokens("W", 1000); }},
      {"withdrawal beyond the stake", [&] { (void)registry.UnstakeTokens("V", 6000); }},
      {"V stakes again (reset)", [&] { (void)registry.StakeTokens("V", "", 2000, "validator"); }},
      {"W stakes again (active)", [&] { (void)registry.StakeTokens("W", "", 1500, "validator"); }},
      {"D withdraws the rest", [&] { (void)registry.UnstakeTokens("D", 500); }},
  };
  // Comparing after each step, not just at the end, names the first one that goes wrong and keeps
  // two errors from cancelling out.
  for (const Step& step : steps) {
    step.apply();
    expectCounts(registry, 0, step.what);
  }

  (void)registry.DistributeRewards(1, *token);
  expectCounts(registry, 1, "distribution");
  // Makes sure there are unclaimed rewards, so that the claim below has something to take off the
  // count.
  EXPECT_GT(registry.Counts().UnclaimedRewards, 0u);
  (void)registry.ClaimRewards("V");
  expectCounts(registry, 1, "claim of V");
}

// The total stops at 2^64 - 1 like the distribution's sum, and comes back
// down exactly once totals fall again.
TEST(CountsTest, TotalStakeSaturatesAndRecovers) {
  LogCapture log;
  Registry registry;
  // The true sum is (2^64 - 1) + (2^64 - 2), almost twice what the result can hold.
  ASSERT_TRUE(registry.StakeTokens("A", "", countLimit, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("B", "", countLimit - 1, "validator").ok());
  EXPECT_EQ(registry.Counts().TotalStake, countLimit);
  // Shows that the exact sum is kept behind the ceiling. Had the stored total itself been cut to
  // 2^64 - 1, taking away A's stake would leave 0 instead of B's 2^64 - 2.
  ASSERT_TRUE(registry.UnstakeTokens("A", countLimit).ok());
  EXPECT_EQ(registry.Counts().TotalStake, countLimit - 1);
  // A has withdrawn everything and is no longer active, which leaves B.
  EXPECT_EQ(registry.Counts().ActiveValidators, 1u);
}

}  // namespace
