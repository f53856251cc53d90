// Reward claims: an address takes all of its unclaimed rewards at once.
#include <algorithm>
#include <functional>
#include <mutex>

#include "base/log.h"
#include "base/record.h"
#include "consensus/pos.h"

namespace consensus {

base::Result<std::vector<Reward>> Registry::ClaimRewards(std::string_view address) {
  std::vector<Reward> claimed;
  std::unique_lock lock(mu);
  // The entries are made under the lock, in the registry's order, and
  // written after it is let go, so no stake waits for the log's write.
  base::LogBatch log;
  // An address without an entry in the index has nothing in Rewards either,
  // so it is answered without a pass over them.
  auto entry = pending.find(address);
  if (entry == pending.end()) {
    log.Logf("Claiming rewards for {}: {}", address, RewardListText(claimed));
    log.WriteReleasing(lock);
    return base::Error("no rewards available");
  }

  auto isClaimed = [address](const Reward& reward) { return reward.Address == address; };
  // Whatever may fail to allocate (the entries' texts, the room for the
  // claimed rewards) is done before the first record changes: out of
  // memory, the claim fails whole and the rewards stay where they were.
  // The address's entry holds its rewards in the list's order, so their
  // text needs no pass over the list.
  auto shareText = [address](const RewardShare& share) {
    return RewardFieldsText(address, share.Amount, share.Epoch);
  };
  log.Logf("Claiming rewards for {}: {}", address, base::ListText(entry->Shares, shareText));
  log.Logf("Remaining rewards after claim: {}",
           base::ListText(Rewards, RewardText, std::not_fn(isClaimed)));
  claimed.reserve(entry->Shares.size());

  pending.erase(entry);
  // One pass moves the address's records out and closes the gaps, keeping
  // the order of both; the scan and the removal happen under one lock, so
  // a reward is handed out once only.
  auto kept = std::find_if(Rewards.begin(), Rewards.end(), isClaimed);
  for (auto it = kept; it != Rewards.end(); ++it) {
    if (isClaimed(*it)) {
      claimed.push_back(std::move(*it));
    } else {
      *kept++ = std::move(*it);
    }
  }
  Rewards.erase(kept, Rewards.end());
  log.WriteReleasing(lock);
  return claimed;
}

}  // namespace consensus
