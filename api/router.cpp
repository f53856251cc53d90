/*
 * Turns a request into its answer and counts it. Route starts the clock and calls routeTo, which
 * splits and decodes the target, redirects a path that is not in clean form, then looks it up in a
 * fixed table and calls the handler found there. The index of the matching entry travels back by
 * reference, so the count has the right label even when the handler throws.
 */
#include "api/router.h"

#include <array>
#include <chrono>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include "api/handlers.h"
#include "api/metrics.h"
#include "api/operations.h"
#include "api/path.h"

namespace api {
namespace {

namespace http = boost::beast::http;

struct RouteEntry {
  std::string_view path;  // compared with the decoded request path
  std::array<std::string_view, 2> methods;
  RequestHandler handler;
  // Set per route, not derived from the method: /claim-rewards takes GET yet is not marked.
  bool reads = false;  // the route changes nothing
};

// Tried in this order.
constexpr RouteEntry routes[] = {
    {"/stake", {"POST", "OPTIONS"}, handleStake},
    {"/unstake", {"POST", "OPTIONS"}, handleUnstake},
    {"/claim-rewards", {"GET", "OPTIONS"}, handleClaimRewards},
    // The reads.
    {"/status", {"GET", "OPTIONS"}, handleStatus, true},
    {"/account", {"GET", "OPTIONS"}, handleAccount, true},
    {"/validators", {"GET", "OPTIONS"}, handleValidators, true},
    {"/delegations", {"GET", "OPTIONS"}, handleDelegations, true},
    // What operators watch.
    {"/metrics", {"GET", "OPTIONS"}, handleMetrics, true},
    {"/health", {"GET", "OPTIONS"}, handleHealth, true},
};
constexpr size_t otherRoute = std::size(routes);
static_assert(otherRoute < maxRouteLabels, "every route and \"other\" are counted apart");

constexpr auto routeLabels = [] {
  std::array<std::string_view, otherRoute + 1> labels{};
  // Drops the leading '/', so "/stake" becomes "stake"; a label's index is its route's index in
  // the table.
  for (size_t i = 0; i < otherRoute; ++i) labels[i] = routes[i].path.substr(1);
  labels[otherRoute] = "other";
  return labels;
}();

Response textAnswer(http::status status, std::string body) {
  Response response;
  setTextAnswer(response, status, std::move(body));
  return response;
}

// The answer to `request`; `route` is set to the index of the route that
// took it, left as is when none did.
Response routeTo(const Request& request, NodeState& node, size_t& route) {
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

  // Compared in decoded form, so a needless escape alone causes no redirect. The clean path is
  // encoded again for the Location.
  if (std::string clean = CleanPath(path); clean != path) {
    Response response{http::status::moved_permanently};
    response.location = parts.origin;
    response.location += EncodePath(clean);
    response.location += parts.rest;
    return response;
  }

  for (const RouteEntry& r : routes) {
    if (r.path != path) continue;
    // Set before the methods are tried, so a 405 or a throwing handler counts under this route:
    // /status gives 3.
    route = static_cast<size_t>(&r - routes);
    for (std::string_view method : r.methods) {
      if (method != request.method) continue;
      Response response = r.handler(request, parts.query(), node);
      // Set after the handler returns, so the table's value replaces whatever the handler put
      // there.
      response.changedNothing = r.reads;
      return response;
    }
    return Response{http::status::method_not_allowed};
  }
  return textAnswer(http::status::not_found, "404 page not found\n");
}

}  // namespace

Response Route(const Request& request, NodeState& node) {
  const auto start = std::chrono::steady_clock::now();
  // Stays at this value for the 400, 301 and 404 answers, which are thus counted as "other".
  size_t route = otherRoute;
  const auto count = [&](http::status status) {
    ServerMetrics().CountRequest(route, static_cast<unsigned>(status),
                                 std::chrono::steady_clock::now() - start);
  };
  try {
    Response response = routeTo(request, node, route);
    count(response.status);
    return response;
  } catch (const std::exception&) {
    // The connection answers a handler that throws with 500; counted here,
    // under its route, it shows in the request counts as every answer does.
    count(http::status::internal_server_error);
    throw;
  }
}

// The labels have static storage, so the span stays valid for the whole run.
std::span<const std::string_view> RouteLabels() { return routeLabels; }

}  // namespace api
