// LogCapture: collects the node's log entries for the life of the object, for
// tests that check exact log lines. Entries are appended under the log's own
// lock; read them once the threads that log have finished.
#ifndef NODE_TESTS_SUPPORT_LOG_CAPTURE_H_
#define NODE_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view entry) { entries.emplace_back(entry); });
  }
  ~LogCapture() { base::SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages: each entry without its "YYYY/MM/DD HH:MM:SS " prefix and
  // its final line feed.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      std::string m = e.size() >= 20 ? e.substr(20) : e;
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(std::move(m));
    }
    return out;
  }

  std::vector<std::string> entries;
};

// Drops every log entry while it lives, through a sink that allocates
// nothing (so it can stay in place while allocations are made to fail).
class SilentLog {
 public:
  SilentLog() {
    base::SetLogSink([](std::string_view) {});
  }
  ~SilentLog() { base::SetLogSink({}); }
  SilentLog(const SilentLog&) = delete;
  SilentLog& operator=(const SilentLog&) = delete;
};

}  // namespace testing_support

#endif  // NODE_TESTS_SUPPORT_LOG_CAPTURE_H_
