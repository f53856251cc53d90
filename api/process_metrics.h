// api::WriteProcessMetrics: the standard process_ metrics of this process
// (memory, descriptors, CPU time, start time), read from /proc/self and the
// kernel's accounting at each scrape.
//
// Thread-safe: each call reads afresh; a figure the system does not give is
// left out of the output.
#ifndef NODE_API_PROCESS_METRICS_H_
#define NODE_API_PROCESS_METRICS_H_

#include "api/exposition.h"

namespace api {

void WriteProcessMetrics(Exposition& out);

}  // namespace api

#endif  // NODE_API_PROCESS_METRICS_H_
