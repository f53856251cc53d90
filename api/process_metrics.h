// api::WriteProcessMetrics: the standard process_ metrics of this process
// (memory, descriptors, CPU time, start time), read from /proc/self and the
// kernel's accounting at each scrape.
//
// Thread-safe: each call reads afresh, but for the descriptor count of older
// kernels (ListedOpenDescriptors); a figure the system does not give is left
// out of the output.
#ifndef NODE_API_PROCESS_METRICS_H_
#define NODE_API_PROCESS_METRICS_H_

#include <chrono>
#include <cstdint>
#include <optional>

#include "api/exposition.h"

namespace api {

void WriteProcessMetrics(Exposition& out);

// How long a count of open descriptors made by listing them is given again
// instead of a new listing.
inline constexpr std::chrono::seconds listedDescriptorsMaxAge{1};

// The open descriptors counted by listing /proc/self/fd, which kernels
// before 6.2 need: there the directory's size is 0. A listing costs about
// 14 ms of the scraping thread at 10,000 descriptors, on a route any client
// may ask for, so a count listed less than listedDescriptorsMaxAge before
// `now` is given again, and while one thread lists, the others give the
// last count: clients that scrape at any rate cost at most one listing in
// each such span.
std::optional<uint64_t> ListedOpenDescriptors(std::chrono::steady_clock::time_point now);

}  // namespace api

#endif  // NODE_API_PROCESS_METRICS_H_
