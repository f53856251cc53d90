// The operator's routes: GET /metrics (the Prometheus text exposition of the
// server's, the node's and the process's figures) and GET /health (whether
// the start-up is complete).
//
// Pure functions of the request and the node's state, like the staking
// handlers, with the same cross-origin headers; safe from any number of
// threads. Neither logs anything, so a scrape leaves no trace in the log.
#ifndef NODE_API_OPERATIONS_H_
#define NODE_API_OPERATIONS_H_

#include <span>
#include <string>
#include <string_view>

#include "api/message.h"
#include "api/metrics.h"
#include "api/node_state.h"

namespace api {

// The Content-Type of the metrics exposition.
inline constexpr std::string_view metricsType = "text/plain; version=0.0.4";

// GET /metrics: every metric, labelled "text/plain; version=0.0.4".
Response handleMetrics(const Request& request, std::string_view rawQuery, NodeState& node);
// GET /health: 200 "ok\n" once the node is ready, 503 "starting\n" before.
Response handleHealth(const Request& request, std::string_view rawQuery, NodeState& node);

// The exposition text of `metrics`, whose routes are labelled `routeLabels`
// (route i counted under index i), and of `node`'s figures and the process's.
std::string MetricsText(const HttpMetrics& metrics, std::span<const std::string_view> routeLabels,
                        const NodeState& node);

}  // namespace api

#endif  // NODE_API_OPERATIONS_H_
