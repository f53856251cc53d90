// api::Route: the staking API as a pure function from a request to its answer.
//
// The router cleans the path (301), matches routes on the percent-decoded
// path and exact method (404, 405) and hands the request to its handler. It
// touches no socket; the session adds the server's own headers (Date,
// Content-Length). Safe from any number of threads: the only shared state it
// reaches is the registry, which locks itself.
#ifndef NODE_API_ROUTER_H_
#define NODE_API_ROUTER_H_

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "consensus/pos.h"

namespace api {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to `request`, with the registry operations it asks for applied to
// `registry`.
Response Route(const Request& request, consensus::Registry& registry);

}  // namespace api

#endif  // NODE_API_ROUTER_H_
