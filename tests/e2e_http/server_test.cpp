// The server's own rules against the running node: size limits and malformed
// requests end the connection after a short answer, a client that stalls in
// the middle of a request is dropped after 30 s while others are served, and
// a node whose port is taken still starts and runs without its API, and one
// out of file descriptors retries its accepts until it can serve again.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_http/http_fixture.h"

namespace e2e_http {
namespace {

using namespace std::chrono_literals;

std::string refusal(std::string_view statusText) {
  return "HTTP/1.1 " + std::string(statusText) +
         "\nConnection: close\nContent-Length: " + std::to_string(statusText.size()) +
         "\nContent-Type: text/plain; charset=utf-8\nDate: <date>\n\n" + std::string(statusText);
}

TEST_F(HttpTest, OversizedAndMalformedRequestsAreRefusedThenClosed) {
  struct Case {
    std::string request;
    std::string status;
  };
  const std::string bigHeader = "X-Fill: " + std::string(70 * 1024, 'a') + "\r\n";
  const Case cases[] = {
      {e2e::MakeRequest("GET", "/other", {}, bigHeader), "431 Request Header Fields Too Large"},
      // Announced only: refused before the body would arrive.
      {"POST /stake HTTP/1.1\r\nHost: h\r\nContent-Length: 2097152\r\n\r\n",
       "413 Payload Too Large"},
      // Sent in full: the answer still arrives although the body is unread.
      {e2e::MakeRequest("POST", "/stake", std::string(2 * 1024 * 1024, ' ')),
       "413 Payload Too Large"},
      {"POST /stake HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("100000\r\n") + std::string(0x100000, ' ') + "\r\n1\r\n \r\n0\r\n\r\n",
       "413 Payload Too Large"},
      {"GET /other HTTP/1.1\r\nHost: h\r\nBad Header: x\r\n\r\n", "400 Bad Request"},
      {"GET /other HTTP/9.9\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"POST /stake HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    int fd = e2e::Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(e2e::SendAll(fd, c.request));
    std::string carry;
    auto response = e2e::ReadResponse(fd, carry);
    ASSERT_TRUE(response);
    EXPECT_EQ(Canonical(*response), refusal(c.status));
    EXPECT_TRUE(e2e::WaitClosed(fd, 5s));
    ::close(fd);
  }
  // The node serves on as before.
  EXPECT_EQ(e2e::Exchange(e2e::MakeRequest("GET", "/other"))->status, 404);
}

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

// Listens on the node's port, so the node cannot.
class PortBlocker {
 public:
  PortBlocker() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Connections the previous node left in TIME_WAIT must not stop us.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(e2e::nodePort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    listening =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  }
  ~PortBlocker() { ::close(fd); }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;

  bool listening = false;

 private:
  int fd = -1;
};

TEST(PortTakenTest, NodeLogsWhyAndRunsWithoutItsApi) {
  PortBlocker blocker;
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

TEST(FileLimitTest, AcceptRetriesWhenOutOfDescriptorsAndRecovers) {
  e2e::StartOptions options;
  options.openFilesLimit = 32;
  auto node = e2e::NodeProcess::Start(options);
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitReady()) << node->Log();
  std::vector<int> clients;
  for (int i = 0; i < 48; ++i) {
    int fd = e2e::Connect();
    if (fd >= 0) clients.push_back(fd);
  }
  const std::string failed = "API server accept failed, retrying: Too many open files";
  EXPECT_TRUE(node->WaitForLog(failed, 5s)) << node->Log();
  // Retried after a pause, not in a busy loop: about ten tries a second.
  std::this_thread::sleep_for(1s);
  size_t start = node->Log().find(failed);
  std::string since = start == std::string::npos ? "" : node->Log().substr(start);
  EXPECT_LE(std::count(since.begin(), since.end(), '\n'), 20) << since;
  for (int fd : clients) ::close(fd);
  // Once descriptors are free again, the server accepts and answers.
  std::optional<e2e::HttpResponse> answer;
  for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
    answer = e2e::Exchange(e2e::MakeRequest("GET", "/other"), 1s);
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_TRUE(node->Running());
}

}  // namespace
}  // namespace e2e_http
