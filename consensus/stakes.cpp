// Staking and unstaking, the registry snapshots and the process-wide
// registry.
#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "consensus/pos.h"

namespace consensus {
namespace {

constexpr std::string_view validatorType = "validator";
constexpr std::string_view delegatorType = "delegator";

base::Error insufficientStake() { return base::Error("insufficient stake"); }

}  // namespace

void Registry::storeStake(const base::AddressKey& address, std::string_view target, uint64_t amount,
                          std::string_view stakeType) {
  // One lookup whether the record is new or replaced; assigning reuses an
  // old record's buffers.
  auto [slot, isNew] = Stakes.try_emplace(address);
  Stake& stake = *slot;
  // The room is made before anything is written, so a failed allocation
  // leaves the record as it was (and a new one is taken out again).
  try {
    stake.Type.reserve(stakeType.size());
    stake.Target.reserve(target.size());
  } catch (...) {
    if (isNew) Stakes.erase(slot);
    throw;
  }
  stake.Amount = amount;
  stake.Type.assign(stakeType);
  stake.Target.assign(target);
}

void Registry::setValidatorTotal(Validator& validator, uint64_t total, bool active) {
  stakeSum -= validator.TotalStake;
  stakeSum += total;
  validator.TotalStake = total;
  if (validator.Active != active) {
    if (active) {
      ++activeValidators;
    } else {
      --activeValidators;
    }
    validator.Active = active;
  }
}

base::ChunkedList<Stake> Registry::resetValidator(Validator& validator, bool isNew,
                                                  uint64_t amount) {
  if (isNew) validatorOrder.Insert(validator);
  setValidatorTotal(validator, amount, true);
  validator.Commission = validatorCommission;
  validator.LastActive = 0;
  return std::exchange(validator.Delegators, {});
}

base::Error Registry::StakeTokens(std::string_view address, std::string_view target,
                                  uint64_t amount, std::string_view stakeType) {
  if (amount == 0) return base::Error("stake amount must be positive");
  const bool ownStake = stakeType == validatorType;
  if (ownStake && amount < minValidatorStake) {
    return base::Error("minimum validator stake is 1000 VoderA");
  }

  // Each address is hashed once, for every map it is looked up in.
  const base::AddressKey staker(address);
  const base::AddressKey validatorKey = ownStake ? staker : base::AddressKey(target);
  base::ChunkedList<Stake> released;  // destroyed after the lock is let go
  std::lock_guard lock(mu);
  // Both maps are looked up below, one after the other; asking for both
  // shard headers first lets their cache misses overlap.
  Stakes.Prefetch(staker);
  Validators.Prefetch(validatorKey);
  // Every step that may fail to allocate comes before the first that
  // changes a record, or is undone when a later one fails: out of memory,
  // the operation fails whole and the registry stays as it was.
  if (ownStake) {
    auto [validator, isNew] = Validators.try_emplace(staker);
    try {
      if (isNew) validatorOrder.Reserve();
      storeStake(staker, target, amount, stakeType);
    } catch (...) {
      if (isNew) Validators.erase(validator);
      throw;
    }
    released = resetValidator(*validator, isNew, amount);
    return {};
  }
  auto validator = Validators.find(validatorKey);
  if (validator == Validators.end()) {
    // The rejected delegation still replaces the address's stake record
    // (after the answer is made, which allocates too).
    base::Error notFound("validator not found");
    storeStake(staker, target, amount, stakeType);
    return notFound;
  }
  Validator& delegatee = *validator;
  if (delegatee.TotalStake > std::numeric_limits<uint64_t>::max() - amount) {
    return base::Error("stake amount causes total stake overflow");
  }
  // The copy goes on the list first: it can be taken off again, where an
  // overwritten stake record could not be restored.
  delegatee.Delegators.push_back(
      Stake{std::string(address), amount, std::string(stakeType), std::string(target)});
  try {
    storeStake(staker, target, amount, stakeType);
  } catch (...) {
    delegatee.Delegators.pop_back();
    throw;
  }
  setValidatorTotal(delegatee, delegatee.TotalStake + amount, delegatee.Active);
  return {};
}

base::Error Registry::UnstakeTokens(std::string_view address, uint64_t amount) {
  const base::AddressKey staker(address);
  std::lock_guard lock(mu);
  auto stakeIt = Stakes.find(staker);
  if (stakeIt == Stakes.end() || stakeIt->Amount < amount) return insufficientStake();
  Stake& stake = *stakeIt;

  const bool delegation = stake.Type == delegatorType;
  auto validatorIt =
      delegation ? Validators.find(std::string_view(stake.Target)) : Validators.find(staker);
  // Only an existing validator record is adjusted; without one (a record left
  // by "validator not found", or a delegation of another type from an
  // address that is no validator) nothing is withdrawn.
  if (validatorIt == Validators.end()) return insufficientStake();
  Validator& validator = *validatorIt;

  stake.Amount -= amount;
  // A total can be smaller than the amount after a validator reset while
  // older delegations stayed on record; it stops at 0 instead of wrapping.
  const uint64_t total = validator.TotalStake - std::min(amount, validator.TotalStake);
  setValidatorTotal(validator, total, validator.Active && (delegation || total > 0));
  if (stake.Amount == 0) Stakes.erase(stakeIt);
  return {};
}

RegistryCounts Registry::Counts() const {
  std::lock_guard lock(mu);
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  return RegistryCounts{
      .Validators = Validators.size(),
      .ActiveValidators = activeValidators,
      .Stakes = Stakes.size(),
      .UnclaimedRewards = Rewards.size(),
      .TotalStake = stakeSum > max ? max : static_cast<uint64_t>(stakeSum),
      .LastEpoch = lastEpoch,
      .RewardsMinted = rewardsMinted,
      .FailedMints = failedMints,
  };
}

std::unordered_map<std::string, Validator> Registry::ValidatorsSnapshot() const {
  std::lock_guard lock(mu);
  std::unordered_map<std::string, Validator> copy;
  for (const Validator& validator : Validators) copy.emplace(validator.Address, validator);
  return copy;
}

std::unordered_map<std::string, Stake> Registry::StakesSnapshot() const {
  std::lock_guard lock(mu);
  std::unordered_map<std::string, Stake> copy;
  for (const Stake& stake : Stakes) copy.emplace(stake.Address, stake);
  return copy;
}

std::vector<Reward> Registry::RewardsSnapshot() const {
  std::lock_guard lock(mu);
  return Rewards;
}

Registry& DefaultRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace consensus
