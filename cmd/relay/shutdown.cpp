// The node's stop on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "api/server.h"
#include "base/log.h"
#include "base/thread.h"
#include "cmd/relay/run.h"

namespace relay {
namespace {

// Held by the start-up for each of its steps; a stop takes it to wait for
// the step under way. The flag is set before, not under it: the start-up,
// which lets the lock go and takes it again at once, would otherwise take
// every one of its steps before a waiting stop got it.
std::mutex startUpMu;
std::atomic<bool> stopBegun{false};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void StartSignalWatch() {
  const sigset_t set = stopSignals();
  // Blocked everywhere, so only sigwait below ever takes them.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::StartThreadOrStop("the signal watch", [set] {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) return;
    base::Result<std::thread> stop = base::StartThread("the stop", StopNode);
    // Without a thread of its own the stop runs here, and a second signal
    // waits for it.
    if (!stop.ok()) StopNode();
    stop.value().detach();
    if (::sigwait(&set, &signal) != 0) return;
    std::_Exit(1);
  }).detach();
}

std::unique_lock<std::mutex> BeginStartUpStep() {
  std::unique_lock lock(startUpMu);
  if (stopBegun.load()) {
    lock.unlock();
    for (;;) ::pause();
  }
  return lock;
}

void StopNode() {
  stopBegun.store(true);
  {
    // After the start-up's step under way, if any; no other step follows.
    std::lock_guard lock(startUpMu);
  }
  base::Log("Shutting down");
  CancelRewards();
  api::StopServer(stopGrace);
  WaitForDistribution();
  // Other threads may still run (the start-up, the reward task's wait), so
  // no destructors run: the node keeps nothing to flush or save.
  std::_Exit(0);
}

}  // namespace relay
