/*
 * Keeps one node alive for a whole gtest suite and offers three ways to query it. The two raw
 * senders return plain text, with a marker in angle brackets when there is no answer or
 * connection, so a string comparison shows the failure. Curl goes through a shell, then has the
 * harness parse what was printed.
 */
#include "tests/e2e_http/http_fixture.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

namespace e2e_http {

void HttpTest::SetUpTestSuite() {
  // The static pointer owns the process from here on, until TearDownTestSuite deletes it.
  node = e2e::NodeProcess::Start().release();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitReady()) << node->Log();
}

void HttpTest::TearDownTestSuite() {
  // gtest calls this even when SetUpTestSuite failed, so the node may never have started.
  if (node == nullptr) return;
  EXPECT_TRUE(node->Running()) << node->Log();
  EXPECT_EQ(node->SanitizerReport(), "");
  delete node;
  node = nullptr;
}

std::string ExchangeText(std::string_view raw) {
  std::optional<e2e::HttpResponse> response = e2e::Exchange(raw);
  if (!response) return "<no answer>";
  return Canonical(*response);
}

std::string ReadUntilClosed(std::string_view raw) {
  int fd = e2e::Connect();
  if (fd < 0) return "<no connection>";
  std::string received;
  if (e2e::SendAll(fd, raw)) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char chunk[4096];
    ssize_t n;
    // A time-out makes recv return -1, which ends the loop just as an orderly close (0) does; the
    // bytes received so far are still returned.
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
      received.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return received;
}

std::optional<e2e::HttpResponse> Curl(const std::string& args) {
  std::string command = "curl -s -i --max-time 20 " + args;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  // Skip interim 1xx answers, then read the text with the wire reader
  // through a socket pair (curl's answers are far below its buffer size).
  while (out.rfind("HTTP/1.1 1", 0) == 0) out.erase(0, out.find("\r\n\r\n") + 4);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  bool written = e2e::SendAll(fds[1], out);
  ::close(fds[1]);
  std::string carry;
  std::optional<e2e::HttpResponse> response;
  if (written) response = e2e::ReadResponse(fds[0], carry);
  ::close(fds[0]);
  return response;
}

}  // namespace e2e_http
