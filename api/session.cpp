#include "api/session.h"

#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>

namespace api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

}  // namespace

Session::Session(tcp::socket&& socket, Connection::Handler handler)
    : stream(std::move(socket)), connection(std::move(handler)) {}

void Session::Start() {
  net::dispatch(stream.get_executor(),
                beast::bind_front_handler(&Session::next, shared_from_this()));
}

// One step of the cycle: send what is waiting, else close or read on.
void Session::next() {
  if (!connection.Output().empty()) return write();
  if (connection.Closing()) return linger();
  if (!connection.WantsRead()) return close();
  read();
}

void Session::read() {
  if (connection.MidRequest()) {
    if (deadlineRequest != connection.CompletedRequests()) {
      requestDeadline = std::chrono::steady_clock::now() + requestTimeout;
      deadlineRequest = connection.CompletedRequests();
    }
    stream.expires_at(requestDeadline);
  } else {
    deadlineRequest.reset();
    stream.expires_after(idleTimeout);
  }
  readSome(&Session::onRead);
}

void Session::readSome(void (Session::*onDone)(beast::error_code, size_t)) {
  std::span<char> space = connection.InputSpace();
  stream.async_read_some(net::buffer(space.data(), space.size()),
                         beast::bind_front_handler(onDone, shared_from_this()));
}

void Session::onRead(beast::error_code ec, size_t n) {
  // End of stream, a reset or a time limit: nothing is owed to the client.
  if (ec) return close();
  connection.Commit(n);
  next();
}

void Session::write() {
  stream.expires_after(writeTimeout);
  std::string_view out = connection.Output();
  net::async_write(stream, net::buffer(out.data(), out.size()),
                   beast::bind_front_handler(&Session::onWrite, shared_from_this()));
}

void Session::onWrite(beast::error_code ec, size_t n) {
  if (ec) return close();
  connection.Consume(n);
  next();
}

// The last answer is out: say so with a FIN, then read and drop whatever the
// client still sends until it closes too or the linger time is up.
void Session::linger() {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(lingerTimeout);
  readSome(&Session::onLinger);
}

void Session::onLinger(beast::error_code ec, size_t n) {
  if (ec) return close();
  connection.Commit(n);  // discarded: the connection is closing
  readSome(&Session::onLinger);
}

void Session::close() {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

}  // namespace api
