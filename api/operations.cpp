/*
 * Builds the plain-text metrics page and the readiness answer. handleMetrics passes the server's
 * counters and route labels, with the node, to MetricsText, which lets three writers append in
 * turn to one Exposition and then takes the finished text out of it. Within the writers a metric
 * is declared with Family before its Sample or Histogram calls, under the same name. Both handlers
 * start from the cross-origin answer and return it as it is for OPTIONS.
 */
#include "api/operations.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "api/answer.h"
#include "api/exposition.h"
#include "api/handlers.h"
#include "api/process_metrics.h"
#include "api/router.h"
#include "base/log.h"

namespace api {
namespace {

namespace http = boost::beast::http;

void writeHttpMetrics(Exposition& out, const HttpMetrics& metrics,
                      std::span<const std::string_view> routeLabels) {
  // Labels past maxRouteLabels get no samples, so r stays below that limit in the metric lookups
  // below.
  const size_t routes = std::min(routeLabels.size(), maxRouteLabels);
  out.Family("relay_http_requests_total", "counter",
             "HTTP requests answered by the router, by route and status code.");
  for (size_t r = 0; r < routes; ++r) {
    for (unsigned code = firstCountedStatus; code < firstCountedStatus + countedStatuses; ++code) {
      const uint64_t n = metrics.Requests(r, code);
      // A code that a route has not answered with yet gets no line; otherwise each route would
      // print countedStatuses lines.
      if (n == 0) continue;
      char digits[4];
      // to_chars writes no terminating null, so the view takes its length from the end pointer:
      // 404 gives end - digits = 3.
      auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
      out.Sample("relay_http_requests_total",
                 {{"route", routeLabels[r]},
                  {"code", std::string_view(digits, static_cast<size_t>(end - digits))}},
                 n);
    }
  }

  out.Family("relay_http_request_duration_seconds", "histogram",
             "Time from a complete request to its answer, by route.");
  for (size_t r = 0; r < routes; ++r) {
    // One slot more than there are bounds, for durations above the highest one.
    std::array<uint64_t, latencyBoundsNanos.size() + 1> counts{};
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = metrics.LatencyBucket(r, i);
    // The sum is kept in nanoseconds and given in seconds: 2500000000 becomes 2.5. Routes without
    // requests are written too, unlike in the counter above.
    out.Histogram("relay_http_request_duration_seconds", {"route", routeLabels[r]},
                  latencyBoundTexts, counts, static_cast<double>(metrics.LatencySumNanos(r)) / 1e9);
  }

  out.Family("relay_http_connections_open", "gauge", "HTTP connections open now.");
  out.Sample("relay_http_connections_open", metrics.ConnectionsOpen());
  out.Family("relay_http_connections_accepted_total", "counter", "HTTP connections accepted.");
  out.Sample("relay_http_connections_accepted_total", metrics.ConnectionsAccepted());
  out.Family("relay_http_connections_evicted_total", "counter",
             "HTTP connections, idle or with a stalled request, closed to make room for a new "
             "one at the connection limit.");
  out.Sample("relay_http_connections_evicted_total", metrics.ConnectionsEvicted());
  out.Family("relay_http_requests_refused_total", "counter",
             "Requests the server refused or dropped at one of its limits, by reason.");
  // The index serves as both label position and enumerator value, so refusalLabels must follow the
  // order of Refusal, whose values must run from 0 without gaps.
  for (size_t i = 0; i < refusalKinds; ++i) {
    out.Sample("relay_http_requests_refused_total", {{"reason", refusalLabels[i]}},
               metrics.Refused(static_cast<Refusal>(i)));
  }
}

void writeNodeMetrics(Exposition& out, const NodeState& node) {
  // One call supplies all the registry figures below; the token supply and the log failures are
  // read separately, so they may reflect a slightly later moment.
  const consensus::RegistryCounts counts = node.registry.Counts();
  auto gauge = [&out](std::string_view name, std::string_view help, auto value) {
    out.Family(name, "gauge", help);
    out.Sample(name, value);
  };
  auto counter = [&out](std::string_view name, std::string_view help, uint64_t value) {
    out.Family(name, "counter", help);
    out.Sample(name, value);
  };
  gauge("relay_validators", "Validator records.", counts.Validators);
  gauge("relay_active_validators", "Validators marked active.", counts.ActiveValidators);
  gauge("relay_stakes", "Stake records.", counts.Stakes);
  gauge("relay_unclaimed_rewards", "Reward records not yet claimed.", counts.UnclaimedRewards);
  gauge("relay_total_stake", "Sum of the validators' total stakes, in token units.",
        counts.TotalStake);
  gauge("relay_token_supply", "Total supply of the token, in token units.",
        node.token.TotalSupply());
  counter("relay_rewards_minted_total", "Reward shares minted by the distributions.",
          counts.RewardsMinted);
  counter("relay_reward_mint_failures_total", "Reward shares recorded although their mint failed.",
          counts.FailedMints);
  gauge("relay_last_epoch", "The last epoch paid; 0 before any distribution.", counts.LastEpoch);
  counter("relay_log_write_failures_total", "Log entries that could not be written.",
          base::FailedLogWrites());
}

}  // namespace

std::string MetricsText(const HttpMetrics& metrics, std::span<const std::string_view> routeLabels,
                        const NodeState& node) {
  Exposition out;
  writeHttpMetrics(out, metrics, routeLabels);
  writeNodeMetrics(out, node);
  WriteProcessMetrics(out);
  return out.Take();
}

Response handleMetrics(const Request& request, std::string_view, NodeState& node) {
  Response response = corsAnswer("GET, OPTIONS");
  // Returning here spares a preflight the cost of gathering the metrics.
  if (request.method == "OPTIONS") return response;
  response.Add("Content-Type", metricsType);
  response.body = MetricsText(ServerMetrics(), RouteLabels(), node);
  return response;
}

Response handleHealth(const Request& request, std::string_view, NodeState& node) {
  Response response = corsAnswer("GET, OPTIONS");
  if (request.method == "OPTIONS") return response;
  // Asked anew on each request; the status code alone tells a probe the outcome.
  if (node.Ready()) {
    setTextAnswer(response, http::status::ok, "ok\n");
  } else {
    setTextAnswer(response, http::status::service_unavailable, "starting\n");
  }
  return response;
}

}  // namespace api
