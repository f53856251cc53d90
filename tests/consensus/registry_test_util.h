// Helpers shared by the registry tests: capturing the log, and staking steps
// that must succeed. The capture replaces the process-wide log sink, so use
// it from one test at a time (GoogleTest runs a binary's tests in sequence).
#ifndef NODE_TESTS_CONSENSUS_REGISTRY_TEST_UTIL_H_
#define NODE_TESTS_CONSENSUS_REGISTRY_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "consensus/pos.h"

namespace consensus_test {

// Collects every log message, without its "YYYY/MM/DD HH:MM:SS " prefix and
// final line feed, while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view entry) {
      // The sink runs under the log's own lock, so no further locking here.
      std::string_view message = entry.substr(std::min<size_t>(20, entry.size()));
      if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
      messages.emplace_back(message);
    });
  }
  ~LogCapture() { base::SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages;
};

inline void mustStake(consensus::Registry& registry, std::string_view address,
                      std::string_view target, uint64_t amount, std::string_view type) {
  base::Error err = registry.StakeTokens(address, target, amount, type);
  ASSERT_TRUE(err.ok()) << address << ": " << err.message();
}

inline void mustUnstake(consensus::Registry& registry, std::string_view address, uint64_t amount) {
  base::Error err = registry.UnstakeTokens(address, amount);
  ASSERT_TRUE(err.ok()) << address << ": " << err.message();
}

}  // namespace consensus_test

#endif  // NODE_TESTS_CONSENSUS_REGISTRY_TEST_UTIL_H_
