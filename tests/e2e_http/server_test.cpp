// The server's own rules against the running node: a client that stalls in
// the middle of a request is dropped after 30 s while others are served, and
// a node whose port is taken still starts and runs without its API. (Size
// limits, malformed requests and running out of descriptors are in the
// fault suite, e2e_faults.)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_http/http_fixture.h"

namespace e2e_http {
namespace {

using namespace std::chrono_literals;

TEST_F(HttpTest, StalledRequestIsDroppedAfterThirtySecondsWhileOthersAreServed) {
  int stalled = e2e::Connect();
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(e2e::SendAll(stalled, "POST /stake HTTP/1.1\r\nHost: h\r\n"));
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  int served = 0;
  while (std::chrono::steady_clock::now() - start < 45s) {
    if (e2e::WaitClosed(stalled, 2s)) {
      closed = true;
      break;
    }
    // Trickling bytes does not buy time: the limit runs from the first byte.
    e2e::SendAll(stalled, "X");
    auto other = e2e::Exchange(e2e::MakeRequest("GET", "/claim-rewards?address=stall"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, "no rewards available\n");
    ++served;
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(stalled);
  EXPECT_TRUE(closed);
  EXPECT_GE(elapsed, 29s);
  EXPECT_LE(elapsed, 34s);
  EXPECT_GE(served, 10);
}

TEST(PortTakenTest, NodeLogsWhyAndRunsWithoutItsApi) {
  e2e::PortBlocker blocker;
  ASSERT_TRUE(blocker.listening) << "port " << e2e::nodePort << " is in use";
  auto node = e2e::NodeProcess::Start();
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->WaitForLog("API server cannot listen on port 8080: Address already in use"))
      << node->Log();
  EXPECT_TRUE(node->WaitForStdout("Blockchain components initialized successfully"))
      << node->Stdout();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(node->Running());
  std::string log = node->Log();
  EXPECT_EQ(log.find("cannot listen"), log.rfind("cannot listen")) << log;
  EXPECT_EQ(node->SanitizerReport(), "");
}

}  // namespace
}  // namespace e2e_http
