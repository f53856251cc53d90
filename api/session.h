// api::Session: one accepted TCP connection of the API server, from accept
// to close. It moves bytes between the socket and a Connection and enforces
// the time limits; the HTTP protocol itself is the Connection's.
//
// A session runs on its own strand (or on the loop's only thread) and keeps
// itself alive through the handlers it has pending, so nothing else needs to
// own it. Between requests it holds only a small read buffer, so an idle
// keep-alive connection costs little more than its socket. Only the socket
// side of the API (session, listener and server) and its tests include
// this header.
#ifndef NODE_API_SESSION_H_
#define NODE_API_SESSION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "api/connection.h"
#include "api/server_load.h"

namespace api {

// A client has this long to deliver a request's header block and body,
// counted from the request's first byte: a slow sender cannot hold a
// connection for ever.
inline constexpr std::chrono::seconds requestTimeout{30};
// A keep-alive connection between requests is closed after this long.
inline constexpr std::chrono::seconds idleTimeout{60};
// Sending an answer may take this long: a client that stops reading its
// answers cannot hold a connection for ever either.
inline constexpr std::chrono::seconds writeTimeout{30};
// After the last answer of a closing connection, what the client still
// sends is read and dropped for at most this long, so the answer is not
// lost to a reset of a connection with unread bytes.
inline constexpr std::chrono::seconds lingerTimeout{2};

// The time limits of a session. The server uses the defaults; tests make
// them short.
struct SessionLimits {
  std::chrono::milliseconds request = requestTimeout;
  std::chrono::milliseconds idle = idleTimeout;
  std::chrono::milliseconds write = writeTimeout;
  std::chrono::milliseconds linger = lingerTimeout;
};
inline constexpr SessionLimits defaultSessionLimits{};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `socket` is an accepted connection; with more than one loop thread its
  // executor must be a strand of its own.
  // With a `load`, which must outlive it too, the connection was admitted
  // there (ServerLoad::Admit) and counts as open until the session ends, and
  // its request bytes are reserved from the load's budget.
  Session(boost::asio::ip::tcp::socket&& socket, Connection::Handler handler,
          const SessionLimits& limits = defaultSessionLimits, ServerLoad* load = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Begins serving; the session ends by itself when the connection closes.
  void Start();
  // Ends the session for a server that stops, from any thread: an idle
  // connection closes at once; a request in progress is still answered,
  // with "Connection: close", as is what is being sent; then it closes.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  void next();
  void read();
  // Reads what arrives into the connection's input; `onData` follows a read
  // that got bytes.
  void readInput(void (Session::*onData)());
  // Runs one step of the session's work from a completion handler. Should
  // it throw (out of memory), the connection is closed at once, not left
  // to its timer with nothing else pending, and the exception goes on to
  // the loop, which logs it.
  template <class Step>
  void step(Step&& work);
  void write();
  void onWrite(boost::beast::error_code ec, size_t n);
  void linger();
  void onLinger();
  void close();

  // The connection is closed once `when` has passed. Moving the deadline
  // later costs nothing; the timer notices when it fires.
  void setDeadline(Clock::time_point when);
  Clock::duration timerStep() const;
  void armTimer(Clock::time_point expiry);
  void onTimer(boost::beast::error_code ec);

  const SessionLimits limits;
  ServerLoad* load;
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  Connection connection;
  Clock::time_point deadline;
  Clock::time_point timerExpiry;  // when the pending timer wait ends
  bool timerArmed = false;
  bool closed = false;
  // The current request's deadline, and the request it is for (the value of
  // CompletedRequests() when it was set).
  Clock::time_point requestDeadline;
  std::optional<uint64_t> requestDeadlineFor;
};

}  // namespace api

#endif  // NODE_API_SESSION_H_
