#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

namespace e2e {
namespace {

size_t countLines(std::string_view text, std::string_view needle) {
  size_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start).find(needle) != std::string_view::npos) ++count;
    start = end + 1;
  }
  return count;
}

bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads more bytes into `buf`; false on time-out, end of stream or error.
bool readMore(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline, bool* eof) {
  if (!waitReadable(fd, deadline)) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) {
    if (eof) *eof = true;
    return false;
  }
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// Takes the machine-wide lock on the node's port the first time a node is
// started, and holds it until this test process ends: the browser and API
// description checks, the benchmarks and other checkouts' test runs take
// the same lock, so nothing else answers on 8080 in this node's place.
// Waits up to 15 minutes for it; without it no node is started (Start
// returns null), since a test would then talk to whatever holds the port.
bool takePortLock() {
  static const bool taken = [] {
    // Read-only and never through a symlink: the path is in a directory
    // every user can write.
    int fd = ::open(portLockPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;  // the descriptor stays open, and the lock with it
  }();
  if (!taken) std::fprintf(stderr, "e2e: could not take %s within 15 minutes\n", portLockPath);
  return taken;
}

// Nodes and PortBlockers of this process alive: while there are none,
// nothing of ours listens on the node's port.
std::atomic<int> portHolders{0};

// A socket listening on the node's port on every interface; -1 when the
// port is taken.
int listenOnNodePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Connections the previous node left in TIME_WAIT must not stop us.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(nodePort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<NodeProcess> NodeProcess::Start(StartOptions options) {
  if (!takePortLock()) return nullptr;
  // With the lock taken and nothing of ours on the port, the port must be
  // free. A node left running by a test process that was killed holds it
  // without the lock; the node started here would then fail to listen and
  // the test talk to that one in its place.
  if (portHolders.load() == 0) {
    const int probe = listenOnNodePort();
    if (probe < 0) {
      std::fprintf(stderr, "e2e: port %u is held by a process outside the port lock\n",
                   static_cast<unsigned>(nodePort));
      return nullptr;
    }
    ::close(probe);
  }
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return nullptr;

  std::vector<std::string> argvText{options.binary};
  argvText.insert(argvText.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    // The node is killed when the test process ends, however it ends
    // (nodes are started from the test's main thread, whose end this
    // follows), so a test that crashes or is killed on a time-out leaves
    // no node behind on the port.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    if (options.openFilesLimit) {
      rlimit limit{*options.openFilesLimit, *options.openFilesLimit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  std::unique_ptr<NodeProcess> node(new NodeProcess);
  ++portHolders;
  node->child = pid;
  int outFd = outPipe[0];
  int errFd = errPipe[0];
  NodeProcess* self = node.get();
  node->outReader = std::thread([self, outFd] { self->capture(outFd, &self->stdoutText); });
  node->errReader = std::thread([self, errFd] { self->capture(errFd, &self->stderrText); });
  return node;
}

NodeProcess::~NodeProcess() {
  Kill();
  --portHolders;
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
}

void NodeProcess::capture(int fd, std::string* into) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu);
    into->append(chunk, static_cast<size_t>(n));
    changed.notify_all();
  }
  ::close(fd);
}

bool NodeProcess::waitFor(const std::string* buffer, std::string_view needle, size_t count,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, timeout, [&] { return countLines(*buffer, needle) >= count; });
}

bool NodeProcess::WaitReady() {
  return WaitForStdout("Blockchain components initialized successfully", 30s) && WaitForPort(10s);
}

bool NodeProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(&stderrText, needle, 1, timeout);
}

bool NodeProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(&stdoutText, needle, 1, timeout);
}

bool NodeProcess::WaitForLogCount(std::string_view needle, size_t count,
                                  std::chrono::milliseconds timeout) {
  return waitFor(&stderrText, needle, count, timeout);
}

std::string NodeProcess::Log() const {
  std::lock_guard lock(mu);
  return stderrText;
}

std::string NodeProcess::Stdout() const {
  std::lock_guard lock(mu);
  return stdoutText;
}

std::optional<int> NodeProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped) {
    int status = 0;
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      reaped = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool NodeProcess::Running() {
  if (reaped) return false;
  int status = 0;
  pid_t r = ::waitpid(child, &status, WNOHANG);
  if (r == child) {
    reaped = true;
    return false;
  }
  return true;
}

uint64_t NodeProcess::PeakRssKiB() const {
  std::ifstream status("/proc/" + std::to_string(child) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void NodeProcess::Kill() {
  if (child <= 0 || reaped) return;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  reaped = true;
}

std::string NodeProcess::SanitizerReport() const {
  std::string log = Log();
  for (const char* marker : {"==ERROR: ", "WARNING: ThreadSanitizer",
                             "runtime error: ", "ERROR: LeakSanitizer", "SUMMARY: "}) {
    size_t at = log.find(marker);
    if (at != std::string::npos) return log.substr(log.rfind('\n', at) + 1);
  }
  return "";
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WaitForPort(std::chrono::milliseconds timeout, uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = Connect(port);
    if (fd >= 0) {
      // The probe asks for nothing; once the node has closed its end, the
      // probe is no longer one of the node's connections or descriptors.
      ::shutdown(fd, SHUT_WR);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      (void)WaitClosed(fd, std::max(left, 0ms));
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

PortBlocker::PortBlocker() : fd(listenOnNodePort()) {
  listening = fd >= 0;
  ++portHolders;
}

PortBlocker::~PortBlocker() {
  if (fd >= 0) ::close(fd);
  --portHolders;
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

std::optional<HttpResponse> ReadResponse(int fd, std::string& carry,
                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string& buf = carry;
  bool eof = false;
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf, deadline, &eof)) return std::nullopt;
  }
  HttpResponse response;
  std::string_view head(buf.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  response.statusLine = std::string(head.substr(0, lineEnd));
  if (response.statusLine.size() < 12 || response.statusLine.rfind("HTTP/1.", 0) != 0) {
    return std::nullopt;
  }
  response.status = std::atoi(response.statusLine.c_str() + 9);
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = end + 2;
  }
  std::string rest = buf.substr(headEnd + 4);
  buf.clear();

  auto lengthHeader = response.Header("Content-Length");
  auto encoding = response.Header("Transfer-Encoding");
  bool noBody = response.status == 100 || response.status == 204 || response.status == 304 ||
                (response.status >= 100 && response.status < 200);
  if (noBody) {
    buf = std::move(rest);
    return response;
  }
  if (lengthHeader) {
    size_t length = std::stoull(*lengthHeader);
    while (rest.size() < length) {
      if (!readMore(fd, rest, deadline, &eof)) return std::nullopt;
    }
    response.body = rest.substr(0, length);
    buf = rest.substr(length);
    return response;
  }
  if (encoding && encoding->find("chunked") != std::string::npos) {
    for (;;) {
      size_t sizeEnd;
      while ((sizeEnd = rest.find("\r\n")) == std::string::npos) {
        if (!readMore(fd, rest, deadline, &eof)) return std::nullopt;
      }
      size_t chunk = std::stoull(rest.substr(0, sizeEnd), nullptr, 16);
      while (rest.size() < sizeEnd + 2 + chunk + 2) {
        if (!readMore(fd, rest, deadline, &eof)) return std::nullopt;
      }
      response.body += rest.substr(sizeEnd + 2, chunk);
      rest.erase(0, sizeEnd + 2 + chunk + 2);
      if (chunk == 0) break;
    }
    buf = std::move(rest);
    return response;
  }
  // No length: the body runs to the end of the stream.
  while (readMore(fd, rest, deadline, &eof)) {
  }
  if (!eof) return std::nullopt;
  response.body = std::move(rest);
  return response;
}

bool WaitClosed(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string sink;
  for (;;) {
    bool eof = false;
    if (!readMore(fd, sink, deadline, &eof)) return eof;
    sink.clear();
  }
}

std::string Canonical(const HttpResponse& response) {
  static const std::regex imfFixdate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"(\d{4} \d\d:\d\d:\d\d GMT)");
  std::vector<std::string> lines;
  for (const auto& [name, value] : response.headers) {
    const bool fixdate = name == "Date" && std::regex_match(value, imfFixdate);
    lines.push_back(name + ": " + (fixdate ? "<date>" : value));
  }
  std::sort(lines.begin(), lines.end());
  std::string text = response.statusLine + "\n";
  for (const std::string& line : lines) text += line + "\n";
  return text + "\n" + response.body;
}

std::optional<HttpResponse> Exchange(std::string_view raw, std::chrono::milliseconds timeout) {
  int fd = Connect();
  if (fd < 0) return std::nullopt;
  std::optional<HttpResponse> response;
  std::string carry;
  if (SendAll(fd, raw)) response = ReadResponse(fd, carry, timeout);
  ::close(fd);
  return response;
}

std::string MakeRequest(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extraHeaders) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost:8080\r\n");
  if (!body.empty() || method == "POST") {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append(extraHeaders);
  out.append("\r\n");
  out.append(body);
  return out;
}

}  // namespace e2e
