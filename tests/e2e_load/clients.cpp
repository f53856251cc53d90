/*
 * Gives the load and fault tests their client connections, their view of a process through /proc,
 * and their node start-up. A Client sends and reads through the one Socket it owns, whose
 * descriptor is -1 once closed or moved from. The /proc readers take single samples, and the
 * waiting functions poll them every 20 ms against a steady-clock deadline. StartReadyForClients
 * raises the descriptor limits before it hands over to StartReady, which reports failures to gtest
 * itself and returns null.
 */
#include "tests/e2e_load/clients.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace e2e_load {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak without this; the self-check keeps a self-move from
    // closing the one to be kept.
    Close();
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

void Socket::Close() {
  if (fd >= 0) ::close(fd);
  // Makes a second Close harmless: the destructor runs after an explicit one, when the number may
  // already belong to another socket.
  fd = -1;
}

void Socket::Reset() {
  if (fd < 0) return;
  // Linger on with zero seconds makes close drop unsent data and send a reset.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

Client::Client() : socket(e2e::Connect()) {}

std::optional<e2e::HttpResponse> Client::Call(std::string_view raw,
                                              std::chrono::milliseconds timeout) {
  if (!Send(raw)) return std::nullopt;
  return Receive(timeout);
}

bool Client::Send(std::string_view raw) {
  return socket.valid() && e2e::SendAll(socket.get(), raw);
}

std::optional<e2e::HttpResponse> Client::Receive(std::chrono::milliseconds timeout) {
  if (!socket.valid()) return std::nullopt;
  // The carry buffer belongs to the connection and goes into each read, so it must not be swapped
  // or cleared between pipelined answers.
  return e2e::ReadResponse(socket.get(), carry, timeout);
}

void Client::Shutdown() {
  // The descriptor stays open, so its number cannot be reused while another thread is still
  // blocked on it.
  if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
}

bool RaiseOpenFilesLimit(uint64_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  // The hard limit is left alone, as raising it takes privileges.
  if (limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

size_t OpenFileCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  size_t count = 0;
  // An error while listing ends the loop, and the entries counted so far are returned.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++count;
  return count;
}

size_t SettledOpenFileCount(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  size_t last = OpenFileCount(pid);
  for (;;) {
    std::this_thread::sleep_for(20ms);
    const size_t now = OpenFileCount(pid);
    // Readings of 12, 9 and 9 return 9 at the third; at the deadline the newest reading is
    // returned even if the count is still moving.
    if (now == last || std::chrono::steady_clock::now() >= deadline) return now;
    last = now;
  }
}

uint64_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stoull skips the blanks after the colon and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

bool WaitForOpenFiles(pid_t pid, size_t count, bool atMost, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t open = OpenFileCount(pid);
    // Tested before the deadline, so even a zero time-out gets one check.
    if (atMost ? open <= count : open >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::unique_ptr<e2e::NodeProcess> StartReady(e2e::StartOptions options) {
  auto node = e2e::NodeProcess::Start(std::move(options));
  if (node == nullptr) {
    ADD_FAILURE() << "the node could not be started";
  } else if (!node->WaitReady()) {
    ADD_FAILURE() << "the node did not become ready:\n" << node->Log();
    node.reset();
  }
  return node;
}

std::unique_ptr<e2e::NodeProcess> StartReadyForClients(size_t clients) {
  // For 200 clients this process needs a limit of 1224, and the node is given 2248.
  if (!RaiseOpenFilesLimit(clients + 1024)) {
    ADD_FAILURE() << "the open-files limit does not allow " << clients << " clients";
    return nullptr;
  }
  e2e::StartOptions options;
  options.openFilesLimit = clients + 2048;
  return StartReady(std::move(options));
}

bool IsNoRewards(const e2e::HttpResponse& answer) {
  return answer.status == 400 && answer.body == noRewardsBody;
}

void ExpectNoRewards(const std::optional<e2e::HttpResponse>& answer, std::string_view what) {
  // Returns from this function only, before the empty optional is read; a caller that must stop
  // too wraps the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(answer) << what << ": no answer";
  EXPECT_EQ(answer->status, 400) << what;
  EXPECT_EQ(answer->body, noRewardsBody) << what;
}

void ExpectHealthy(e2e::NodeProcess& node) {
  EXPECT_TRUE(node.Running()) << node.Log();
  EXPECT_EQ(node.SanitizerReport(), "");
}

std::string StakeRequest(std::string_view address, std::string_view target, uint64_t amount,
                         std::string_view stakeType) {
  // The texts go in unescaped, so they must hold no quotes, backslashes or control characters.
  std::string body = "{\"address\":\"";
  body.append(address).append("\",\"target\":\"").append(target);
  body.append("\",\"amount\":").append(std::to_string(amount));
  body.append(",\"stakeType\":\"").append(stakeType).append("\"}");
  return e2e::MakeRequest("POST", "/stake", body);
}

std::string UnstakeRequest(std::string_view address, uint64_t amount) {
  std::string body = "{\"address\":\"";
  body.append(address).append("\",\"amount\":").append(std::to_string(amount)).append("}");
  return e2e::MakeRequest("POST", "/unstake", body);
}

std::string ClaimRequest(std::string_view address) {
  return e2e::MakeRequest("GET", "/claim-rewards?address=" + std::string(address));
}

}  // namespace e2e_load
