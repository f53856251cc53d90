// Thousands of idle connections: the node holds them all open, keeps serving
// other clients beside them at normal speed, holds its memory within a fixed
// bound and gives every descriptor back once the clients have gone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_load/clients.h"

namespace e2e_load {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t idleCount = 5000;
constexpr int servedThreads = 4;
constexpr int servedPerThread = 250;
// The node's own descriptors come and go by a few (the connection that
// probed its port at start may still be open when the count is taken).
constexpr size_t fileCountSlack = 8;

// Resident memory the node may grow by while it holds the idle connections:
// 2.5 KiB each. The sanitizers' shadow memory and quarantine multiply what
// each one costs, so their builds allow about twenty times as much.
constexpr uint64_t growthLimitKiB = e2e::sanitizerBuild ? 256 * 1024 : idleCount * 5 / 2;

// One request of the served clients' mix, and whether its answer is right.
std::string servedRequest(int k) {
  switch (k % 3) {
    case 0:
      return e2e::MakeRequest("OPTIONS", "/stake");
    case 1:
      return StakeRequest("served-" + std::to_string(k), "", 1000, "validator");
    default:
      return ClaimRequest("served-nobody");
  }
}

bool servedAnswerIsRight(int k, const e2e::HttpResponse& r) {
  switch (k % 3) {
    case 0:
      return r.status == 200 && r.body.empty() && r.Header("Access-Control-Allow-Origin") == "*";
    case 1:
      return r.status == 200 && r.body == "Stake successful";
    default:
      return IsNoRewards(r);
  }
}

TEST(IdleConnectionsTest, ManyIdleConnectionsCostBoundedMemoryAndBlockNoOne) {
  auto node = StartReadyForClients(idleCount + servedThreads);
  ASSERT_NE(node, nullptr);
  size_t baseFiles = OpenFileCount(node->pid());
  uint64_t baseRss = ResidentKiB(node->pid());

  // Half of them never send a byte; the other half are keep-alive
  // connections that had one request answered and then fell silent.
  std::vector<Client> idle(idleCount);
  for (size_t i = 0; i < idleCount; ++i) {
    ASSERT_TRUE(idle[i].valid()) << "connection " << i;
    if (i % 2 == 1) {
      auto answer = idle[i].Call(e2e::MakeRequest("OPTIONS", "/unstake"));
      ASSERT_TRUE(answer && answer->status == 200) << "connection " << i;
    }
  }
  ASSERT_TRUE(WaitForOpenFiles(node->pid(), baseFiles + idleCount - fileCountSlack, false, 20s))
      << OpenFileCount(node->pid()) << " descriptors open";

  std::atomic<int> wrong{0};
  std::atomic<int64_t> slowestMs{0};
  {
    std::vector<std::jthread> served;
    for (int t = 0; t < servedThreads; ++t) {
      served.emplace_back([&, t] {
        for (int n = 0; n < servedPerThread; ++n) {
          int k = t * servedPerThread + n;
          Clock::time_point sent = Clock::now();
          auto answer = e2e::Exchange(servedRequest(k));
          int64_t ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
          int64_t seen = slowestMs.load();
          while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
          }
          if (!answer || !servedAnswerIsRight(k, *answer)) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(slowestMs.load(), 2000);

  // The idle connections are still open and still served.
  for (size_t i = 0; i < idleCount; i += 50) {
    ASSERT_NO_FATAL_FAILURE(ExpectNoRewards(idle[i].Call(ClaimRequest("idle-nobody")),
                                            "idle connection " + std::to_string(i)));
  }

  uint64_t held = ResidentKiB(node->pid());
  uint64_t peak = node->PeakRssKiB();
  ::testing::Test::RecordProperty("start_rss_kib", static_cast<int>(baseRss));
  ::testing::Test::RecordProperty("held_rss_kib", static_cast<int>(held));
  ::testing::Test::RecordProperty("peak_rss_kib", static_cast<int>(peak));
  ::testing::Test::RecordProperty("slowest_served_ms", static_cast<int>(slowestMs.load()));
  std::printf(
      "node resident memory: %llu KiB at start, %llu KiB with %zu idle connections, "
      "peak %llu KiB\n",
      static_cast<unsigned long long>(baseRss), static_cast<unsigned long long>(held), idleCount,
      static_cast<unsigned long long>(peak));
  EXPECT_LT(held - baseRss, growthLimitKiB);

  // Every session ends with its client and gives its descriptor back.
  idle.clear();
  EXPECT_TRUE(WaitForOpenFiles(node->pid(), baseFiles + fileCountSlack, true, 10s))
      << OpenFileCount(node->pid()) << " descriptors still open";
  auto after = e2e::Exchange(servedRequest(0));
  ASSERT_TRUE(after);
  EXPECT_TRUE(servedAnswerIsRight(0, *after));
  ExpectHealthy(*node);
}

}  // namespace
}  // namespace e2e_load
