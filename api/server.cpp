#include "api/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/connection.h"
#include "api/loop.h"
#include "api/router.h"
#include "api/server_load.h"
#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"

namespace api {
namespace {

// The running server, for StopServer.
struct ServerControl {
  std::mutex mu;
  std::condition_variable changed;
  bool serving = false;      // guarded by mu; set while StartServer serves
  int listening = -1;        // guarded by mu; likewise
  std::vector<Loop*> loops;  // guarded by mu; likewise
  bool stopping = false;     // guarded by mu
  // Guarded by mu: StartServer accepts on the port, or gave up listening,
  // or StopServer came first; WaitUntilListening waits for it.
  bool settled = false;
};

// Marks the server settled (see WaitUntilListening). Called with c.mu held.
void settleLocked(ServerControl& c) {
  c.settled = true;
  c.changed.notify_all();
}

ServerControl& control() {
  static ServerControl c;
  return c;
}

// A non-blocking listening socket on `port` of every local interface, IPv6
// with IPv4 clients as mapped addresses or, where the host has no IPv6 (or
// the port is taken there), IPv4 alone; or the reason it cannot be had.
base::Result<int> listenOn(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(std::system_category().message(errno));
  auto fail = [fd] {
    const int error = errno;
    ::close(fd);
    return base::Error(std::system_category().message(error));
  };
  const int yes = 1;
  const int no = 0;
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0) {
    return fail();
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return fail();
  // Answers are written whole; waiting to coalesce them only adds latency.
  // Set on the listener, the option is inherited by every accepted socket,
  // one system call less per connection.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0) return fail();
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_any;
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof v4;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return fail();
  if (::listen(fd, SOMAXCONN) != 0) return fail();
  return fd;
}

// The CPUs this process may run on, at least 1: one loop thread each. A
// process pinned to fewer CPUs than the machine has (taskset, a container's
// cpuset) would otherwise run threads that only take turns on one core.
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

void StartServer(NodeState& node) {
  ServerControl& c = control();
  base::Result<int> listening = listenOn(AF_INET6);
  if (!listening.ok()) listening = listenOn(AF_INET);
  if (!listening.ok()) {
    base::Logf("API server cannot listen on port {}: {}", port, listening.error().message());
    std::lock_guard lock(c.mu);
    settleLocked(c);
    return;
  }
  const int fd = listening.value();
  const int threads = usableCpus();
  // Declared before the loops, so it outlives every session they hold.
  ServerLoad load(ProcessConnectionLimit(static_cast<size_t>(threads)));
  Connection::Handler handler = [&node](const Request& request) { return Route(request, node); };
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < threads; ++i) {
    base::Result<std::unique_ptr<Loop>> loop = Loop::Open(fd, handler, load);
    if (!loop.ok()) {
      // With no descriptor left for a loop of its own, the loops that
      // could be made serve; with none, the server cannot listen.
      if (loops.empty()) {
        base::Logf("API server cannot listen on port {}: {}", port, loop.error().message());
        ::close(fd);
        std::lock_guard lock(c.mu);
        settleLocked(c);
        return;
      }
      break;
    }
    loops.push_back(std::move(loop).value());
  }
  for (const std::unique_ptr<Loop>& loop : loops) {
    std::vector<Loop*> peers;
    for (const std::unique_ptr<Loop>& other : loops) {
      if (other != loop) peers.push_back(other.get());
    }
    loop->SetPeers(std::move(peers));
  }
  {
    std::lock_guard lock(c.mu);
    settleLocked(c);
    if (c.stopping) {
      loops.clear();
      ::close(fd);
      return;
    }
    c.serving = true;
    c.listening = fd;
    for (const std::unique_ptr<Loop>& loop : loops) c.loops.push_back(loop.get());
  }

  std::vector<std::thread> pool;
  for (size_t i = 1; i < loops.size(); ++i) {
    Loop& loop = *loops[i];
    pool.push_back(base::StartThreadOrStop("an API server thread", [&loop] { loop.Run(); }));
  }
  loops[0]->Run();
  for (std::thread& t : pool) t.join();

  {
    std::lock_guard lock(c.mu);
    c.serving = false;
    c.listening = -1;
    c.loops.clear();
  }
  loops.clear();  // closes what is still open
  ::close(fd);
  c.changed.notify_all();
}

void WaitUntilListening() {
  ServerControl& c = control();
  std::unique_lock lock(c.mu);
  c.changed.wait(lock, [&c] { return c.settled; });
}

void StopServer(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  ServerControl& c = control();
  std::unique_lock lock(c.mu);
  c.stopping = true;
  settleLocked(c);
  if (!c.serving) return;
  // The loops are told first, so that none takes the listening socket's
  // shutdown below for a failed accept. The shutdown refuses new
  // connections at once, while the descriptor stays valid for the loops
  // that are still watching it; StartServer closes it once they are done.
  for (Loop* loop : c.loops) loop->Stop();
  ::shutdown(c.listening, SHUT_RDWR);
  if (!c.changed.wait_until(lock, deadline, [&c] { return !c.serving; })) {
    for (Loop* loop : c.loops) loop->Abandon();
    c.changed.wait(lock, [&c] { return !c.serving; });
  }
}

}  // namespace api
