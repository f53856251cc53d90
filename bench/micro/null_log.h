// NullLog: while it lives, log entries are formatted as usual and then
// dropped, so a benchmark measures the work of logging without the terminal.
// Install one per benchmark run, from the benchmark's own thread.
#ifndef NODE_BENCH_MICRO_NULL_LOG_H_
#define NODE_BENCH_MICRO_NULL_LOG_H_

#include <string_view>

#include "base/log.h"

namespace bench {

class NullLog {
 public:
  NullLog() {
    base::SetLogSink([](std::string_view entry) { sink = entry.size(); });
  }
  ~NullLog() { base::SetLogSink({}); }
  NullLog(const NullLog&) = delete;
  NullLog& operator=(const NullLog&) = delete;

 private:
  // Written under the log's lock, so the entry cannot be optimised away.
  static inline volatile size_t sink = 0;
};

}  // namespace bench

#endif  // NODE_BENCH_MICRO_NULL_LOG_H_
