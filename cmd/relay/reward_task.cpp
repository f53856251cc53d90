#include <chrono>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "cmd/relay/run.h"

namespace relay {

base::Error StartRewardTask(token::Token& token, consensus::Registry& registry) {
  base::Result<std::thread> task = base::StartThread("the reward task", [&token, &registry] {
    base::Logf("Waiting {} seconds before distributing rewards...", rewardDelaySeconds);
    std::this_thread::sleep_for(std::chrono::seconds(rewardDelaySeconds));
    base::Log("Distributing rewards for epoch 1...");
    (void)registry.DistributeRewards(1, token);
  });
  if (!task.ok()) return task.error();
  task.value().detach();
  return {};
}

}  // namespace relay
