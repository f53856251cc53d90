// The node's stop on SIGTERM and SIGINT, from the outside: under a flood of
// keep-alive requests every answer that arrives is whole, the process exits
// 0 within the grace and the port is free; a distribution under way writes
// its whole trace first; every answered claim's log entry is written; a
// second signal ends the process at once with 1; a signal during the
// start-up abandons the rest of it; a node without its API stops cleanly
// too. Each case starts a node of its own.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_load/log_lines.h"
#include "tests/support/peer_read.h"

namespace {

using e2e::NodeProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a stopping node may take, and a margin for a loaded machine to
// reap it.
constexpr auto stopGrace = 5s;
constexpr auto reapMargin = 2s;

size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The length of the complete answer at the front of `bytes` (header block
// and a Content-Length body), or 0 while it is incomplete.
size_t completeAnswer(std::string_view bytes) {
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return 0;
  const size_t at = bytes.substr(0, headEnd).find("\r\nContent-Length: ");
  if (at == std::string_view::npos) return 0;
  const size_t length = std::strtoull(bytes.data() + at + 18, nullptr, 10);
  return bytes.size() >= headEnd + 4 + length ? headEnd + 4 + length : 0;
}

// What one keep-alive client saw: the answers it got whole, and the bytes
// left when the connection ended (a cut answer if not empty).
struct ClientOutcome {
  size_t answers = 0;
  size_t badAnswers = 0;  // whole, but not the expected 200 with the metrics
  std::string leftover;
};

// Sends GET /metrics (an answer of several kilobytes) and reads its answer,
// again and again, until the connection ends or `stop` is set.
ClientOutcome floodClient(const std::atomic<bool>& stop, std::atomic<int>& answering) {
  ClientOutcome out;
  int fd = e2e::Connect();
  if (fd < 0) {
    out.leftover = "cannot connect";
    return out;
  }
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string request = e2e::MakeRequest("GET", "/metrics");
  std::string buffer;
  char chunk[16384];
  while (!stop.load() && e2e::SendAll(fd, request)) {
    size_t length = 0;
    while ((length = completeAnswer(buffer)) == 0) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    if (length == 0) break;
    const std::string_view answer(buffer.data(), length);
    if (!answer.starts_with("HTTP/1.1 200 OK\r\n") ||
        answer.find("\nrelay_validators ") == std::string_view::npos) {
      ++out.badAnswers;
    }
    if (++out.answers == 1) ++answering;
    buffer.erase(0, length);
  }
  out.leftover = buffer;
  ::close(fd);
  return out;
}

// Waits until `count` reaches `all`: every client has had an answer, so
// the stop comes while each is at work however slowly the threads began.
bool waitUntilAll(const std::atomic<int>& count, int all) {
  const Clock::time_point deadline = Clock::now() + 10s;
  while (count.load() < all) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// True when this process can bind the node's port: nothing holds it.
bool portFree() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(e2e::nodePort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

void expectNoSanitizerReport(const NodeProcess& node) { EXPECT_EQ(node.SanitizerReport(), ""); }

TEST(StopTest, SigtermDuringAFloodAnswersWholeAndExitsZero) {
  auto node = NodeProcess::Start();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitReady()) << node->Log();
  constexpr int clients = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> answering{0};
  std::vector<ClientOutcome> outcomes(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(
        [&, i] { outcomes[static_cast<size_t>(i)] = floodClient(stop, answering); });
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(waitUntilAll(answering, clients));

  const Clock::time_point signalled = Clock::now();
  ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
  std::optional<int> status = node->WaitExit(stopGrace + reapMargin);
  const auto took = Clock::now() - signalled;
  stop.store(true);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(status, 0) << node->Log();
  EXPECT_LT(took, stopGrace + reapMargin);
  std::printf(
      "stopped in %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  size_t answered = 0;
  for (const ClientOutcome& o : outcomes) {
    EXPECT_EQ(o.leftover, "") << "an answer was cut off";
    EXPECT_EQ(o.badAnswers, 0u);
    EXPECT_GT(o.answers, 0u);
    answered += o.answers;
  }
  EXPECT_GT(answered, static_cast<size_t>(clients));
  EXPECT_TRUE(portFree());
  EXPECT_EQ(countOf(node->Log(), " Shutting down\n"), 1u) << node->Log();
  expectNoSanitizerReport(*node);
}

// The API's threads write their log entries together once per turn of the
// loop: at a stop, none that waited is lost. Every claim a client had its
// answer to has its entry in the log when the process has exited.
TEST(StopTest, SigtermDuringClaimsLeavesTheEntryOfEveryAnsweredClaim) {
  auto node = NodeProcess::Start();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitReady()) << node->Log();
  constexpr int clients = 4;
  std::atomic<bool> stop{false};
  std::vector<int> answered(clients, 0);
  std::atomic<int> answering{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = e2e::Connect();
      if (fd < 0) return;
      std::string carry;
      for (int n = 0; !stop.load(); ++n) {
        const std::string address = "c" + std::to_string(c) + "-" + std::to_string(n);
        if (!e2e::SendAll(fd, e2e::MakeRequest("GET", "/claim-rewards?address=" + address))) break;
        auto answer = e2e::ReadResponse(fd, carry);
        if (!answer || answer->body != "no rewards available\n") break;
        if (++answered[static_cast<size_t>(c)] == 1) ++answering;
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(waitUntilAll(answering, clients));
  ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
  EXPECT_EQ(node->WaitExit(stopGrace + reapMargin), 0);
  stop.store(true);
  for (std::thread& t : threads) t.join();

  auto entryOf = [](int c, int n) {
    return "Claiming rewards for c" + std::to_string(c) + "-" + std::to_string(n) + ": []";
  };
  for (int c = 0; c < clients; ++c) {
    const int count = answered[static_cast<size_t>(c)];
    ASSERT_GT(count, 0);
    // A client's claims are logged in its order; the log's pipe may still
    // hold the last ones.
    ASSERT_TRUE(node->WaitForLog(entryOf(c, count - 1), 5s)) << entryOf(c, count - 1);
  }
  const e2e_load::LogLines log(node->Log());
  const std::unordered_set<std::string_view> logged(log.Messages().begin(), log.Messages().end());
  for (int c = 0; c < clients; ++c) {
    for (int n = 0; n < answered[static_cast<size_t>(c)]; ++n) {
      ASSERT_TRUE(logged.contains(entryOf(c, n))) << "missing: " << entryOf(c, n);
    }
  }
  expectNoSanitizerReport(*node);
}

TEST(StopTest, SigtermDuringTheDistributionLetsItFinish) {
  auto node = NodeProcess::Start();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitReady()) << node->Log();
  // Validators enough for the distribution to take a while, staked on a few
  // pipelined connections well before it starts.
  constexpr int validators = 6000;
  constexpr int connections = 4;
  std::vector<std::thread> stakers;
  std::atomic<int> staked{0};
  for (int c = 0; c < connections; ++c) {
    stakers.emplace_back([&, c] {
      int fd = e2e::Connect();
      if (fd < 0) return;
      std::string requests;
      for (int i = c; i < validators; i += connections) {
        requests +=
            e2e::MakeRequest("POST", "/stake",
                             "{\"address\":\"v" + std::to_string(i) +
                                 "\",\"target\":\"\",\"amount\":1000,\"stakeType\":\"validator\"}");
      }
      std::thread writer([fd, &requests] { e2e::SendAll(fd, requests); });
      std::string carry;
      for (int i = c; i < validators; i += connections) {
        auto answer = e2e::ReadResponse(fd, carry);
        if (!answer || answer->body != "Stake successful") break;
        ++staked;
      }
      writer.join();
      ::close(fd);
    });
  }
  for (std::thread& t : stakers) t.join();
  ASSERT_EQ(staked.load(), validators);
  ASSERT_FALSE(node->Log().find("Distributing rewards for epoch 1...") != std::string::npos)
      << "staking took past the distribution";

  ASSERT_TRUE(node->WaitForLog("Distributing rewards for epoch 1...", 20s));
  ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
  std::optional<int> status = node->WaitExit(30s);
  EXPECT_EQ(status, 0);
  // The log's pipe may still hold the end of the trace.
  ASSERT_TRUE(node->WaitForLog(" Global Rewards: ", 10s)) << "the distribution's trace was cut";

  std::string log = node->Log();
  for (auto until = Clock::now() + 10s; !log.ends_with("\n") && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    log = node->Log();
  }
  const size_t start = log.find("Distributing rewards for epoch 1...\n");
  const size_t stopping = log.find(" Shutting down\n");
  const size_t end = log.find(" Global Rewards: ");
  ASSERT_NE(stopping, std::string::npos);
  ASSERT_NE(end, std::string::npos) << "the distribution's trace was cut";
  // The signal came while the distribution ran, and it went on to the end.
  EXPECT_LT(start, stopping);
  EXPECT_LT(stopping, end);
  EXPECT_EQ(countOf(log, " Added reward for validator "), static_cast<size_t>(validators) + 1);
  EXPECT_TRUE(log.ends_with("]\n"));  // the last line is the whole global list
  expectNoSanitizerReport(*node);
}

TEST(StopTest, SecondSignalExitsAtOnceWithOne) {
  auto node = NodeProcess::Start();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitReady()) << node->Log();
  // A request in progress holds the stop for up to its grace.
  int fd = e2e::Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::SendAll(fd, "GET /health HTTP/1.1\r\nHo"));
  ASSERT_TRUE(testing_support::WaitPeerRead(fd));
  ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
  ASSERT_TRUE(node->WaitForLog(" Shutting down", 5s));
  EXPECT_TRUE(node->Running());
  const Clock::time_point second = Clock::now();
  ASSERT_EQ(::kill(node->pid(), SIGINT), 0);
  EXPECT_EQ(node->WaitExit(stopGrace), 1);
  EXPECT_LT(Clock::now() - second, 2s);
  ::close(fd);
  expectNoSanitizerReport(*node);
}

// A signal that comes while the start-up is still under way (the port
// accepts before the node's key is made) abandons the rest of it: nothing
// of the start-up follows "Shutting down", neither its stake and mint nor
// the status line that says it succeeded. It used to run on to its end
// beside the stop, and print that line, while a request held the stop.
TEST(StopTest, SignalDuringTheStartUpAbandonsTheRestOfIt) {
  auto node = NodeProcess::Start();
  ASSERT_NE(node, nullptr);
  int fd = -1;
  for (const Clock::time_point until = Clock::now() + 10s; fd < 0 && Clock::now() < until;) {
    fd = e2e::Connect();
    if (fd < 0) std::this_thread::sleep_for(100us);
  }
  ASSERT_GE(fd, 0);
  // A request in progress holds the stop, leaving the start-up the time to
  // end if it goes on.
  ASSERT_TRUE(e2e::SendAll(fd, "GET /health HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(1ms);
  ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
  ASSERT_TRUE(node->WaitForLog(" Shutting down", 5s)) << node->Log();
  std::this_thread::sleep_for(300ms);
  ::close(fd);
  EXPECT_EQ(node->WaitExit(stopGrace + reapMargin), 0) << node->Log();

  const std::string log = node->Log();
  const size_t stopping = log.find(" Shutting down\n");
  const size_t minting = log.find(" Minting 10000 tokens to ");
  if (minting != std::string::npos && minting < stopping) {
    GTEST_SKIP() << "the start-up had come to its mint before the signal";
  }
  EXPECT_EQ(minting, std::string::npos) << log;
  EXPECT_EQ(node->Stdout().find("Blockchain components initialized successfully"),
            std::string::npos)
      << node->Stdout();
  expectNoSanitizerReport(*node);
}

TEST(StopTest, NodeWithoutItsApiStopsCleanly) {
  // Something else holds the port.
  e2e::PortBlocker holder;
  ASSERT_TRUE(holder.listening);

  auto node = NodeProcess::Start();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitForStdout("Blockchain components initialized successfully"));
  ASSERT_TRUE(node->WaitForLog("API server cannot listen on port 8080"));
  ASSERT_EQ(::kill(node->pid(), SIGINT), 0);
  EXPECT_EQ(node->WaitExit(stopGrace), 0);
  EXPECT_EQ(countOf(node->Log(), " Shutting down\n"), 1u);
  expectNoSanitizerReport(*node);
}

}  // namespace
