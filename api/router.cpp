#include "api/router.h"

#include <array>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>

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
};

Response answer(const Request& request, http::status status) {
  return Response{status, request.version()};
}

Response textAnswer(const Request& request, http::status status, std::string body) {
  Response response = answer(request, status);
  setTextAnswer(response, status, std::move(body));
  return response;
}

Response route(const Request& request, consensus::Registry& registry) {
  std::string_view target = request.target();
  // The asterisk form names the server, not a resource.
  if (target == "*") {
    if (request.method_string() == "OPTIONS") return answer(request, http::status::ok);
    return textAnswer(request, http::status::bad_request, "invalid request target\n");
  }

  auto split = SplitTarget(target);
  if (!split.ok()) {
    return textAnswer(request, http::status::bad_request, split.error().message() + "\n");
  }
  const Target& parts = split.value();
  auto decoded = DecodePath(parts.path);
  if (!decoded.ok()) {
    return textAnswer(request, http::status::bad_request, decoded.error().message() + "\n");
  }
  const std::string& path = decoded.value();

  if (std::string clean = CleanPath(path); clean != path) {
    Response response = answer(request, http::status::moved_permanently);
    std::string location(parts.origin);
    location += EncodePath(clean);
    location += parts.rest;
    response.set(http::field::location, location);
    return response;
  }

  for (const RouteEntry& r : routes) {
    if (r.path != path) continue;
    for (std::string_view method : r.methods) {
      if (method == request.method_string()) return r.handler(request, parts.query(), registry);
    }
    return answer(request, http::status::method_not_allowed);
  }
  return textAnswer(request, http::status::not_found, "404 page not found\n");
}

}  // namespace

Response Route(const Request& request, consensus::Registry& registry) {
  Response response = route(request, registry);
  response.prepare_payload();
  return response;
}

}  // namespace api
