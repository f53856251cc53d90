// Clients that are slow, stall, vanish or flood: the node cuts off a request
// that takes longer than its time limit, keeps idle keep-alive connections,
// frees everything a vanished client held, answers pipelined floods in order,
// and serves everyone else meanwhile.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_faults/faults_fixture.h"
#include "tests/e2e_load/clients.h"

namespace e2e_faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e_load::Client;
using e2e_load::Socket;

// The node's limit for delivering one request, counted from its first byte.
constexpr auto requestLimit = 30s;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client that sends the start of a request (one byte a second, if
// `trickle`) and then waits for the node to hang up.
struct SlowClient {
  SlowClient(std::string what, std::string start, bool oneByteASecond = false)
      : name(std::move(what)), bytes(std::move(start)), trickle(oneByteASecond) {}

  std::string name;
  std::string bytes;
  bool trickle;

  double closedAfter = -1;  // seconds from the first byte; -1: never closed
  std::string received;

  void Run() {
    Socket socket(e2e::Connect());
    if (!socket.valid()) return;
    Clock::time_point first = Clock::now();
    size_t sent = trickle ? 1 : bytes.size();
    if (!e2e::SendAll(socket.get(), std::string_view(bytes).substr(0, sent))) return;
    while (secondsSince(first) < 45) {
      pollfd p{socket.get(), POLLIN, 0};
      int waitMs = trickle && sent < bytes.size() ? 1000 : 500;
      if (::poll(&p, 1, waitMs) > 0) {
        char chunk[4096];
        ssize_t n = ::recv(socket.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
          closedAfter = secondsSince(first);
          return;
        }
        received.append(chunk, static_cast<size_t>(n));
      } else if (trickle && sent < bytes.size()) {
        if (!e2e::SendAll(socket.get(), std::string_view(bytes).substr(sent++, 1))) {
          closedAfter = secondsSince(first);
          return;
        }
      }
    }
  }
};

TEST_F(FaultsTest, SlowAndStalledRequestsAreCutOffAtTheTimeLimit) {
  std::string longClaim = e2e::MakeRequest("GET", "/claim-rewards?address=" + std::string(60, 's'));
  std::vector<SlowClient> slow = {
      {"header block that stops", "GET /claim-rewards?address=slow HTTP/1.1\r\nHost: x\r\n"},
      {"body that never ends",
       "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"address\":"},
      {"one byte a second", longClaim, true},
  };
  // A keep-alive connection that falls silent after an answer is idle, not
  // slow: it must outlive the request limit.
  Client idle;
  ASSERT_TRUE(idle.Call(e2e::MakeRequest("OPTIONS", "/stake")));

  Clock::time_point start = Clock::now();
  int served = 0;
  int wrong = 0;
  {
    std::vector<std::jthread> threads;
    for (SlowClient& c : slow) threads.emplace_back([&c] { c.Run(); });
    // Others are served at once while the slow ones hold their connections.
    while (Clock::now() < start + requestLimit + 3s) {
      auto answer = e2e::Exchange(e2e::MakeRequest("GET", "/claim-rewards?address=quick"), 2s);
      ++served;
      if (!answer || answer->body != "no rewards available\n") ++wrong;
      std::this_thread::sleep_for(250ms);
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << served << " quick requests";
  for (const SlowClient& c : slow) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(c.closedAfter, 29.0);
    EXPECT_LE(c.closedAfter, 36.0);
    // Cut off without an answer, or told so with 408.
    EXPECT_TRUE(c.received.empty() || c.received.rfind("HTTP/1.1 408 ", 0) == 0) << c.received;
  }
  auto stillThere = idle.Call(e2e::MakeRequest("OPTIONS", "/stake"));
  ASSERT_TRUE(stillThere) << "idle keep-alive connection was closed at the request limit";
  EXPECT_EQ(stillThere->status, 200);
  ExpectStillServing();
}

TEST_F(FaultsTest, ClientsThatVanishMidRequestOrMidAnswerLeaveNothingBehind) {
  size_t baseFiles = e2e_load::OpenFileCount(node->pid());
  const std::string partial[] = {
      "GET /claim-rewards?addr",
      "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Le",
      "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"address\":\"gone\",",
      "POST /stake HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"addr",
  };
  for (int round = 0; round < 25; ++round) {
    for (const std::string& bytes : partial) {
      Socket socket(e2e::Connect());
      ASSERT_TRUE(socket.valid());
      ASSERT_TRUE(e2e::SendAll(socket.get(), bytes));
      if (round % 2 == 0) socket.Reset();  // else a plain close
    }
  }
  // Mid-answer: thousands of pipelined requests, one answer read, then a
  // reset while the node still has answers to write.
  std::string pipelined;
  for (int i = 0; i < 5000; ++i) pipelined += e2e::MakeRequest("OPTIONS", "/claim-rewards");
  for (int round = 0; round < 10; ++round) {
    Client client;
    ASSERT_TRUE(client.valid());
    std::jthread writer([&] { e2e::SendAll(client.fd(), pipelined); });
    std::string carry;
    EXPECT_TRUE(e2e::ReadResponse(client.fd(), carry));
    client.Shutdown();
    writer.join();
    client.Reset();
  }
  EXPECT_TRUE(e2e_load::WaitForOpenFiles(node->pid(), baseFiles, true, 10s))
      << e2e_load::OpenFileCount(node->pid()) << " descriptors open, " << baseFiles << " before";
  ExpectStillServing();
}

TEST_F(FaultsTest, PipelinedFloodsAreAnsweredInOrderWithoutStarvingOthers) {
  constexpr int connections = 4;
  constexpr int perConnection = 5000;
  uint64_t rssBefore = e2e_load::ResidentKiB(node->pid());
  std::atomic<int> wrong{0};
  std::atomic<int> finished{0};
  uint64_t rssPeak = rssBefore;
  int quickWrong = 0;
  {
    std::vector<std::jthread> floods;
    for (int c = 0; c < connections; ++c) {
      floods.emplace_back([&, c] {
        Client client;
        std::string prefix = "/flood-" + std::to_string(c) + "-";
        std::string all;
        for (int k = 0; k < perConnection; ++k) {
          all += e2e::MakeRequest("GET", "/" + prefix + std::to_string(k));
        }
        // The writer sends everything at once; reading starts late, so the
        // node has to hold back instead of buffering the flood.
        std::jthread writer([&] { e2e::SendAll(client.fd(), all); });
        std::this_thread::sleep_for(500ms);
        std::string carry;
        for (int k = 0; k < perConnection; ++k) {
          auto answer = e2e::ReadResponse(client.fd(), carry, 10s);
          if (!answer || answer->status != 301 ||
              answer->Header("Location") != prefix + std::to_string(k)) {
            ++wrong;
            break;
          }
        }
        client.Shutdown();  // lets a writer still blocked in send return
        ++finished;
      });
    }
    // Meanwhile other clients are answered promptly.
    while (finished.load() < connections) {
      auto answer = e2e::Exchange(e2e::MakeRequest("OPTIONS", "/stake"), 2s);
      if (!answer || answer->status != 200) ++quickWrong;
      rssPeak = std::max(rssPeak, e2e_load::ResidentKiB(node->pid()));
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(quickWrong, 0);
  ::testing::Test::RecordProperty("flood_rss_growth_kib", static_cast<int>(rssPeak - rssBefore));
  EXPECT_LT(rssPeak - rssBefore, 64u * 1024);
  ExpectStillServing();
}

}  // namespace
}  // namespace e2e_faults
