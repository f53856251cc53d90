#include "api/listener.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"

namespace api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

}  // namespace

// The handler of the pending accept. Destroyed without having run (the
// accept's completion threw, out of memory, and the loop dropped it), it
// asks for a retry, so no accept is ever lost. Run, or moved from, it holds
// no listener and does nothing when it goes.
class Listener::PendingAccept {
 public:
  explicit PendingAccept(std::shared_ptr<Listener> owner) : listener(std::move(owner)) {}
  PendingAccept(PendingAccept&&) noexcept = default;
  PendingAccept& operator=(PendingAccept&&) = delete;
  ~PendingAccept() {
    if (!listener) return;
    try {
      listener->retryLater();
    } catch (...) {
      // Without memory even for a retry, nothing is left to try.
    }
  }

  void operator()(beast::error_code ec, tcp::socket socket) {
    std::shared_ptr<Listener> self = std::move(listener);
    self->onAccept(ec, std::move(socket));
  }

 private:
  std::shared_ptr<Listener> listener;
};

Listener::Listener(net::io_context& context, tcp::acceptor listening, Connection::Handler onRequest,
                   bool useStrands, ServerLoad& serverLoad)
    : ioc(context),
      acceptor(std::move(listening)),
      handler(std::move(onRequest)),
      strands(useStrands),
      load(serverLoad),
      retryTimer(context) {}

void Listener::Accept() {
  std::lock_guard lock(mu);
  acceptLocked();
}

void Listener::Stop() {
  std::vector<std::weak_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    stopped = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    live.swap(sessions);
  }
  {
    std::lock_guard lock(retryMu);
    retryTimer.cancel();
  }
  for (const std::weak_ptr<Session>& s : live) {
    if (std::shared_ptr<Session> session = s.lock()) session->Stop();
  }
}

void Listener::acceptLocked() {
  if (stopped) return;
  PendingAccept onAccepted(shared_from_this());
  // With one loop thread a session's handlers cannot overlap anyway, and
  // a strand would only add a lock and a hand-over to each of them.
  if (strands) return acceptor.async_accept(net::make_strand(ioc), std::move(onAccepted));
  acceptor.async_accept(ioc, std::move(onAccepted));
}

void Listener::retryLater() {
  std::lock_guard lock(retryMu);
  if (stopped || retryWaiting) return;
  retryTimer.expires_after(acceptRetryDelay);
  retryTimer.async_wait([self = shared_from_this()](beast::error_code) {
    {
      std::lock_guard retryLock(self->retryMu);
      self->retryWaiting = false;
    }
    self->Accept();
  });
  retryWaiting = true;
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
  std::unique_lock lock(mu);
  if (stopped) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    // A client that gave up while queued costs nothing; take the next one.
    if (ec == net::error::connection_aborted) return acceptLocked();
    load.AcceptFailed(ec.message());
    return retryLater();
  }
  load.AcceptSucceeded();
  beast::error_code ignored;
  // Over the connection limit: closed at once, unread (see maxConnections).
  if (!load.Admit()) {
    socket.close(ignored);
    return acceptLocked();
  }
  // The connection now holds a place under the limit, which its session
  // gives back, or the catch below if none is made. The next accept is
  // asked for first, so that a session that cannot be made costs this
  // connection only.
  std::shared_ptr<Session> session;
  try {
    acceptLocked();
    session = std::make_shared<Session>(std::move(socket), handler, defaultSessionLimits, &load);
  } catch (...) {
    load.Closed();
    throw;  // for RunLoop to log; the socket closes as it goes
  }
  track(session);
  lock.unlock();
  session->Start();
}

void Listener::track(const std::shared_ptr<Session>& session) {
  if (sessions.size() >= pruneAt) {
    std::erase_if(sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    pruneAt = std::max<size_t>(minPruneAt, 2 * sessions.size());
  }
  sessions.push_back(session);
}

void RunLoop(net::io_context& ioc) {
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

}  // namespace api
