// Clients that are slow, stall, vanish or flood: the node holds a slow
// request without answering it too early, cuts it off at its time limit,
// frees everything a vanished client held, answers pipelined floods in order,
// and serves everyone else meanwhile.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client that sends the start of a request (one byte a second, if
// `trickle`), then holds the connection for a while, noting what comes back.
struct SlowClient {
  SlowClient(std::string what, std::string start, bool oneByteASecond = false)
      : name(std::move(what)), bytes(std::move(start)), trickle(oneByteASecond) {}

  std::string name;
  std::string bytes;
  bool trickle;

  double closedAfter = -1;  // seconds from the first byte; -1: not closed
  std::string received;

  void Run(std::chrono::seconds holdFor) {
    Socket socket(e2e::Connect());
    if (!socket.valid()) return;
    Clock::time_point first = Clock::now();
    size_t sent = trickle ? 1 : bytes.size();
    if (!e2e::SendAll(socket.get(), std::string_view(bytes).substr(0, sent))) return;
    while (secondsSince(first) < static_cast<double>(holdFor.count())) {
      pollfd p{socket.get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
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

std::vector<SlowClient> slowClients() {
  return {
      {"header block that stops", "GET /claim-rewards?address=slow HTTP/1.1\r\nHost: x\r\n"},
      {"body that never ends",
       "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"address\":"},
      {"one byte a second",
       e2e::MakeRequest("GET", "/claim-rewards?address=" + std::string(60, 's')), true},
  };
}

// A quick request's answer comes within this while slow clients are held:
// 1 s, or 4 s in the sanitizer builds, several times slower on a machine
// that runs their other suites beside. A node held up by a slow client
// would be held for the whole hold, 5 s at least.
constexpr std::chrono::seconds quickTimeout{e2e::sanitizerBuild ? 4 : 1};

// Holds the slow clients for `holdFor` while quick requests go on beside
// them; every quick one must be answered at once.
void holdSlowClients(std::vector<SlowClient>& slow, std::chrono::seconds holdFor) {
  Clock::time_point start = Clock::now();
  int served = 0;
  int wrong = 0;
  {
    std::vector<std::jthread> threads;
    for (SlowClient& c : slow) threads.emplace_back([&c, holdFor] { c.Run(holdFor); });
    while (Clock::now() < start + holdFor) {
      auto answer =
          e2e::Exchange(e2e::MakeRequest("GET", "/claim-rewards?address=quick"), quickTimeout);
      ++served;
      if (!answer || !e2e_load::IsNoRewards(*answer)) ++wrong;
      std::this_thread::sleep_for(250ms);
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << served << " quick requests";
}

// Within the time limit a slow request is neither answered nor dropped.
TEST_F(FaultsTest, SlowAndStalledClientsHoldUpNoOne) {
  std::vector<SlowClient> slow = slowClients();
  holdSlowClients(slow, 5s);
  for (const SlowClient& c : slow) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.closedAfter, -1);
    EXPECT_EQ(c.received, "");
  }
  ExpectStillServing();
}

// The same clients held past the 30 s request limit are cut off at it. Left
// out of the regular run, since the HTTP suite already waits out that limit
// once; run it with --gtest_also_run_disabled_tests.
TEST_F(FaultsTest, DISABLED_SlowAndStalledRequestsAreCutOffAtTheTimeLimit) {
  std::vector<SlowClient> slow = slowClients();
  // A keep-alive connection that falls silent after an answer is idle, not
  // slow: it must outlive the request limit.
  Client idle;
  ASSERT_TRUE(idle.Call(e2e::MakeRequest("OPTIONS", "/stake")));
  holdSlowClients(slow, 36s);
  for (const SlowClient& c : slow) {
    SCOPED_TRACE(c.name);
    std::printf("%s: closed after %.2f s\n", c.name.c_str(), c.closedAfter);
    EXPECT_GE(c.closedAfter, 29.0);
    EXPECT_LE(c.closedAfter, 35.0);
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
  // Mid-answer: 8 MB of answers asked for (redirects that echo a long path)
  // against a small receive buffer, one answer read, then a reset while the
  // node is still writing.
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) {
    pipelined += e2e::MakeRequest("GET", "//" + std::string(4000, 'v'));
  }
  for (int round = 0; round < 5; ++round) {
    Client client;
    ASSERT_TRUE(client.valid());
    int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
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

// What a flooding connection can make the node hold: its unparsed input
// (api::maxInputBytes, 80 KiB) and its answers waiting to be sent
// (api::outputHighWater, 64 KiB, plus the answer that passed it), with room
// for the allocator's rounding and the pages the loop threads touch.
constexpr uint64_t floodBufferKiB = 80 + 64 + 16;
constexpr uint64_t floodSlackKiB = 2 * 1024;
// The sanitizers' shadow memory and quarantine keep freed blocks resident,
// so their builds check the floods against the looser bound the suite had
// before (64 MiB); the release build holds the tight one.
constexpr bool floodBoundIsTight = !e2e::sanitizerBuild;

TEST_F(FaultsTest, PipelinedFloodsAreAnsweredInOrderWithoutStarvingOthers) {
  constexpr int connections = 4;
  constexpr uint64_t floodGrowthLimitKiB =
      floodBoundIsTight ? connections * floodBufferKiB + floodSlackKiB : 64 * 1024;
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
  std::printf("pipelined floods: resident memory grew by %llu KiB at most\n",
              static_cast<unsigned long long>(rssPeak - rssBefore));
  EXPECT_LT(rssPeak - rssBefore, floodGrowthLimitKiB);
  ExpectStillServing();
}

}  // namespace
}  // namespace e2e_faults
