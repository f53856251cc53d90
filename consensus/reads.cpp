// The registry's reads: a page of validators in address order, one
// address's records, and a page of one validator's delegations. Each copies
// only what its answer holds.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "consensus/pos.h"

namespace consensus {

ValidatorSummary Registry::summaryOf(const Validator& validator) {
  return ValidatorSummary{
      .Address = validator.Address,
      .TotalStake = validator.TotalStake,
      .Delegators = validator.Delegators.size(),
      .Commission = validator.Commission,
      .Active = validator.Active,
  };
}

ValidatorList Registry::ValidatorPage(std::optional<std::string_view> after, size_t limit) const {
  ValidatorList page;
  std::lock_guard lock(mu);
  page.Validators.reserve(std::min(limit, Validators.size()));
  auto it = after ? validatorOrder.upper_bound(*after) : validatorOrder.begin();
  size_t text = 0;
  for (; it != validatorOrder.end() && page.Validators.size() < limit && text < pageTextBytes;
       ++it) {
    page.Validators.push_back(summaryOf(*it));
    text += it->Address.size();
  }
  page.More = it != validatorOrder.end();
  return page;
}

Account Registry::AccountView(std::string_view address) const {
  Account account;
  const base::AddressKey key(address);  // hashed once for the three maps
  // Under the lock only the shares are copied; each reward is made from its
  // share after it, with the address, which is the one asked for. An
  // address may be as long as a body and have a share for each of its
  // delegations, and a copy of it for each would hold the lock for their
  // product.
  std::vector<RewardShare> shares;
  {
    std::lock_guard lock(mu);
    if (auto stake = Stakes.find(key); stake != Stakes.end()) account.StakeRecord.emplace(*stake);
    if (auto validator = Validators.find(key); validator != Validators.end()) {
      account.ValidatorRecord = summaryOf(*validator);
    }
    if (auto entry = pending.find(key); entry != pending.end()) shares = entry->Shares;
  }
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  account.PendingRewards.reserve(shares.size());
  for (const RewardShare& share : shares) {
    account.PendingRewards.push_back(
        Reward{.Address = std::string(address), .Amount = share.Amount, .Epoch = share.Epoch});
    account.PendingTotal =
        account.PendingTotal > max - share.Amount ? max : account.PendingTotal + share.Amount;
  }
  return account;
}

base::Result<DelegationList> Registry::DelegationPage(std::string_view validator, uint64_t offset,
                                                      size_t limit) const {
  DelegationList page;
  std::lock_guard lock(mu);
  auto it = Validators.find(validator);
  if (it == Validators.end()) return base::Error("validator not found");
  const base::ChunkedList<Stake>& delegations = it->Delegators;
  page.Total = delegations.size();
  if (offset < delegations.size()) {
    const size_t last = offset + std::min<uint64_t>(limit, delegations.size() - offset);
    size_t end = offset;
    for (size_t text = 0; end < last && text < pageTextBytes; ++end) {
      const Stake& stake = delegations[end];
      text += stake.Address.size() + stake.Type.size() + stake.Target.size();
    }
    page.Delegations.reserve(end - offset);
    for (size_t i = offset; i < end; ++i) page.Delegations.push_back(delegations[i]);
  }
  return page;
}

}  // namespace consensus
