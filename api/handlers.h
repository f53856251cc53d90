// The staking API's handlers: stake, unstake and claim-rewards, each a pure
// function from a routed request to its answer.
//
// Every handler answers with the cross-origin headers of its route and turns
// each failure into a 400 text answer. Safe from any number of threads: the
// only shared state they reach is the node's state, which locks itself.
#ifndef NODE_API_HANDLERS_H_
#define NODE_API_HANDLERS_H_

#include <string_view>

#include <boost/beast/http/status.hpp>

#include "api/message.h"
#include "api/node_state.h"

namespace api {

// A handler gets the request, its raw query (after the '?', undecoded) and
// the node's state it works on.
using RequestHandler = Response (*)(const Request& request, std::string_view rawQuery,
                                    NodeState& node);

// POST /stake: {"address","target","amount","stakeType"} -> StakeTokens.
Response handleStake(const Request& request, std::string_view rawQuery, NodeState& node);
// POST /unstake: {"address","amount"} -> UnstakeTokens.
Response handleUnstake(const Request& request, std::string_view rawQuery, NodeState& node);
// GET /claim-rewards?address=A -> ClaimRewards, answered as a JSON array.
Response handleClaimRewards(const Request& request, std::string_view rawQuery, NodeState& node);

// A 200 answer carrying a route's cross-origin headers, which every later
// answer of its handler keeps. `allowedMethods` is a string literal.
Response corsAnswer(std::string_view allowedMethods);

// Gives `response`, which has no Content-Type or X-Content-Type-Options
// yet, the status and a plain-text body, labelled
// "text/plain; charset=utf-8" with "X-Content-Type-Options: nosniff".
void setTextAnswer(Response& response, boost::beast::http::status status, std::string body);

}  // namespace api

#endif  // NODE_API_HANDLERS_H_
