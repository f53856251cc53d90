#include "api/server.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

#include "api/connection.h"
#include "api/router.h"
#include "api/server_load.h"
#include "api/session.h"
#include "base/log.h"
#include "base/thread.h"

namespace api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// After a failed accept (out of file descriptors, for instance) the next
// one waits this long, so the loop neither spins nor gives up.
constexpr std::chrono::milliseconds acceptRetryDelay{100};

// Accepts connections until stopped and starts a session for each, on a
// strand of its own when `strands` is set (more than one thread runs the
// loop). One accept is pending at a time, so its handlers never overlap;
// the lock orders them with Stop, which may come from any thread.
// Connections are admitted through `load`, which must outlive every session.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& context, tcp::acceptor listening, Connection::Handler onRequest,
           bool useStrands, ServerLoad& serverLoad)
      : ioc(context),
        acceptor(std::move(listening)),
        retryTimer(context),
        handler(std::move(onRequest)),
        strands(useStrands),
        load(serverLoad) {}

  void Accept() {
    std::lock_guard lock(mu);
    acceptLocked();
  }

  // Closes the listening socket and stops every session (Session::Stop).
  void Stop() {
    std::vector<std::weak_ptr<Session>> live;
    {
      std::lock_guard lock(mu);
      stopped = true;
      beast::error_code ignored;
      acceptor.close(ignored);
      retryTimer.cancel();
      live.swap(sessions);
    }
    for (const std::weak_ptr<Session>& s : live) {
      if (std::shared_ptr<Session> session = s.lock()) session->Stop();
    }
  }

 private:
  void acceptLocked() {
    if (stopped) return;
    auto onAccepted = beast::bind_front_handler(&Listener::onAccept, shared_from_this());
    // With one loop thread a session's handlers cannot overlap anyway, and
    // a strand would only add a lock and a hand-over to each of them.
    if (strands) return acceptor.async_accept(net::make_strand(ioc), std::move(onAccepted));
    acceptor.async_accept(ioc, std::move(onAccepted));
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    std::unique_lock lock(mu);
    if (stopped) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // A client that gave up while queued costs nothing; take the next one.
      if (ec == net::error::connection_aborted) return acceptLocked();
      load.AcceptFailed(ec.message());
      retryTimer.expires_after(acceptRetryDelay);
      retryTimer.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
      return;
    }
    load.AcceptSucceeded();
    beast::error_code ignored;
    // Over the connection limit: closed at once, unread (see maxConnections).
    if (!load.Admit()) {
      socket.close(ignored);
      return acceptLocked();
    }
    auto session =
        std::make_shared<Session>(std::move(socket), handler, defaultSessionLimits, &load);
    track(session);
    acceptLocked();
    lock.unlock();
    session->Start();
  }

  // Remembers a session for Stop. Ended sessions are dropped from the list
  // whenever it has doubled, so it stays within twice the open ones.
  void track(const std::shared_ptr<Session>& session) {
    if (sessions.size() >= pruneAt) {
      std::erase_if(sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
      pruneAt = std::max<size_t>(minPruneAt, 2 * sessions.size());
    }
    sessions.push_back(session);
  }

  static constexpr size_t minPruneAt = 64;

  net::io_context& ioc;
  std::mutex mu;
  tcp::acceptor acceptor;        // guarded by mu
  net::steady_timer retryTimer;  // guarded by mu
  Connection::Handler handler;
  const bool strands;  // each session on a strand of its own
  ServerLoad& load;
  bool stopped = false;                          // guarded by mu
  std::vector<std::weak_ptr<Session>> sessions;  // guarded by mu
  size_t pruneAt = minPruneAt;                   // guarded by mu
};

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

// Runs the loop until it runs out of work. A handler that throws costs only
// its own connection; the thread logs it and goes on.
//
// The entries the thread's handlers log wait and are written together by a
// flush posted behind the handlers that were ready with them: the requests
// of one turn of the loop (a claim logs one entry each) then cost one
// write(2) between them, not one each. The loop runs the flush before it
// sleeps waiting for more events, and the thread flushes when it leaves the
// loop.
void runLoop(net::io_context& ioc) {
  base::DeferLogWrites deferred([&ioc] { net::post(ioc, [] { base::FlushLog(); }); });
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      base::Logf("API server thread caught an exception: {}", std::string_view(e.what()));
    } catch (...) {
      base::Log("API server thread caught an unknown exception");
    }
  }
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
    pool.push_back(base::StartThreadOrStop("an API server thread", [&ioc] { runLoop(ioc); }));
  }
  runLoop(ioc);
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
