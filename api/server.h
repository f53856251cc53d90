// api::StartServer: the staking API's HTTP/1.1 server on TCP port 8080.
//
// Runs one event loop (api::Loop) on each CPU the process may run on (one
// loop when it is pinned to one), all accepting from one listening socket;
// each connection is a session of the loop that accepted it, which reads
// requests, answers them through Route and loops for keep-alive.
#ifndef NODE_API_SERVER_H_
#define NODE_API_SERVER_H_

#include <chrono>
#include <cstdint>

#include "api/node_state.h"

namespace api {

// The API's port, on every local interface.
inline constexpr uint16_t port = 8080;

// Serves the API on `port` for `node`, which must outlive the server.
// Returns only if the server cannot listen (logged, with the reason) or
// stops (StopServer).
void StartServer(NodeState& node);

// Returns once StartServer (on another thread) accepts connections on the
// port, or has given up listening, or StopServer has been called.
void WaitUntilListening();

// Stops the server that StartServer runs, from any thread: the listener
// closes at once, idle connections close, requests in progress and answers
// being sent are finished, each connection then closes; whatever is left
// once `grace` has passed is dropped. Returns once StartServer has returned.
// With no server running (not yet started, or unable to listen) it returns
// at once, and a StartServer called later returns without serving.
void StopServer(std::chrono::milliseconds grace);

}  // namespace api

#endif  // NODE_API_SERVER_H_
