// The pieces every handler's answer is made of: the route's cross-origin
// headers, the preflight test, the 400 text answer, the JSON answer and the
// JSON form of rewards. Shared by the handler files only.
//
// Pure functions; safe from any thread.
#ifndef NODE_API_ANSWER_H_
#define NODE_API_ANSWER_H_

#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"
#include "consensus/pos.h"

namespace api {

// A 200 answer carrying the route's cross-origin headers, which every later
// answer of the handler keeps. `allowedMethods` is a string literal.
Response corsAnswer(std::string_view allowedMethods);

// A preflight request gets the bare 200 answer, whatever it holds.
bool isPreflight(const Request& request);

// `response` as a 400 text answer of `message` and a newline, written into
// `room` (whose capacity it reuses) with at most one allocation.
Response failWith(Response response, std::string_view message, std::string room = {});

// `response` carrying `body` labelled "application/json".
Response jsonAnswer(Response response, std::string body);

// Appends [{"Address":..,"Amount":n,"Epoch":n},...] to `out`.
void appendRewardsJson(std::string& out, const std::vector<consensus::Reward>& rewards);

}  // namespace api

#endif  // NODE_API_ANSWER_H_
