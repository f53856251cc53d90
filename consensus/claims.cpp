// Reward claims: an address takes all of its unclaimed rewards at once.
#include <algorithm>
#include <functional>
#include <mutex>

#include "base/log.h"
#include "base/record.h"
#include "consensus/pos.h"

namespace consensus {

base::Result<std::vector<Reward>> Registry::ClaimRewards(
    std::string_view address, const std::function<void(const std::vector<Reward>&)>& prepare) {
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
  // Whatever may fail to allocate (the entries' texts, the rewards handed
  // out, the caller's answer) is done before the first record changes: out
  // of memory, the claim fails whole and the rewards stay where they were.
  // The address's entry holds its rewards in the list's order, so the
  // rewards handed out, and their text, need no pass over the list.
  claimed.reserve(entry->Shares.size());
  for (const RewardShare& share : entry->Shares) {
    claimed.push_back(
        Reward{.Address = std::string(address), .Amount = share.Amount, .Epoch = share.Epoch});
  }
  log.Logf("Claiming rewards for {}: {}", address, RewardListText(claimed));
  log.Logf("Remaining rewards after claim: {}",
           base::ListText(Rewards, RewardText, std::not_fn(isClaimed)));
  if (prepare) prepare(claimed);

  pending.erase(entry);
  // The scan and the removal happen under one lock, so a reward is handed
  // out once only; the records kept keep their order.
  Rewards.erase(std::remove_if(Rewards.begin(), Rewards.end(), isClaimed), Rewards.end());
  log.WriteReleasing(lock);
  return claimed;
}

}  // namespace consensus
