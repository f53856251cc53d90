// The metrics exposition (its text format, exact integers, cumulative
// histograms), the server's counters, and the /metrics and /health routes
// under the router's rules.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/exposition.h"
#include "api/metrics.h"
#include "api/operations.h"
#include "api/process_metrics.h"
#include "api/router.h"
#include "tests/api/request.h"

namespace {

namespace http = boost::beast::http;
using api_test::MakeRequest;
using std::chrono::nanoseconds;

TEST(ExpositionTest, WritesFamiliesSamplesAndExactIntegers) {
  api::Exposition out;
  out.Family("relay_big", "gauge", "A big one.");
  out.Sample("relay_big", std::numeric_limits<uint64_t>::max());
  out.Sample("relay_big", {{"a", "x"}, {"b", "q\"\\\n"}}, (uint64_t{1} << 53) + 1);
  out.Sample("relay_signed", int64_t{-3});
  out.Sample("relay_float", 0.25);
  out.Sample("relay_float", std::numeric_limits<double>::infinity());
  EXPECT_EQ(out.Text(),
            "# HELP relay_big A big one.\n"
            "# TYPE relay_big gauge\n"
            "relay_big 18446744073709551615\n"
            "relay_big{a=\"x\",b=\"q\\\"\\\\\\n\"} 9007199254740993\n"
            "relay_signed -3\n"
            "relay_float 0.25\n"
            "relay_float +Inf\n");
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeAndEndWithInf) {
  const std::string_view bounds[] = {"0.1", "1"};
  const uint64_t counts[] = {2, 0, 3};  // 3 above the last bound
  api::Exposition labelled;
  labelled.Histogram("h", {"route", "stake"}, bounds, counts, 4.5);
  EXPECT_EQ(labelled.Text(),
            "h_bucket{route=\"stake\",le=\"0.1\"} 2\n"
            "h_bucket{route=\"stake\",le=\"1\"} 2\n"
            "h_bucket{route=\"stake\",le=\"+Inf\"} 5\n"
            "h_sum{route=\"stake\"} 4.5\n"
            "h_count{route=\"stake\"} 5\n");
  api::Exposition bare;
  bare.Histogram("h", {}, bounds, counts, 0);
  EXPECT_EQ(bare.Text(),
            "h_bucket{le=\"0.1\"} 2\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 5\n"
            "h_sum 0\nh_count 5\n");
}

TEST(HttpMetricsTest, CountsStatusesAndLatencyBuckets) {
  api::HttpMetrics m;
  // A bound is inclusive: 50 µs falls in the first bucket, 50 µs + 1 ns in
  // the second; above 1 s is the last.
  struct Case {
    nanoseconds elapsed;
    size_t bucket;
  } cases[] = {{nanoseconds(0), 0},
               {nanoseconds(50'000), 0},
               {nanoseconds(50'001), 1},
               {nanoseconds(1'000'000'000), 13},
               {nanoseconds(1'000'000'001), 14},
               {nanoseconds(-5), 0}};
  for (const Case& c : cases) {
    api::HttpMetrics one;
    one.CountRequest(2, 200, c.elapsed);
    for (size_t i = 0; i <= api::latencyBoundsNanos.size(); ++i) {
      EXPECT_EQ(one.LatencyBucket(2, i), i == c.bucket ? 1u : 0u) << c.elapsed.count() << " " << i;
    }
  }
  m.CountRequest(0, 200, nanoseconds(10));
  m.CountRequest(0, 200, nanoseconds(20));
  m.CountRequest(0, 404, nanoseconds(30));
  m.CountRequest(0, 99, nanoseconds(40));  // no such status: only its latency counts
  EXPECT_EQ(m.Requests(0, 200), 2u);
  EXPECT_EQ(m.Requests(0, 404), 1u);
  EXPECT_EQ(m.Requests(1, 200), 0u);
  EXPECT_EQ(m.LatencySumNanos(0), 100u);
  m.ConnectionOpened();
  m.ConnectionOpened();
  m.ConnectionClosed();
  EXPECT_EQ(m.ConnectionsAccepted(), 2u);
  EXPECT_EQ(m.ConnectionsOpen(), 1u);
}

// The index of `label` among the route labels.
size_t routeIndex(std::string_view label) {
  auto labels = api::RouteLabels();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == label) return i;
  }
  ADD_FAILURE() << "no route label " << label;
  return 0;
}

TEST(OperationsTest, RouterCountsEachAnswerUnderItsRoute) {
  auto labels = api::RouteLabels();
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back(), "other");
  for (std::string_view l : {"stake", "unstake", "claim-rewards", "metrics", "health"}) {
    routeIndex(l);
  }
  struct Case {
    std::string_view method, target, label;
    unsigned status;
  } cases[] = {
      {"POST", "/stake", "stake", 400},  {"GET", "/stake", "stake", 405},
      {"GET", "/health", "health", 503}, {"GET", "/nowhere", "other", 404},
      {"GET", "//stake", "other", 301},  {"GET", "/%zz", "other", 400},
  };
  api_test::TestNode node;
  for (const Case& c : cases) {
    const size_t route = routeIndex(c.label);
    const uint64_t before = api::ServerMetrics().Requests(route, c.status);
    api::Response r = api::Route(MakeRequest(c.method, c.target), node.state);
    EXPECT_EQ(static_cast<unsigned>(r.status), c.status) << c.target;
    EXPECT_EQ(api::ServerMetrics().Requests(route, c.status), before + 1) << c.target;
  }
}

TEST(OperationsTest, MetricsAndHealthFollowTheRouterRules) {
  api_test::TestNode node;
  struct Case {
    std::string_view method, target;
    http::status status;
    std::string_view contentType;
  } cases[] = {
      {"GET", "/metrics", http::status::ok, "text/plain; version=0.0.4"},
      {"GET", "/metrics?x=1", http::status::ok, "text/plain; version=0.0.4"},
      {"OPTIONS", "/metrics", http::status::ok, ""},
      {"OPTIONS", "/health", http::status::ok, ""},
      {"GET", "/health", http::status::service_unavailable, "text/plain; charset=utf-8"},
      {"POST", "/metrics", http::status::method_not_allowed, ""},
      {"HEAD", "/health", http::status::method_not_allowed, ""},
      {"GET", "/metrics/./", http::status::moved_permanently, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    api::Response r = api::Route(MakeRequest(c.method, c.target), node.state);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Find("Content-Type"), c.contentType);
    const bool cors = c.status == http::status::ok || c.contentType != "";
    EXPECT_EQ(r.Find("Access-Control-Allow-Origin"), cors ? "*" : "");
    EXPECT_EQ(r.Find("Access-Control-Allow-Methods"), cors ? "GET, OPTIONS" : "");
    if (c.method == "OPTIONS") {
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_EQ(api::Route(MakeRequest("GET", "/health"), node.state).body, "starting\n");
  node.state.MarkReady();
  api::Response ready = api::Route(MakeRequest("GET", "/health"), node.state);
  EXPECT_EQ(ready.status, http::status::ok);
  EXPECT_EQ(ready.body, "ok\n");
}

TEST(OperationsTest, MetricsShowTheNodesFiguresExactly) {
  api_test::TestNode node;
  const uint64_t big = (uint64_t{1} << 53) + 1;  // no double holds it
  ASSERT_TRUE(node.registry.StakeTokens("V", "", big, "validator").ok());
  ASSERT_TRUE(node.registry.StakeTokens("D", "V", 2, "delegator").ok());
  ASSERT_TRUE(node.token->Mint("X", std::numeric_limits<uint64_t>::max()).ok());
  api::HttpMetrics metrics;
  metrics.CountRequest(0, 200, nanoseconds(75'000));
  const std::string_view labels[] = {"stake", "other"};
  const std::string text = api::MetricsText(metrics, labels, node.state);
  for (std::string_view line : {
           "relay_validators 1\n",
           "relay_active_validators 1\n",
           "relay_stakes 2\n",
           "relay_unclaimed_rewards 0\n",
           "relay_total_stake 9007199254740995\n",
           "relay_token_supply 18446744073709551615\n",
           "relay_last_epoch 0\n",
           "relay_rewards_minted_total 0\n",
           "relay_reward_mint_failures_total 0\n",
           "relay_log_write_failures_total 0\n",
           "relay_http_requests_total{route=\"stake\",code=\"200\"} 1\n",
           "relay_http_request_duration_seconds_bucket{route=\"stake\",le=\"0.00005\"} 0\n",
           "relay_http_request_duration_seconds_bucket{route=\"stake\",le=\"0.0001\"} 1\n",
           "relay_http_request_duration_seconds_bucket{route=\"other\",le=\"+Inf\"} 0\n",
           "relay_http_request_duration_seconds_sum{route=\"stake\"} 7.5e-05\n",
           "relay_http_request_duration_seconds_count{route=\"stake\"} 1\n",
           "relay_http_connections_open 0\n",
           "relay_http_requests_refused_total{reason=\"header_too_large\"} 0\n",
           "# TYPE process_resident_memory_bytes gauge\n",
           "# TYPE process_open_fds gauge\n",
           "# TYPE process_max_fds gauge\n",
           "# TYPE process_cpu_seconds_total counter\n",
           "# TYPE process_start_time_seconds gauge\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
  // No series of a route/code pair that never happened.
  EXPECT_EQ(text.find("route=\"other\",code="), std::string::npos);
}

uint64_t exposedOpenDescriptors() {
  api::Exposition out;
  api::WriteProcessMetrics(out);
  const std::string& text = out.Text();
  const std::string name = "\nprocess_open_fds ";
  const size_t at = text.find(name);
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size()));
}

std::vector<int> openNull(int count) {
  std::vector<int> opened;
  for (int i = 0; i < count; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return opened;
}

// Kernels before 6.2 give no count by a stat of /proc/self/fd: there the
// descriptors are listed, and a listing is given again for a second.
void waitForAFreshListing() {
  struct stat fdDirectory {};
  if (::stat("/proc/self/fd", &fdDirectory) == 0 && fdDirectory.st_size == 0) {
    std::this_thread::sleep_for(api::listedDescriptorsMaxAge);
  }
}

// The descriptor count is exact: each descriptor opened counts once.
TEST(ProcessMetricsTest, OpenDescriptorsCountEachOneOpen) {
  waitForAFreshListing();
  const uint64_t before = exposedOpenDescriptors();
  const std::vector<int> opened = openNull(100);
  waitForAFreshListing();
  EXPECT_EQ(exposedOpenDescriptors(), before + 100);
  for (int fd : opened) ::close(fd);
  waitForAFreshListing();
  EXPECT_EQ(exposedOpenDescriptors(), before);
}

// Where the descriptors must be listed to be counted, the listing counts
// what the scrape would, and is given again, however often asked for, until
// it is listedDescriptorsMaxAge old.
TEST(ProcessMetricsTest, ListedDescriptorsAreListedAtMostOnceInTheirMaxAge) {
  using namespace std::chrono_literals;
  // Times of the test's own, far past any other caller's.
  const auto start = std::chrono::steady_clock::now() + 24h;
  const std::optional<uint64_t> listed = api::ListedOpenDescriptors(start);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, exposedOpenDescriptors());
  const std::vector<int> opened = openNull(100);
  EXPECT_EQ(api::ListedOpenDescriptors(start + api::listedDescriptorsMaxAge - 1ms), listed);
  EXPECT_EQ(api::ListedOpenDescriptors(start + api::listedDescriptorsMaxAge), *listed + 100);
  for (int fd : opened) ::close(fd);
  // A time before the last listing's lists again.
  EXPECT_EQ(api::ListedOpenDescriptors(start), *listed);
}

bool exposesStartTime() {
  api::Exposition out;
  api::WriteProcessMetrics(out);
  return out.Text().find("\nprocess_start_time_seconds ") != std::string::npos;
}

// A scrape made while no descriptor is free cannot read the start time and
// leaves it out; the scrapes after it show it again, where the failed read
// used to be kept for the life of the process. In a process of its own, so
// that no scrape of another test has read it first.
TEST(ProcessMetricsDeathTest, StartTimeReadWithoutADescriptorFreeIsReadAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 256;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(10);
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
        const bool shownWithoutDescriptors = exposesStartTime();
        for (int fd : taken) ::close(fd);
        std::_Exit(shownWithoutDescriptors ? 11 : exposesStartTime() ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
