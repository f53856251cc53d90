#include "api/handlers.h"

#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/answer.h"
#include "api/body.h"
#include "api/query.h"
#include "base/json.h"

namespace api {
namespace {

namespace http = boost::beast::http;

Response succeedWith(Response response, std::string body) {
  response.Add("Content-Type", plainTextType);
  response.body = std::move(body);
  return response;
}

// What stake and unstake share: answer a preflight, decode the body, make
// one registry call and answer its outcome.
template <class Decode, class Apply>
Response postAnswer(const Request& request, Decode decode, Apply apply, std::string_view success) {
  Response response = corsAnswer("POST, OPTIONS");
  if (isPreflight(request)) return response;
  auto body = decode(request.body);
  if (!body.ok()) return failWith(std::move(response), "Invalid request body");
  // The answer's text is made before the change, so that once the registry
  // has changed the answer is made without allocating: out of memory, a
  // change made is never answered as failed. A refusal writes its own text
  // into the same room, which holds any of the registry's refusals and a
  // newline: "validator not found" is one that comes with a change (the
  // stake record stays).
  constexpr size_t answerTextRoom = 48;
  std::string text;
  text.reserve(answerTextRoom);
  text.assign(success);
  if (base::Error err = apply(body.value()); !err.ok()) {
    return failWith(std::move(response), err.message(), std::move(text));
  }
  return succeedWith(std::move(response), std::move(text));
}

}  // namespace

Response corsAnswer(std::string_view allowedMethods) {
  Response response;
  response.Add("Access-Control-Allow-Origin", "*");
  response.Add("Access-Control-Allow-Methods", allowedMethods);
  response.Add("Access-Control-Allow-Headers", "Content-Type");
  return response;
}

bool isPreflight(const Request& request) { return request.method == "OPTIONS"; }

Response failWith(Response response, std::string_view message, std::string room) {
  room.reserve(message.size() + 1);
  room.assign(message);
  room.push_back('\n');
  setTextAnswer(response, http::status::bad_request, std::move(room));
  return response;
}

Response jsonAnswer(Response response, std::string body) {
  response.Add("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

void appendRewardsJson(std::string& out, const std::vector<consensus::Reward>& rewards) {
  out.push_back('[');
  bool first = true;
  for (const consensus::Reward& r : rewards) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"Address\":";
    base::AppendJsonString(out, r.Address);
    fmt::format_to(std::back_inserter(out), ",\"Amount\":{},\"Epoch\":{}}}", r.Amount, r.Epoch);
  }
  out.push_back(']');
}

void setTextAnswer(Response& response, http::status status, std::string body) {
  response.status = status;
  response.Add("Content-Type", plainTextType);
  response.Add("X-Content-Type-Options", "nosniff");
  response.body = std::move(body);
}

Response handleStake(const Request& request, std::string_view, NodeState& node) {
  return postAnswer(
      request, DecodeStakeBody,
      [&](const StakeBody& b) {
        return node.registry.StakeTokens(b.address, b.target, b.amount, b.stakeType);
      },
      "Stake successful");
}

Response handleUnstake(const Request& request, std::string_view, NodeState& node) {
  return postAnswer(
      request, DecodeUnstakeBody,
      [&](const UnstakeBody& b) { return node.registry.UnstakeTokens(b.address, b.amount); },
      "Unstake successful");
}

Response handleClaimRewards(const Request& request, std::string_view rawQuery, NodeState& node) {
  Response response = corsAnswer("GET, OPTIONS");
  if (isPreflight(request)) return response;
  std::optional<std::string> address = FirstQueryValue(rawQuery, "address");
  if (!address || address->empty()) return failWith(std::move(response), "Address is required");
  // The answer is made before the rewards leave the registry: out of
  // memory, the claim fails whole (500) and the rewards stay claimable,
  // where a claim carried out must never be answered as failed.
  std::string body;
  auto claimed = node.registry.ClaimRewards(*address, [&](const auto& rewards) {
    appendRewardsJson(body, rewards);
    body.push_back('\n');
  });
  if (!claimed.ok()) return failWith(std::move(response), claimed.error().message());
  return jsonAnswer(std::move(response), std::move(body));
}

}  // namespace api
