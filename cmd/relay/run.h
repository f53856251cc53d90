// relay::Run: the node's start-up, its background tasks and its life.
//
// Run is called once, from main, on the main thread. It creates the token and
// the registry, starts the API server and the reward task on threads of their
// own, bootstraps the node's key, self-check, stake and balance, and then
// blocks for ever. A failing start-up step, a thread that cannot be started
// included, logs the error and ends the process with status 1
// (base::FatalStop).
#ifndef NODE_CMD_RELAY_RUN_H_
#define NODE_CMD_RELAY_RUN_H_

#include <chrono>
#include <mutex>

#include "base/error.h"
#include "consensus/pos.h"
#include "token/token.h"

namespace relay {

// Runs the node; never returns. SIGTERM or SIGINT stops it (StopNode).
[[noreturn]] int Run();

// Makes the process's standard streams safe to write whatever the node was
// started with: each of descriptors 0 to 2 that is closed is opened on
// /dev/null, so no socket the node opens takes its number and receives its
// log or status lines; and SIGPIPE is ignored, so a write to a pipe whose
// reader has gone fails (and is counted) instead of killing the node. Run
// calls it first; call it before starting any thread.
void PrepareStandardStreams();

// How long after start-up the reward task pays epoch 1.
inline constexpr int rewardDelaySeconds = 10;

// Starts the one-shot reward task on its own thread: after the delay it pays
// epoch 1 from `registry` on `token`. Both must outlive the process. Fails,
// with nothing started, when the system cannot start the thread.
[[nodiscard]] base::Error StartRewardTask(token::Token& token, consensus::Registry& registry);
// No distribution of the reward task starts after this call; one in
// progress goes on. Returns at once.
void CancelRewards();
// Returns once the reward task is not distributing.
void WaitForDistribution();

// How long a stopping node gives the requests it has received.
inline constexpr std::chrono::seconds stopGrace{5};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// started after it, and starts the thread that waits for them: the first
// one stops the node (StopNode) on a thread of its own, a second one ends
// the process at once with status 1. Call before starting any other thread.
void StartSignalWatch();

// Stops the node and ends the process with status 0: logs "Shutting down",
// cancels the reward task's distribution unless it has begun, stops the API
// server (at most stopGrace for the requests it has received), waits for a
// distribution in progress to finish, and exits. A start-up still under way
// is abandoned (BeginStartUpStep): the node persists nothing.
[[noreturn]] void StopNode();

// The start-up's hold for one of its steps: while the returned lock is
// held no stop begins, so nothing a step does (a status line, a log entry,
// a change to the ledger or the registry) comes after "Shutting down"; a
// stop that comes meanwhile waits for the step to end. Once a stop has
// begun it does not return: the rest of the start-up is abandoned, and the
// calling thread waits for the stop to end the process.
[[nodiscard]] std::unique_lock<std::mutex> BeginStartUpStep();

}  // namespace relay

#endif  // NODE_CMD_RELAY_RUN_H_
