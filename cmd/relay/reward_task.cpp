#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "cmd/relay/run.h"

namespace relay {
namespace {

// Held by the reward task while it distributes, so a stop can wait for it.
std::mutex distributionMu;
// Set once the node stops: no distribution starts after that.
std::atomic<bool> cancelled{false};

}  // namespace

base::Error StartRewardTask(token::Token& token, consensus::Registry& registry) {
  base::Result<std::thread> task = base::StartThread("the reward task", [&token, &registry] {
    base::Logf("Waiting {} seconds before distributing rewards...", rewardDelaySeconds);
    std::this_thread::sleep_for(std::chrono::seconds(rewardDelaySeconds));
    std::lock_guard lock(distributionMu);
    if (cancelled.load()) return;
    base::Log("Distributing rewards for epoch 1...");
    // Out of memory the distribution records nothing (see Registry); the
    // node runs on with its ledger and registry rather than end with them.
    try {
      (void)registry.DistributeRewards(1, token);
    } catch (const std::exception& e) {
      base::Logf("Reward distribution for epoch 1 failed: {}", std::string_view(e.what()));
    }
  });
  if (!task.ok()) return task.error();
  task.value().detach();
  return {};
}

void CancelRewards() { cancelled.store(true); }

void WaitForDistribution() { std::lock_guard lock(distributionMu); }

}  // namespace relay
