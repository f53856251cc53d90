// The connection limit: the node, started under a low open-files limit,
// admits as many connections as its descriptors allow less its reserve.
// With a request begun on each, it closes those over the limit at once,
// logs one line when it reaches the limit and one when it is below it
// again, still serves the connections it holds, and takes new clients once
// they close. Idle connections and stalled requests at the limit give way to
// new clients.
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_load/clients.h"
#include "tests/support/peer_read.h"

namespace e2e_faults {
namespace {

using namespace std::chrono_literals;
using e2e_load::Client;

// What the node leaves for itself of its open-files limit (api/server_load.h):
// a fixed reserve and three descriptors for each of its loop threads.
constexpr size_t reservedDescriptors(size_t loops) { return 8 + 3 * loops; }
// The node runs one loop thread per CPU it may run on, as this test may.
size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&set));
}
constexpr size_t connectionLimit = 48;
const uint64_t nodeFileLimit = reservedDescriptors(usableCpus()) + connectionLimit;
// Clearly more connections than the limit.
constexpr size_t clientCount = 120;
constexpr std::string_view limitReached =
    "API server reached its limit of 48 open connections: closing new ones at once";
constexpr std::string_view limitCleared =
    "API server is below its limit of 48 open connections again: accepting new ones";

// True when the node has closed `fd`'s connection (end of stream or a
// reset waits to be read); false while it is open with nothing to read.
bool closedByNode(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

size_t closedCount(const std::vector<Client>& clients) {
  return static_cast<size_t>(std::count_if(clients.begin(), clients.end(),
                                           [](const Client& c) { return closedByNode(c.fd()); }));
}

// A request in two parts: the first leaves it begun, so that its connection
// is not idle, and does not give way to a new one until the request has
// stalled (1 s after its first byte).
const std::string held = e2e::MakeRequest("OPTIONS", "/stake");
const std::string_view heldBegun = std::string_view(held).substr(0, 20);
const std::string_view heldRest = std::string_view(held).substr(20);
// Begins a request on `client`'s connection, and waits until the node has
// read it.
bool beginRequest(Client& client) {
  return client.Send(heldBegun) && testing_support::WaitPeerRead(client.fd());
}

TEST(ConnectionLimitTest, ConnectionsOverTheLimitAreClosedAtOnceAndServedAgainOnceOthersClose) {
  e2e::StartOptions options;
  options.openFilesLimit = nodeFileLimit;
  auto node = e2e_load::StartReady(options);
  ASSERT_NE(node, nullptr);
  // The readiness probe's connection must be gone first: closed while the
  // clients below arrive, it would free a place at the limit and the node
  // would rightly say twice that it reached it.
  const size_t baseFiles = e2e_load::SettledOpenFileCount(node->pid());

  // Each connection's request is begun before the next one connects: in
  // the node's hands or in its socket, either way not idle.
  std::vector<Client> clients;
  for (size_t i = 0; i < clientCount; ++i) {
    ASSERT_TRUE(clients.emplace_back().valid());
    ASSERT_TRUE(clients.back().Send(heldBegun));
  }
  ASSERT_TRUE(node->WaitForLog(limitReached, 10s)) << node->Log();
  // Those over the limit are closed without a byte read or written, at
  // once: sooner than any timer of the node's (the shortest, the linger
  // after an answer, is 2 s) would close them. The rest stay open.
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  while (closedCount(clients) < clientCount - connectionLimit &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);  // for one closed too many to show
  EXPECT_EQ(closedCount(clients), clientCount - connectionLimit);

  // A connection admitted before the limit is still served.
  auto first = clients.front().Call(heldRest);
  ASSERT_TRUE(first) << "an admitted connection went unanswered";
  EXPECT_EQ(first->status, 200);

  // Once the clients are gone the node takes new ones again, up to its
  // limit, and says so once.
  clients.clear();
  ASSERT_TRUE(e2e_load::WaitForOpenFiles(node->pid(), baseFiles, true, 10s))
      << e2e_load::OpenFileCount(node->pid()) << " descriptors open, " << baseFiles << " before";
  std::vector<Client> fresh(connectionLimit - 1);
  for (size_t i = 0; i < fresh.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(e2e_load::ExpectNoRewards(
        fresh[i].Call(e2e::MakeRequest("GET", "/claim-rewards?address=back"), 10s),
        "client " + std::to_string(i) + " after the others closed"));
  }
  EXPECT_TRUE(node->WaitForLog(limitCleared, 5s)) << node->Log();
  const std::string log = node->Log();
  EXPECT_EQ(log.find(limitReached), log.rfind(limitReached)) << log;
  EXPECT_EQ(log.find(limitCleared), log.rfind(limitCleared)) << log;
  // The limit keeps descriptors in hand: accepting never fails for want of one.
  EXPECT_EQ(log.find("API server accept failed"), std::string::npos) << log;
  e2e_load::ExpectHealthy(*node);
}

// The first CPU this process may run on, alone: a node started under it
// runs one loop, whose connections are then all the node's.
cpu_set_t firstCpuOnly() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  cpu_set_t first;
  CPU_ZERO(&first);
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &first);
      break;
    }
  }
  return first;
}

// Connections that hold their places fill the limit, each either silent or
// with a request begun that stalls; every new client is served all the
// same, each in the place of a connection that gave way, which is closed
// cleanly, and the node never says it closes new ones. With one loop, each
// new client begins its next request once answered, so that it holds its
// place as the others arrive, and the held connection that gives way is the
// one that has waited longest. With a loop for each CPU, the kernel spreads
// the connections over the loops unevenly (with 48 of them, often none at
// all on most loops), and a loop with none to give passes the new
// connection to one that has some: the new clients stay idle once answered,
// since a loop holding many requests younger than the stall age tells
// others it may have room when it has none.
TEST(ConnectionLimitTest, IdleConnectionsAndStalledRequestsAtTheLimitGiveWayToNewClients) {
  for (const bool stalled : {false, true}) {
    for (const bool oneLoop : {true, false}) {
      SCOPED_TRACE(std::string(stalled ? "stalled requests" : "silent connections") + ", " +
                   (oneLoop ? "one loop" : "a loop for each CPU"));
      cpu_set_t all;
      ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
      const cpu_set_t one = firstCpuOnly();
      ASSERT_EQ(::sched_setaffinity(0, sizeof(cpu_set_t), oneLoop ? &one : &all), 0);
      e2e::StartOptions options;
      options.openFilesLimit = oneLoop ? reservedDescriptors(1) + connectionLimit : nodeFileLimit;
      auto node = e2e_load::StartReady(options);
      ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
      ASSERT_NE(node, nullptr);
      const size_t baseFiles = e2e_load::SettledOpenFileCount(node->pid());
      std::vector<Client> holders(connectionLimit);
      for (Client& c : holders) {
        ASSERT_TRUE(c.valid());
        if (stalled) {
          ASSERT_TRUE(beginRequest(c));
        }
      }
      ASSERT_TRUE(e2e_load::WaitForOpenFiles(node->pid(), baseFiles + connectionLimit, false, 10s));
      // A request gives way once it is 1 s old.
      if (stalled) std::this_thread::sleep_for(1100ms);

      constexpr size_t newClients = 20;
      std::vector<Client> fresh;
      for (size_t i = 0; i < newClients; ++i) {
        ASSERT_NO_FATAL_FAILURE(e2e_load::ExpectNoRewards(
            fresh.emplace_back().Call(e2e::MakeRequest("GET", "/claim-rewards?address=new"), 10s),
            "new client " + std::to_string(i)));
        // With one loop the longest held connection made room, with an end
        // of stream.
        char byte;
        if (oneLoop) {
          ASSERT_TRUE(beginRequest(fresh.back()));
          EXPECT_EQ(::recv(holders[i].fd(), &byte, 1, MSG_PEEK), 0) << "held " << i;
        }
      }
      if (oneLoop) {
        EXPECT_EQ(closedCount(holders), newClients);
      }

      fresh.clear();
      holders.clear();
      ASSERT_TRUE(e2e_load::WaitForOpenFiles(node->pid(), baseFiles, true, 10s));
      Client scrape;
      auto metrics = scrape.Call(e2e::MakeRequest("GET", "/metrics"));
      ASSERT_TRUE(metrics);
      EXPECT_NE(metrics->body.find("\nrelay_http_connections_evicted_total " +
                                   std::to_string(newClients) + "\n"),
                std::string::npos)
          << metrics->body;
      EXPECT_EQ(node->Log().find("API server reached its limit"), std::string::npos) << node->Log();
      e2e_load::ExpectHealthy(*node);
    }
  }
}

}  // namespace
}  // namespace e2e_faults
