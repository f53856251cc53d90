// api::Route: the staking API as a pure function from a request to its answer.
//
// The router cleans the path (301), matches routes on the percent-decoded
// path and exact method (404, 405) and hands the request to its handler. It
// touches no socket; the connection adds the server's own headers. Safe
// from any number of threads: the only shared state it reaches is the
// node's state, which locks itself.
#ifndef NODE_API_ROUTER_H_
#define NODE_API_ROUTER_H_

#include <span>
#include <string_view>

#include "api/message.h"
#include "api/node_state.h"

namespace api {

// The answer to `request`, with the registry operations it asks for applied to
// `node`'s registry. A target with a malformed percent escape in its path, or an
// absolute-form target that is no valid URI, is answered 400 with a one-line
// text body. The asterisk form ("OPTIONS *") asks about the server, not a
// resource: the connection answers it and never hands it to the router.
// Each answer is counted in ServerMetrics() under its route, with its status
// and the time it took; a handler that throws (out of memory) is counted as
// the 500 the connection answers it with, and its exception goes on.
Response Route(const Request& request, NodeState& node);

// The label each route is counted under: its path without the leading '/',
// in the route table's order, then "other" for every request no route took.
std::span<const std::string_view> RouteLabels();

}  // namespace api

#endif  // NODE_API_ROUTER_H_
