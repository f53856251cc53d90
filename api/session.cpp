#include "api/session.h"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "api/metrics.h"

namespace api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

}  // namespace

Session::Session(tcp::socket&& accepted, Connection::Handler handler,
                 const SessionLimits& sessionLimits, ServerLoad* serverLoad)
    : limits(sessionLimits),
      load(serverLoad),
      socket(std::move(accepted)),
      timer(socket.get_executor()),
      connection(std::move(handler), serverLoad) {
  ServerMetrics().ConnectionOpened();
}

Session::~Session() {
  ServerMetrics().ConnectionClosed();
  if (load != nullptr) load->Closed();
}

template <class Step>
void Session::step(Step&& work) {
  try {
    work();
  } catch (...) {
    close();
    throw;
  }
}

void Session::Start() {
  net::dispatch(socket.get_executor(),
                [self = shared_from_this()] { self->step([&] { self->next(); }); });
}

void Session::Stop() {
  net::dispatch(socket.get_executor(), [self = shared_from_this()] {
    if (self->closed || self->connection.Closing()) return;
    // Idle: only a read of the next request is pending, and no request has
    // begun.
    const bool idle = !self->connection.MidRequest() && self->connection.Output().empty();
    self->connection.Finish();
    if (idle) self->close();
  });
}

// One step of the cycle: send what is waiting, else close or read on.
void Session::next() {
  if (closed) return;
  if (!connection.Output().empty()) return write();
  if (connection.Closing()) {
    // A client that asked to close and has sent nothing since is closed
    // at once: with nothing unread the close sends a FIN, not a reset, and
    // the answer arrives whole. Otherwise the answer is protected by
    // lingering.
    beast::error_code ec;
    if (connection.ClosingAsAsked() && socket.available(ec) == 0 && !ec) return close();
    return linger();
  }
  if (!connection.WantsRead()) return close();
  read();
}

void Session::read() {
  if (connection.MidRequest()) {
    if (requestDeadlineFor != connection.CompletedRequests()) {
      requestDeadline = Clock::now() + limits.request;
      requestDeadlineFor = connection.CompletedRequests();
    }
    setDeadline(requestDeadline);
  } else {
    requestDeadlineFor.reset();
    setDeadline(Clock::now() + limits.idle);
  }
  readInput(&Session::next);
}

// Reads straight into the connection's input. The read is attempted at once
// and, when that finds nothing, waits on the socket's edge-triggered
// registration: no system call beyond the read itself.
void Session::readInput(void (Session::*onData)()) {
  std::span<char> space = connection.InputSpace();
  socket.async_read_some(net::buffer(space.data(), space.size()),
                         [self = shared_from_this(), onData](beast::error_code ec, size_t n) {
                           if (self->closed) return;
                           // End of stream or a reset: nothing is owed to the client.
                           if (ec) return self->close();
                           self->step([&] {
                             self->connection.Commit(n);
                             (self.get()->*onData)();
                           });
                         });
}

void Session::write() {
  setDeadline(Clock::now() + limits.write);
  std::string_view out = connection.Output();
  net::async_write(socket, net::buffer(out.data(), out.size()),
                   beast::bind_front_handler(&Session::onWrite, shared_from_this()));
}

void Session::onWrite(beast::error_code ec, size_t n) {
  if (ec) return close();
  step([&] {
    connection.Consume(n);
    next();
  });
}

// The last answer is out: say so with a FIN, then read and drop whatever the
// client still sends until it closes too or the linger time is up.
void Session::linger() {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  setDeadline(Clock::now() + limits.linger);
  readInput(&Session::onLinger);
}

void Session::onLinger() { readInput(&Session::onLinger); }  // input discarded: closing

// close(2) alone sends the FIN (or the reset, with input left unread) that
// a shutdown first would send.
void Session::close() {
  if (closed) return;
  closed = true;
  beast::error_code ignored;
  socket.close(ignored);
  timer.cancel();
}

// The timer never waits longer than the shortest of the request and write
// limits, so a deadline set later never falls before the pending wait ends:
// moving a deadline is then a plain assignment, not a timer operation per
// request.
Session::Clock::duration Session::timerStep() const {
  return std::min(limits.request, limits.write);
}

void Session::setDeadline(Clock::time_point when) {
  deadline = when;
  if (!timerArmed || when < timerExpiry) armTimer(std::min(when, Clock::now() + timerStep()));
}

void Session::armTimer(Clock::time_point expiry) {
  timerArmed = true;
  timerExpiry = expiry;
  // Re-arming cancels a pending wait; its handler then sees
  // operation_aborted and leaves the timer to the new wait.
  timer.expires_at(expiry);
  timer.async_wait(beast::bind_front_handler(&Session::onTimer, shared_from_this()));
}

void Session::onTimer(beast::error_code ec) {
  if (ec == net::error::operation_aborted || closed) return;
  timerArmed = false;
  const Clock::time_point now = Clock::now();
  // A time limit ran out: the client is dropped.
  if (now >= deadline) {
    if (!connection.Output().empty()) {
      ServerMetrics().CountRefusal(Refusal::answerUnread);
    } else if (connection.MidRequest()) {
      ServerMetrics().CountRefusal(Refusal::requestTooSlow);
    }
    return close();
  }
  step([&] { armTimer(std::min(deadline, now + timerStep())); });
}

}  // namespace api
