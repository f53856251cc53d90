// End-to-end test harness: starts the built node as a child process with its
// standard output and error captured, and speaks raw HTTP to it over TCP.
//
// A NodeProcess is used from the test's thread; its capture threads only
// append to buffers under the object's own mutex.
#ifndef NODE_TESTS_E2E_HARNESS_H_
#define NODE_TESTS_E2E_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

inline constexpr uint16_t nodePort = 8080;
// The lock every user of the port takes (flock), held while a node runs.
inline constexpr const char* portLockPath = "/tmp/relay-port.lock";

// True in the AddressSanitizer and ThreadSanitizer builds (of the tests and
// so of the node they start), which run several times slower than the
// release build and keep freed memory resident.
inline constexpr bool sanitizerBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

struct StartOptions {
  std::vector<std::string> args;           // extra command-line arguments
  std::optional<uint64_t> openFilesLimit;  // RLIMIT_NOFILE for the child
  std::string binary = NODE_BINARY;
};

class NodeProcess {
 public:
  // Starts the node and returns at once; wait for what you need with the
  // Wait* calls. The first start in a process takes the port lock
  // (portLockPath) for the rest of the process's life; null when the lock
  // or the start fails.
  static std::unique_ptr<NodeProcess> Start(StartOptions options = {});
  ~NodeProcess();  // kills the child if it still runs
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return child; }

  // Waits until the node has written its start-up status line and its port
  // takes connections.
  bool WaitReady();
  // Waits until the captured standard error (or output) holds `needle`.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout = 15s);
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout = 15s);
  // Waits until the log holds `count` lines that contain `needle`.
  bool WaitForLogCount(std::string_view needle, size_t count,
                       std::chrono::milliseconds timeout = 15s);

  std::string Log() const;
  std::string Stdout() const;

  // Waits for the child to exit by itself; its exit status, or nullopt on
  // time-out or when it died from a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // True while the child has not exited.
  bool Running();
  // Peak resident set size of the child in KiB (VmHWM), or 0 if unknown.
  uint64_t PeakRssKiB() const;
  // Sends SIGKILL and reaps the child.
  void Kill();
  // The part of the log from the first sanitizer report on, or "" when the
  // node (built with a sanitizer) reported nothing. End-to-end suites check
  // it before they finish.
  std::string SanitizerReport() const;

 private:
  NodeProcess() = default;
  void capture(int fd, std::string* into);
  bool waitFor(const std::string* buffer, std::string_view needle, size_t count,
               std::chrono::milliseconds timeout);

  pid_t child = -1;
  bool reaped = false;
  mutable std::mutex mu;
  std::condition_variable changed;
  std::string stdoutText;  // guarded by mu
  std::string stderrText;  // guarded by mu
  std::thread outReader;
  std::thread errReader;
};

// A connected TCP socket to 127.0.0.1:port, or -1.
int Connect(uint16_t port = nodePort);
// Waits until the port accepts connections, and until the node has closed
// the connection that found it so (that asked for nothing).
bool WaitForPort(std::chrono::milliseconds timeout = 10s, uint16_t port = nodePort);
// Sends all of `bytes`; false if the peer is gone.
bool SendAll(int fd, std::string_view bytes);

// Listens on the node's port on every interface (IPv4 and IPv6 alike), so a
// node started meanwhile cannot.
class PortBlocker {
 public:
  PortBlocker();
  ~PortBlocker();
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;

  bool listening = false;

 private:
  int fd = -1;
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  // The value of the first header called `name` (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

// Reads one response from `fd` (Content-Length or chunked body, or to the
// end of the stream). `carry` holds bytes read past the previous response
// and receives those past this one. nullopt on time-out or a malformed answer.
std::optional<HttpResponse> ReadResponse(int fd, std::string& carry,
                                         std::chrono::milliseconds timeout = 5s);
// True once the peer has closed the connection (reads end of stream) within
// `timeout`; false if it is still open then.
bool WaitClosed(int fd, std::chrono::milliseconds timeout);

// The answer as one text: the status line, then its headers sorted, one per
// line, then the body, so exact expectations can be written out. A Date
// value in IMF-fixdate form shows as <date>; any other stays as it is and so
// differs from such an expectation.
std::string Canonical(const HttpResponse& response);

// Opens a connection, sends `raw`, reads one response and closes.
std::optional<HttpResponse> Exchange(std::string_view raw, std::chrono::milliseconds timeout = 5s);

// A request with Host and, for a body, Content-Length.
std::string MakeRequest(std::string_view method, std::string_view target,
                        std::string_view body = {}, std::string_view extraHeaders = {});

}  // namespace e2e

#endif  // NODE_TESTS_E2E_HARNESS_H_
