/*
 * Checks how staking and unstaking change a registry's validators and its latest stake record per
 * address. Each test, and each table row, starts from a new Registry, so nothing carries over
 * between them. Setup mostly goes through the must helpers, while the calls under test go straight
 * to StakeTokens or UnstakeTokens and have their exact message compared. The effects are then read
 * from ValidatorsSnapshot and StakesSnapshot. The order of stakes matters, because a later stake
 * replaces the address's record and a validator stake starts that validator afresh.
 */
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/pos.h"
#include "tests/consensus/registry_test_util.h"

namespace {

using consensus::Registry;
using consensus_test::mustStake;
using consensus_test::mustStakeAll;
using consensus_test::mustUnstake;
using consensus_test::StakeStep;

// A total at this value cannot take even 1 more without wrapping to 0.
constexpr uint64_t maxAmount = std::numeric_limits<uint64_t>::max();

uint64_t totalOf(const Registry& registry, const std::string& validator) {
  return registry.ValidatorsSnapshot().at(validator).TotalStake;
}

TEST(StakeTokensTest, AmountAndMinimumChecks) {
  struct Case {
    uint64_t amount;
    std::string type;
    std::string target;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {0, "validator", "", "stake amount must be positive"},
      {0, "delegator", "V", "stake amount must be positive"},
      {0, "", "nobody", "stake amount must be positive"},  // before the target is looked up
      {999, "validator", "", "minimum validator stake is 1000 VoderA"},
      {1000, "validator", "", ""},
      {1, "delegator", "V", ""},  // delegations have no minimum
      // Only the exact text "validator" is a validator stake.
      {999, "Validator", "nobody", "validator not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.amount));
    Registry registry;
    mustStake(registry, "V", "", 1000, "validator");
    base::Error err = registry.StakeTokens("A", c.target, c.amount, c.type);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.ok(), c.error.empty());
    // The first two checks reject before anything is stored.
    const bool stored = c.amount != 0 && !(c.type == "validator" && c.amount < 1000);
    // The row with type "Validator" is refused and still leaves a record: 999 is not 0 and the
    // type is not exactly "validator", so stored is true and the count must be 1.
    EXPECT_EQ(registry.StakesSnapshot().count("A"), stored ? 1u : 0u);
  }
}

TEST(StakeTokensTest, DelegationsAddToTotalAndAppendCopies) {
  Registry registry;
  mustStake(registry, "V", "", 1000, "validator");
  mustStake(registry, "D", "V", 500, "delegator");
  mustStake(registry, "D", "V", 300, "delegator");

  consensus::Validator v = registry.ValidatorsSnapshot().at("V");
  EXPECT_EQ(v.Address, "V");
  EXPECT_EQ(v.TotalStake, 1800u);
  EXPECT_EQ(v.Commission, 0.1);
  EXPECT_TRUE(v.Active);
  // Two entries for the one delegator D: delegations are appended in order, not merged. The
  // assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(v.Delegators.size(), 2u);
  EXPECT_EQ(v.Delegators[0].Amount, 500u);
  EXPECT_EQ(v.Delegators[1].Amount, 300u);
  EXPECT_EQ(v.Delegators[1].Target, "V");
  EXPECT_EQ(v.Delegators[1].Type, "delegator");
  // Stakes holds only the latest record of an address.
  EXPECT_EQ(registry.StakesSnapshot().at("D").Amount, 300u);

  // Staking again as a validator resets the total and drops the delegators.
  mustStake(registry, "V", "", 2000, "validator");
  // v was copied before the reset, so a new snapshot is needed to see it.
  const consensus::Validator reset = registry.ValidatorsSnapshot().at("V");
  EXPECT_EQ(reset.TotalStake, 2000u);
  EXPECT_TRUE(reset.Delegators.empty());
}

TEST(StakeTokensTest, UnknownValidatorKeepsTheRejectedRecord) {
  Registry registry;
  mustStake(registry, "V", "", 1000, "validator");
  // This refusal comes after the new record is stored, so V's own record of 1000 is replaced by
  // the delegation of 50, while its validator entry keeps its total.
  EXPECT_EQ(registry.StakeTokens("V", "nobody", 50, "delegator").message(), "validator not found");
  const consensus::Stake stake = registry.StakesSnapshot().at("V");
  EXPECT_EQ(stake.Amount, 50u);
  EXPECT_EQ(stake.Type, "delegator");
  EXPECT_EQ(stake.Target, "nobody");
  EXPECT_EQ(totalOf(registry, "V"), 1000u);
}

TEST(StakeTokensTest, DelegationPastMaximumTotalChangesNothing) {
  Registry registry;
  mustStake(registry, "V", "", 1000, "validator");
  mustStake(registry, "W", "", 1000, "validator");
  // Gives D a record before the refused call, so the end of the test can tell an untouched record
  // from a replaced one.
  mustStake(registry, "D", "W", 10, "delegator");
  mustStake(registry, "E", "V", maxAmount - 1000, "delegator");  // exactly the maximum
  EXPECT_EQ(totalOf(registry, "V"), maxAmount);

  // V's total is already the maximum, so 1 more would wrap. Unlike an unknown target, this is
  // refused before the record is stored.
  EXPECT_EQ(registry.StakeTokens("D", "V", 1, "delegator").message(),
            "stake amount causes total stake overflow");
  EXPECT_EQ(totalOf(registry, "V"), maxAmount);
  EXPECT_EQ(registry.ValidatorsSnapshot().at("V").Delegators.size(), 1u);
  // D's earlier record stays: the rejected delegation was not stored.
  EXPECT_EQ(registry.StakesSnapshot().at("D").Target, "W");
  EXPECT_EQ(registry.StakesSnapshot().at("D").Amount, 10u);
}

// Each row stakes, then withdraws in order, each withdrawal answered as
// given, and then finds the validators and stake records as listed. Staking
// calls every type but "validator" a delegation; unstaking withdraws only
// "delegator" from the target and everything else from the address's own
// validator record.
TEST(UnstakeTokensTest, WithdrawalsAndWhatTheyLeave) {
  struct Withdrawal {
    std::string address;
    uint64_t amount;
    std::string error;  // empty: accepted
  };
  struct ValidatorAfter {
    uint64_t total;
    bool active;
    std::vector<uint64_t> delegatorCopies;
  };
  struct Case {
    std::string name;
    std::vector<StakeStep> stakes;
    std::vector<Withdrawal> withdrawals;
    std::map<std::string, ValidatorAfter> validators;
    std::map<std::string, std::optional<uint64_t>> stakeRecords;  // nullopt: none left
  };
  const StakeStep v{"V", "", 1000, "validator"};
  const StakeStep d{"D", "V", 500, "delegator"};
  const std::string refused = "insufficient stake";
  // Staking 1000 and 500 gives V a total of 1500. Taking out V's own 1000 leaves 500 and V active;
  // without the delegation it leaves 0 and inactive. 1001 is refused although the total is 1500,
  // because the limit is V's own record. Withdrawing 0 is accepted while a record exists and
  // refused once a full withdrawal has removed it. In the last row the "pledge" of 100 is X's
  // latest record, so withdrawing it takes X from 1000 to 900 and leaves V at 1100.
  const std::vector<Case> cases = {
      {"amount checks",
       {v},
       {{"nobody", 0, refused}, {"V", 1001, refused}, {"V", 0, ""}},
       {{"V", {1000, true, {}}}},
       {{"V", 1000}}},
      {"validator withdrawing everything",
       {v},
       {{"V", 1000, ""}, {"V", 0, refused}},
       {{"V", {0, false, {}}}},
       {{"V", std::nullopt}}},
      {"validator with delegations withdraws only its own stake",
       {v, d},
       {{"V", 1001, refused}, {"V", 1000, ""}},
       {{"V", {500, true, {500}}}},
       {{"V", std::nullopt}, {"D", 500}}},
      {"delegator withdrawal lowers the total but not the copy",
       {v, d},
       {{"D", 200, ""}},
       {{"V", {1300, true, {500}}}},
       {{"D", 300}}},
      {"delegator withdrawing the rest",
       {v, d},
       {{"D", 200, ""}, {"D", 300, ""}},
       {{"V", {1000, true, {500}}}},
       {{"D", std::nullopt}}},
      {"other type staked counts for the target",
       {v, {"X", "", 1000, "validator"}, {"X", "V", 100, "pledge"}},
       {},
       {{"V", {1100, true, {100}}}, {"X", {1000, true, {}}}},
       {{"X", 100}}},
      {"other type withdraws from the own validator",
       {v, {"X", "", 1000, "validator"}, {"X", "V", 100, "pledge"}},
       {{"X", 100, ""}},
       {{"V", {1100, true, {100}}}, {"X", {900, true, {}}}},
       {{"X", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    mustStakeAll(registry, c.stakes);
    for (const Withdrawal& w : c.withdrawals) {
      EXPECT_EQ(registry.UnstakeTokens(w.address, w.amount).message(), w.error)
          << w.address << " " << w.amount;
    }
    // Taken after the last withdrawal, so states in between show only through the messages above.
    const auto validators = registry.ValidatorsSnapshot();
    for (const auto& [address, want] : c.validators) {
      SCOPED_TRACE(address);
      ASSERT_EQ(validators.count(address), 1u);
      const consensus::Validator& got = validators.at(address);
      EXPECT_EQ(got.TotalStake, want.total);
      EXPECT_EQ(got.Active, want.active);
      std::vector<uint64_t> copies;
      for (const consensus::Stake& copy : got.Delegators) copies.push_back(copy.Amount);
      EXPECT_EQ(copies, want.delegatorCopies);
    }
    const auto stakes = registry.StakesSnapshot();
    for (const auto& [address, want] : c.stakeRecords) {
      SCOPED_TRACE(address);
      auto it = stakes.find(address);
      // Presence must match want in both directions. A mismatch leaves the test here, so the
      // iterator is dereferenced below only when a record was found.
      ASSERT_EQ(it != stakes.end(), want.has_value());
      if (want) {
        EXPECT_EQ(it->second.Amount, *want);
      }
    }
  }
}

// When the validator record to adjust is missing, the withdrawal is refused
// and both collections stay as they were.
TEST(UnstakeTokensTest, MissingValidatorRecordIsRefused) {
  struct Case {
    std::string name;
    std::string type;
    std::string target;
  };
  // The first row's stake is refused but its record stays; the second is accepted and raises V to
  // 1100, yet A has no validator entry of its own to withdraw from.
  const std::vector<Case> cases = {
      {"delegation left by validator not found", "delegator", "nobody"},
      {"other type from an address that is no validator", "pledge", "V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    mustStake(registry, "V", "", 1000, "validator");
    (void)registry.StakeTokens("A", c.target, 100, c.type);
    const uint64_t before = totalOf(registry, "V");
    // 40 is below the recorded 100, so the amount cannot be the reason for the refusal.
    EXPECT_EQ(registry.UnstakeTokens("A", 40).message(), "insufficient stake");
    EXPECT_EQ(registry.StakesSnapshot().at("A").Amount, 100u);
    EXPECT_EQ(totalOf(registry, "V"), before);
    // Looking for A's validator entry must not create one.
    EXPECT_EQ(registry.ValidatorsSnapshot().count("A"), 0u);
  }
}

// After a validator reset, delegations made before it can withdraw more than
// the new total; the total stops at 0.
TEST(UnstakeTokensTest, TotalStopsAtZeroAfterReset) {
  Registry registry;
  mustStake(registry, "V", "", 1000, "validator");
  // V now totals 6000. The reset below brings it to 1000 but leaves D's record of 5000, so 1000 -
  // 5000 has to stop at 0 instead of wrapping.
  mustStake(registry, "D", "V", 5000, "delegator");
  mustStake(registry, "V", "", 1000, "validator");
  mustUnstake(registry, "D", 5000);
  EXPECT_EQ(totalOf(registry, "V"), 0u);
  EXPECT_TRUE(registry.ValidatorsSnapshot().at("V").Active);  // only its own withdrawal deactivates

  // The second round makes V's own withdrawal the one that passes zero: E's 300 outlives the reset
  // and comes off first, so V's 1000 meets a total of 700.
  mustStake(registry, "E", "V", 300, "delegator");
  mustStake(registry, "V", "", 1000, "validator");
  mustUnstake(registry, "E", 300);   // 1000 - 300
  mustUnstake(registry, "V", 1000);  // 700 - 1000 stops at 0
  EXPECT_EQ(totalOf(registry, "V"), 0u);
  EXPECT_FALSE(registry.ValidatorsSnapshot().at("V").Active);
}

}  // namespace
