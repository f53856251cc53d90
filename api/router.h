// api::Route: the staking API as a pure function from a request to its answer.
//
// The router cleans the path (301), matches routes on the percent-decoded
// path and exact method (404, 405) and hands the request to its handler. It
// touches no socket; the connection adds the server's own headers. Safe
// from any number of threads: the only shared state it reaches is the
// node's state, which locks itself.
#ifndef NODE_API_ROUTER_H_
#define NODE_API_ROUTER_H_

#include "api/message.h"
#include "api/node_state.h"

namespace api {

// The answer to `request`, with the registry operations it asks for applied to
// `node`'s registry. A target with a malformed percent escape in its path, or an
// absolute-form target that is no valid URI, is answered 400 with a one-line
// text body. The asterisk form ("OPTIONS *") asks about the server, not a
// resource: the connection answers it and never hands it to the router.
Response Route(const Request& request, NodeState& node);

}  // namespace api

#endif  // NODE_API_ROUTER_H_
