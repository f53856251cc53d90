// The epoch reward distribution and the text form of rewards.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <mutex>

#include "base/log.h"
#include "base/record.h"
#include "consensus/pos.h"

namespace consensus {
namespace {

// The nearest double to `units`.
double toFloat(uint64_t units) { return static_cast<double>(units); }

// `share` without its fraction. Only a finite value in [0, 2^64) converts;
// anything else counts as 0 rather than being clamped, so a degenerate share
// never mints units. In practice that is only 0/0 (NaN), when validators
// exist but every total is 0: no share can reach 2^64, since each is at
// most 5 % of a 64-bit amount.
uint64_t toUnits(double share) {
  constexpr double limit = 18446744073709551616.0;  // 2^64
  if (!(share >= 0.0 && share < limit)) return 0;   // NaN fails both tests
  return static_cast<uint64_t>(share);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  return a > max - b ? max : a + b;
}

// The mints of one distribution: those that succeeded go straight into the
// registry's count (a mint stays made whatever follows), those that failed
// into `failed` until the epoch's records are in.
struct MintTally {
  uint64_t& minted;
  uint64_t failed = 0;
};

// Mints `amount` to `address` and records the reward whether or not the mint
// succeeded, logging both steps; `role` is "validator" or "delegator". The
// mint is counted in `tally` as soon as it is made, before anything that may
// run out of memory. Returns false when the mint failed.
bool payReward(token::Token& token, std::string_view role, const std::string& address,
               uint64_t amount, int64_t epoch, std::vector<Reward>& epochRewards,
               MintTally& tally) {
  base::Error minted = token.Mint(address, amount);
  ++(minted.ok() ? tally.minted : tally.failed);
  if (!minted.ok()) base::Logf("Mint failed for {} {}: {}", role, address, minted.message());
  epochRewards.push_back(Reward{.Address = address, .Amount = amount, .Epoch = epoch});
  const std::string text = RewardText(epochRewards.back());
  if (!minted.ok()) {
    base::Logf("Appended reward despite mint failure for {} {}: {}", role, address, text);
    return false;
  }
  base::Logf("Added reward for {} {}: {}", role, address, text);
  return true;
}

}  // namespace

std::string RewardText(const Reward& reward) {
  return base::RecordText()
      .Text("Address", reward.Address)
      .Uint("Amount", reward.Amount)
      .Int("Epoch", reward.Epoch)
      .Done();
}

std::string RewardListText(const std::vector<Reward>& rewards) {
  return base::ListText(rewards, RewardText);
}

std::vector<Reward> Registry::DistributeRewards(int64_t epoch, token::Token& token) {
  std::lock_guard lock(mu);
  uint64_t totalStake = 0;
  for (const Validator& validator : Validators)
    totalStake = saturatingAdd(totalStake, validator.TotalStake);
  const uint64_t newTokens = toUnits(toFloat(totalStake) * inflationRate);
  base::Logf("Total Stake: {}, New Tokens: {}", totalStake, newTokens);

  const double total = toFloat(totalStake);
  const double units = toFloat(newTokens);
  std::vector<Reward> epochRewards;
  MintTally tally{.minted = rewardsMinted};
  for (const Validator& validator : Validators) {
    // Product, then quotient, then the commission: this order decides the
    // truncated result.
    const uint64_t share =
        toUnits((1 - validator.Commission) * ((toFloat(validator.TotalStake) * units) / total));
    base::Logf("Validator {}: TotalStake={}, Reward={}", validator.Address, validator.TotalStake,
               share);
    if (share > 0 &&
        !payReward(token, "validator", validator.Address, share, epoch, epochRewards, tally)) {
      continue;  // a validator whose mint failed pays no delegator this epoch
    }
    for (const Stake& delegation : validator.Delegators) {
      const uint64_t cut =
          toUnits(((toFloat(delegation.Amount) * units) / total) * validator.Commission);
      base::Logf("Delegator {}: Amount={}, Reward={}", delegation.Address, delegation.Amount, cut);
      if (cut > 0)
        (void)payReward(token, "delegator", delegation.Address, cut, epoch, epochRewards, tally);
    }
  }

  base::Logf("Epoch Rewards: {}", RewardListText(epochRewards));
  // The epoch's records go in whole or not at all: should an allocation
  // fail on the way (out of memory), what was added is taken out again.
  // The shares already minted stay minted.
  const size_t recordedBefore = Rewards.size();
  size_t indexed = 0;
  try {
    // Copied before the list grows: a copy failing while the list moves to
    // larger room would leave the records already moved emptied.
    std::vector<Reward> copies = epochRewards;
    Rewards.reserve(Rewards.size() + copies.size());
    Rewards.insert(Rewards.end(), std::make_move_iterator(copies.begin()),
                   std::make_move_iterator(copies.end()));
    for (const Reward& reward : epochRewards) {
      pending.try_emplace(reward.Address)
          .first->Shares.push_back(RewardShare{.Amount = reward.Amount, .Epoch = reward.Epoch});
      ++indexed;
    }
    base::Logf("Global Rewards: {}", RewardListText(Rewards));
  } catch (...) {
    // Newest first; the share being added when it failed may have left its
    // address with an empty entry.
    for (size_t i = std::min(indexed + 1, epochRewards.size()); i-- > 0;) {
      auto entry = pending.find(epochRewards[i].Address);
      if (entry == pending.end()) continue;
      if (i < indexed) entry->Shares.pop_back();
      if (entry->Shares.empty()) pending.erase(entry);
    }
    Rewards.erase(Rewards.begin() + static_cast<std::ptrdiff_t>(recordedBefore), Rewards.end());
    throw;
  }
  failedMints += tally.failed;
  lastEpoch = epoch;
  return epochRewards;
}

}  // namespace consensus
