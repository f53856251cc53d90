#include "api/router.h"

#include <array>
#include <string>
#include <string_view>

#include "api/handlers.h"
#include "api/path.h"

namespace api {
namespace {

namespace http = boost::beast::http;

struct RouteEntry {
  std::string_view path;  // compared with the decoded request path
  std::array<std::string_view, 2> methods;
  RequestHandler handler;
};

// Tried in this order.
constexpr RouteEntry routes[] = {
    {"/stake", {"POST", "OPTIONS"}, handleStake},
    {"/unstake", {"POST", "OPTIONS"}, handleUnstake},
    {"/claim-rewards", {"GET", "OPTIONS"}, handleClaimRewards},
    // The reads.
    {"/status", {"GET", "OPTIONS"}, handleStatus},
    {"/account", {"GET", "OPTIONS"}, handleAccount},
    {"/validators", {"GET", "OPTIONS"}, handleValidators},
    {"/delegations", {"GET", "OPTIONS"}, handleDelegations},
};

Response textAnswer(http::status status, std::string body) {
  Response response;
  setTextAnswer(response, status, std::move(body));
  return response;
}

}  // namespace

Response Route(const Request& request, NodeState& node) {
  auto split = SplitTarget(request.target);
  if (!split.ok()) {
    return textAnswer(http::status::bad_request, split.error().message() + "\n");
  }
  const Target& parts = split.value();
  auto decoded = DecodePath(parts.path);
  if (!decoded.ok()) {
    return textAnswer(http::status::bad_request, decoded.error().message() + "\n");
  }
  const std::string& path = decoded.value();

  if (std::string clean = CleanPath(path); clean != path) {
    Response response{http::status::moved_permanently};
    response.location = parts.origin;
    response.location += EncodePath(clean);
    response.location += parts.rest;
    return response;
  }

  for (const RouteEntry& r : routes) {
    if (r.path != path) continue;
    for (std::string_view method : r.methods) {
      if (method == request.method) return r.handler(request, parts.query(), node);
    }
    return Response{http::status::method_not_allowed};
  }
  return textAnswer(http::status::not_found, "404 page not found\n");
}

}  // namespace api
