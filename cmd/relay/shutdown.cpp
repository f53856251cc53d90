// The node's stop on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "api/server.h"
#include "base/log.h"
#include "base/thread.h"
#include "cmd/relay/run.h"

namespace relay {
namespace {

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

void StopNode() {
  base::Log("Shutting down");
  CancelRewards();
  api::StopServer(stopGrace);
  WaitForDistribution();
  // Other threads may still run (the start-up, the reward task's wait), so
  // no destructors run: the node keeps nothing to flush or save.
  std::_Exit(0);
}

}  // namespace relay
