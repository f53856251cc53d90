// api::Listener and api::RunLoop: the accepting side of the API server and
// the loop its threads run. The server (server.cpp) opens the port and
// starts both; tests run them on an ephemeral port.
#ifndef NODE_API_LISTENER_H_
#define NODE_API_LISTENER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "api/connection.h"
#include "api/server_load.h"
#include "api/session.h"

namespace api {

// After a failed accept (out of file descriptors, for instance) the next
// one waits this long, so the loop neither spins nor gives up.
inline constexpr std::chrono::milliseconds acceptRetryDelay{100};

// Accepts connections until stopped and starts a session for each, on a
// strand of its own when `strands` is set (more than one thread runs the
// loop). One accept is pending at a time, so its handlers never overlap;
// the lock orders them with Stop, which may come from any thread.
// Connections are admitted through `load`, which must outlive every session.
//
// Out of memory, a failure costs at most the connection it met: one whose
// session cannot be made is closed and gives its place under the limit
// back, and an accept lost inside the loop (its completion could not
// allocate) is asked for again after acceptRetryDelay, so the listener
// always has an accept or a retry pending until it stops.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& context, boost::asio::ip::tcp::acceptor listening,
           Connection::Handler onRequest, bool useStrands, ServerLoad& serverLoad);

  // Starts accepting.
  void Accept();

  // Closes the listening socket and stops every session (Session::Stop).
  void Stop();

 private:
  class PendingAccept;

  void acceptLocked();
  void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  // Accepts again after acceptRetryDelay, unless a retry already waits or
  // the listener has stopped. With or without mu held.
  void retryLater();
  // Remembers a session for Stop. Ended sessions are dropped from the list
  // whenever it has doubled, so it stays within twice the open ones.
  void track(const std::shared_ptr<Session>& session);

  static constexpr size_t minPruneAt = 64;

  boost::asio::io_context& ioc;
  std::mutex mu;
  boost::asio::ip::tcp::acceptor acceptor;  // guarded by mu
  Connection::Handler handler;
  const bool strands;  // each session on a strand of its own
  ServerLoad& load;
  std::atomic<bool> stopped{false};              // set under mu; retryLater reads it without
  std::vector<std::weak_ptr<Session>> sessions;  // guarded by mu
  size_t pruneAt = minPruneAt;                   // guarded by mu
  // Taken after mu when both are held, never before it.
  std::mutex retryMu;
  boost::asio::steady_timer retryTimer;  // guarded by retryMu
  bool retryWaiting = false;             // guarded by retryMu
};

// Runs the loop until it runs out of work. A handler that throws costs only
// its own connection; the thread logs it and goes on.
//
// The entries the thread's handlers log wait and are written together by a
// flush posted behind the handlers that were ready with them: the requests
// of one turn of the loop (a claim logs one entry each) then cost one
// write(2) between them, not one each. The loop runs the flush before it
// sleeps waiting for more events, and the thread flushes when it leaves the
// loop.
void RunLoop(boost::asio::io_context& ioc);

}  // namespace api

#endif  // NODE_API_LISTENER_H_
