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

#include "base/error.h"
#include "consensus/pos.h"
#include "token/token.h"

namespace relay {

// Runs the node; never returns.
[[noreturn]] int Run();

// How long after start-up the reward task pays epoch 1.
inline constexpr int rewardDelaySeconds = 10;

// Starts the one-shot reward task on its own thread: after the delay it pays
// epoch 1 from `registry` on `token`. Both must outlive the process. Fails,
// with nothing started, when the system cannot start the thread.
[[nodiscard]] base::Error StartRewardTask(token::Token& token, consensus::Registry& registry);

}  // namespace relay

#endif  // NODE_CMD_RELAY_RUN_H_
