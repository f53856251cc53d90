// The staking API's handlers: stake, unstake and claim-rewards, and the reads
// status, account, validators and delegations, each a pure function from a
// routed request to its answer.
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

// GET /status: the node's address, its token and the registry's counts.
Response handleStatus(const Request& request, std::string_view rawQuery, NodeState& node);
// GET /account?address=A: A's balance, stake, validator record and unclaimed
// rewards.
Response handleAccount(const Request& request, std::string_view rawQuery, NodeState& node);
// GET /validators?after=A&limit=N: a page of validators in address order.
Response handleValidators(const Request& request, std::string_view rawQuery, NodeState& node);
// GET /delegations?validator=V&offset=K&limit=N: a page of V's delegations.
Response handleDelegations(const Request& request, std::string_view rawQuery, NodeState& node);

// Gives `response`, which has no Content-Type or X-Content-Type-Options
// yet, the status and a plain-text body, labelled
// "text/plain; charset=utf-8" with "X-Content-Type-Options: nosniff".
void setTextAnswer(Response& response, boost::beast::http::status status, std::string body);

}  // namespace api

#endif  // NODE_API_HANDLERS_H_
