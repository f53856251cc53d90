// Out of file descriptors: the node, started under a low open-files limit,
// logs each failed accept with the system's reason and retries at a steady
// pace without flooding its log, still serves the connections it holds, and
// takes new clients again once descriptors are free, all without a
// sanitizer report.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_load/clients.h"

namespace e2e_faults {
namespace {

using namespace std::chrono_literals;
using e2e_load::Client;

constexpr uint64_t nodeFileLimit = 64;
// Clearly more connections than the node has descriptors for.
constexpr size_t clientCount = 120;
constexpr std::string_view acceptFailed = "API server accept failed, retrying: ";
constexpr std::string_view outOfFiles = "API server accept failed, retrying: Too many open files";

size_t countOccurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

TEST(FdExhaustionTest, NodeRetriesAcceptsAndServesAgainOnceDescriptorsAreFree) {
  e2e::StartOptions options;
  options.openFilesLimit = nodeFileLimit;
  auto node = e2e_load::StartReady(options);
  ASSERT_NE(node, nullptr);

  // The kernel completes these connections into the listen queue; the node
  // accepts until its descriptors run out.
  std::vector<Client> held(clientCount);
  for (const Client& c : held) ASSERT_TRUE(c.valid());
  ASSERT_TRUE(node->WaitForLog(outOfFiles, 10s)) << node->Log();

  // It retries after a pause instead of spinning on the failing accept:
  // about ten tries a second, and no other lines pile up meanwhile.
  size_t before = countOccurrences(node->Log(), acceptFailed);
  std::this_thread::sleep_for(1s);
  const std::string log = node->Log();
  size_t perSecond = countOccurrences(log, acceptFailed) - before;
  ::testing::Test::RecordProperty("accept_failures_per_second", static_cast<int>(perSecond));
  EXPECT_LE(perSecond, 20u);
  const std::string sinceFirstFailure = log.substr(std::min(log.find(outOfFiles), log.size()));
  EXPECT_LE(countOccurrences(sinceFirstFailure, "\n"), 20u) << sinceFirstFailure;

  // A connection accepted before the descriptors ran out is still served.
  auto first = held.front().Call(e2e::MakeRequest("OPTIONS", "/stake"));
  ASSERT_TRUE(first) << "an accepted connection went unanswered";
  EXPECT_EQ(first->status, 200);

  // Once the clients are gone the node takes new ones again, at the latest
  // at its next retry, and as many as its limit allows.
  held.clear();
  std::optional<e2e::HttpResponse> back;
  for (int attempt = 0; attempt < 20 && !back; ++attempt) {
    back = e2e::Exchange(e2e::MakeRequest("GET", "/other"), 1s);
  }
  ASSERT_TRUE(back) << "no new connection was answered";
  EXPECT_EQ(back->status, 404);
  std::vector<Client> fresh(nodeFileLimit / 2);
  for (size_t i = 0; i < fresh.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(e2e_load::ExpectNoRewards(
        fresh[i].Call(e2e::MakeRequest("GET", "/claim-rewards?address=back"), 10s),
        "client " + std::to_string(i) + " after the descriptors were freed"));
  }
  e2e_load::ExpectHealthy(*node);
}

}  // namespace
}  // namespace e2e_faults
