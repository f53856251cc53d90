// Client-side helpers of the load and fault suites: sockets that close
// themselves, keep-alive connections, the open-files limit of the test
// process, the node's count of open descriptors, and the checks those suites
// share.
//
// A Client belongs to one thread at a time; the free functions are safe from
// any thread, the Expect* checks from the test's own thread.
#ifndef NODE_TESTS_E2E_LOAD_CLIENTS_H_
#define NODE_TESTS_E2E_LOAD_CLIENTS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/e2e/harness.h"

namespace e2e_load {

using namespace std::chrono_literals;

// Owns a socket descriptor and closes it when it goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int descriptor) : fd(descriptor) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  void Close();
  // Closes with a reset instead of a FIN: the peer's next read or write fails.
  void Reset();

 private:
  int fd = -1;
};

// One keep-alive connection to the node; requests are sent and answered one
// after the other.
class Client {
 public:
  // Connects at once; valid() tells whether that worked.
  Client();
  bool valid() const { return socket.valid(); }
  int fd() const { return socket.get(); }

  // Sends `raw` and reads one answer; nullopt if the connection failed or
  // no answer came in time.
  std::optional<e2e::HttpResponse> Call(std::string_view raw,
                                        std::chrono::milliseconds timeout = 10s);
  // The two halves of Call, for pipelining: send several requests, then
  // receive their answers one by one.
  bool Send(std::string_view raw);
  std::optional<e2e::HttpResponse> Receive(std::chrono::milliseconds timeout = 10s);
  // Stops both directions at once; a thread blocked sending on fd() returns.
  void Shutdown();
  // Closes with a reset (see Socket::Reset).
  void Reset() { socket.Reset(); }

 private:
  Socket socket;
  std::string carry;
};

// Raises this process's soft RLIMIT_NOFILE to at least `count` (within the
// hard limit); false if that is not possible.
bool RaiseOpenFilesLimit(uint64_t count);

// Descriptors the process `pid` holds open, from /proc; 0 if unknown.
size_t OpenFileCount(pid_t pid);

// OpenFileCount once two readings 20 ms apart agree (at most 2 s): what a
// node holds after the connections it was just handed have been closed.
size_t SettledOpenFileCount(pid_t pid);

// Resident memory of the process `pid` now (VmRSS), in KiB; 0 if unknown.
uint64_t ResidentKiB(pid_t pid);

// Waits until `pid` holds at most (`atMost`) or at least (!`atMost`) `count`
// descriptors; false on time-out.
bool WaitForOpenFiles(pid_t pid, size_t count, bool atMost, std::chrono::milliseconds timeout);

// Starts the node and waits until it is ready; nullptr, with its log added
// to the test's failures, if it does not get there.
std::unique_ptr<e2e::NodeProcess> StartReady(e2e::StartOptions options = {});

// StartReady for a test that holds `clients` connections to the node at
// once: this process's open-files limit and the node's are raised to hold
// them, with room for what else each has open. nullptr, with a failure
// added, if this process's limit cannot be raised that far.
std::unique_ptr<e2e::NodeProcess> StartReadyForClients(size_t clients);

// The body of the answer to a claim by an address that has no rewards.
inline constexpr std::string_view noRewardsBody = "no rewards available\n";
// True if `answer` is that refusal: 400 with noRewardsBody.
bool IsNoRewards(const e2e::HttpResponse& answer);
// Expects `answer` to be that refusal; `what` names the request in the
// failure messages.
void ExpectNoRewards(const std::optional<e2e::HttpResponse>& answer, std::string_view what);
// Expects the node to be still running, with no sanitizer report in its log.
void ExpectHealthy(e2e::NodeProcess& node);

// A POST /stake request with the four body members.
std::string StakeRequest(std::string_view address, std::string_view target, uint64_t amount,
                         std::string_view stakeType);
// A POST /unstake request.
std::string UnstakeRequest(std::string_view address, uint64_t amount);
// A GET /claim-rewards request; `address` must need no percent-encoding.
std::string ClaimRequest(std::string_view address);

}  // namespace e2e_load

#endif  // NODE_TESTS_E2E_LOAD_CLIENTS_H_
