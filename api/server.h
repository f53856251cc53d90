// api::StartServer: the staking API's HTTP/1.1 server on TCP port 8080.
//
// Runs one io_context on one thread per CPU the process may run on (one
// thread when it is pinned to one); each connection is a session that reads
// requests, answers them through Route and loops for keep-alive.
#ifndef NODE_API_SERVER_H_
#define NODE_API_SERVER_H_

#include <cstdint>

#include "api/node_state.h"

namespace api {

// The API's port, on every local interface.
inline constexpr uint16_t port = 8080;

// Serves the API on `port` for `node`, which must outlive the server.
// Returns only if the server cannot listen (logged, with the reason) or
// stops.
void StartServer(NodeState& node);

}  // namespace api

#endif  // NODE_API_SERVER_H_
