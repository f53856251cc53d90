// Reward claims: an address takes all of its unclaimed rewards at once.
#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "consensus/pos.h"

namespace consensus {

base::Result<std::vector<Reward>> Registry::ClaimRewards(std::string_view address) {
  std::vector<Reward> claimed;
  std::unique_lock lock(mu);
  // An address without an entry in the index has nothing in Rewards either,
  // so it is answered without a pass over them.
  if (auto entry = pending.find(address); entry != pending.end()) {
    pending.erase(entry);
    // One pass moves the address's records out and closes the gaps, keeping
    // the order of both; the scan and the removal happen under one lock, so
    // a reward is handed out once only.
    auto isClaimed = [address](const Reward& reward) { return reward.Address == address; };
    auto kept = std::find_if(Rewards.begin(), Rewards.end(), isClaimed);
    for (auto it = kept; it != Rewards.end(); ++it) {
      if (isClaimed(*it)) {
        claimed.push_back(std::move(*it));
      } else {
        *kept++ = std::move(*it);
      }
    }
    Rewards.erase(kept, Rewards.end());
  }

  // The entries are made under the lock, in the registry's order, and
  // written after it is let go, so no stake waits for the log's write.
  base::LogBatch log;
  log.Logf("Claiming rewards for {}: {}", address, RewardListText(claimed));
  if (claimed.empty()) {
    log.WriteReleasing(lock);
    return base::Error("no rewards available");
  }
  log.Logf("Remaining rewards after claim: {}", RewardListText(Rewards));
  log.WriteReleasing(lock);
  return claimed;
}

}  // namespace consensus
