#include <chrono>
#include <thread>

#include "base/log.h"
#include "cmd/relay/run.h"

namespace relay {

void StartRewardTask(token::Token& token, consensus::Registry& registry) {
  std::thread([&token, &registry] {
    base::Logf("Waiting {} seconds before distributing rewards...", rewardDelaySeconds);
    std::this_thread::sleep_for(std::chrono::seconds(rewardDelaySeconds));
    base::Log("Distributing rewards for epoch 1...");
    (void)registry.DistributeRewards(1, token);
  }).detach();
}

}  // namespace relay
