#include "api/server.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>

#include "api/connection.h"
#include "api/listener.h"
#include "api/router.h"
#include "api/server_load.h"
#include "base/log.h"
#include "base/thread.h"

namespace api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// The running server, for StopServer.
struct ServerControl {
  std::mutex mu;
  std::condition_variable changed;
  net::io_context* ioc = nullptr;      // guarded by mu; set while StartServer serves
  std::shared_ptr<Listener> listener;  // guarded by mu; likewise
  bool stopping = false;               // guarded by mu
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

// Opens, binds and listens; the error of the first step that fails.
beast::error_code listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  if (endpoint.protocol() == tcp::v6()) {
    // One socket for both families: IPv4 clients arrive as mapped addresses.
    acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) return ec;
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  // Answers are written whole; waiting to coalesce them only adds latency.
  // Set on the listener, the option is inherited by every accepted socket,
  // one system call less per connection.
  acceptor.set_option(tcp::no_delay(true), ec);
  if (ec) return ec;
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  return ec;
}

// The CPUs this process may run on, at least 1: one loop thread each. A
// process pinned to fewer CPUs than the machine has (taskset, a container's
// cpuset) would otherwise run threads that only take turns on one core and
// pay for waking each other; a single thread runs the handlers it queues
// itself without waking anyone.
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

void StartServer(NodeState& node) {
  const int threads = usableCpus();
  // Declared before the loop, so it outlives every session the loop holds.
  ServerLoad load(ProcessConnectionLimit());
  net::io_context ioc{threads};

  tcp::acceptor acceptor{ioc};
  beast::error_code ec = listenOn(acceptor, {tcp::v6(), port});
  if (ec) {
    // No IPv6 on this host (or the port is taken there): IPv4 alone.
    acceptor = tcp::acceptor{ioc};
    ec = listenOn(acceptor, {tcp::v4(), port});
  }
  if (ec) {
    base::Logf("API server cannot listen on port {}: {}", port, ec.message());
    std::lock_guard lock(control().mu);
    settleLocked(control());
    return;
  }

  Connection::Handler handler = [&node](const Request& request) { return Route(request, node); };
  auto listener =
      std::make_shared<Listener>(ioc, std::move(acceptor), std::move(handler), threads > 1, load);
  ServerControl& c = control();
  {
    std::lock_guard lock(c.mu);
    settleLocked(c);
    if (c.stopping) return;
    c.ioc = &ioc;
    c.listener = listener;
  }
  listener->Accept();
  listener.reset();

  // The loop runs out of work once the listener and every session have
  // stopped, or is stopped when StopServer's grace has passed.
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    pool.push_back(base::StartThreadOrStop("an API server thread", [&ioc] { RunLoop(ioc); }));
  }
  RunLoop(ioc);
  for (std::thread& t : pool) t.join();

  {
    std::lock_guard lock(c.mu);
    c.ioc = nullptr;
    c.listener.reset();
  }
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
  if (c.ioc == nullptr) return;
  std::shared_ptr<Listener> listener = c.listener;
  lock.unlock();
  listener->Stop();
  listener.reset();
  lock.lock();
  if (!c.changed.wait_until(lock, deadline, [&c] { return c.ioc == nullptr; })) {
    c.ioc->stop();
    c.changed.wait(lock, [&c] { return c.ioc == nullptr; });
  }
}

}  // namespace api
