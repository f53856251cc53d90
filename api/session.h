// api::Session: one accepted TCP connection of the API server, from accept
// to close. It moves bytes between the socket and a Connection and enforces
// the time limits; the HTTP protocol itself is the Connection's.
//
// A session belongs to the loop that accepted it (api::Loop) and is only
// ever touched from that loop's thread. Between requests it holds only a
// small read buffer, so an idle keep-alive connection costs little more
// than its socket. Only the socket side of the API (session, loop and
// server) and its tests include this header.
#ifndef NODE_API_SESSION_H_
#define NODE_API_SESSION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/intrusive/list_hook.hpp>
#include <boost/intrusive/set_hook.hpp>

#include "api/connection.h"
#include "api/server_load.h"

namespace api {

// A client has this long to deliver a request's header block and body,
// counted from the request's first byte: a slow sender cannot hold a
// connection for ever.
inline constexpr std::chrono::seconds requestTimeout{30};
// A keep-alive connection between requests is closed after this long.
inline constexpr std::chrono::seconds idleTimeout{60};
// Answers waiting to be sent may wait this long for the client to take any
// of them: a client that stops reading its answers cannot hold a connection
// for ever either, while one that reads slowly but steadily is served.
inline constexpr std::chrono::seconds writeTimeout{30};
// After the last answer of a closing connection, what the client still
// sends is read and dropped for at most this long, so the answer is not
// lost to a reset of a connection with unread bytes.
inline constexpr std::chrono::seconds lingerTimeout{2};
// At the connection limit, a request still incomplete this long after its
// first bytes were read (and the answers before it sent) gives its place
// to a new connection: a client that begins a request on each of its
// connections and never ends them would otherwise keep every new client
// out for the whole request limit. A client that sends a request as it
// means to delivers it in far less. An idle connection whose client has not
// taken its last answer whole keeps its place as long after that answer,
// and no longer.
inline constexpr std::chrono::seconds stalledRequestAge{1};

// The time limits of a session. The server uses the defaults; tests make
// them short.
struct SessionLimits {
  std::chrono::milliseconds request = requestTimeout;
  std::chrono::milliseconds idle = idleTimeout;
  std::chrono::milliseconds write = writeTimeout;
  std::chrono::milliseconds linger = lingerTimeout;
  std::chrono::milliseconds stalled = stalledRequestAge;
};
inline constexpr SessionLimits defaultSessionLimits{};

// Reads a session makes in one go before the loop's other connections have
// their turn: a client that keeps its socket full cannot hold the loop.
inline constexpr int readsPerTurn = 16;
// Requests a session answers in one go before it sends more: one read can
// bring hundreds of small pipelined requests, and each send the socket
// takes whole lets the connection answer more of them with no read between,
// so a client that reads its answers at once would otherwise hold the loop
// for every request it has sent. Four writes of 16 pipelined requests.
inline constexpr uint64_t answersPerTurn = 64;

class Loop;

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // `socket` is an accepted, non-blocking connection, which the session
  // closes when it ends. With a `load`, which must outlive it, the
  // connection was admitted there (ServerLoad::Admit) and counts as open
  // until the session closes (its socket, not the session, is what the
  // limit counts), and its request bytes are reserved from the load's
  // budget.
  Session(int socket, Loop& owner, const Connection::Handler& handler, const SessionLimits& limits,
          ServerLoad* load);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int Socket() const { return fd; }
  bool Closed() const { return closed; }

  // Begins serving: waits for the first request.
  void Start();
  // The socket is ready for what `events` (epoll's) say.
  void OnReady(uint32_t events);
  // The session's timer expired (its TimerExpiry() has passed).
  void OnTimer(Clock::time_point now);
  // Goes on after the session gave the loop back with more to read.
  void Resume();
  // Ends the session for a server that stops: an idle connection closes at
  // once; a request in progress is still answered, with "Connection:
  // close", as is what is being sent; then it closes. An idle connection
  // whose client has not taken its last answer whole, or has sent bytes
  // not read yet, sends its FIN and lingers instead (finishClosing): a
  // close would reset it, and the reset would throw away what its socket
  // still holds of the answer.
  void Stop();
  // Closes the socket at once and gives its place under the connection
  // limit back; the loop destroys the session later.
  void Close() noexcept;
  // What the loop asks before it closes a session to make room for a new
  // connection at the connection limit (see Loop::makeRoom).
  //
  // While the session waits for a request, none begun, no answer waiting,
  // not closing: since when it has waited (from when its last answer had
  // all gone to the socket; blank lines since then change nothing).
  std::optional<Clock::time_point> WaitingSince() const;
  // While the session waits for the rest of a request: since when (from
  // the first read that left that request incomplete, or once the answers
  // before it had all gone to the socket, whichever came later).
  std::optional<Clock::time_point> AwaitedRequestSince() const;
  // Whether an answer waits to be sent.
  bool OwesAnswer() const { return !connection.Output().empty(); }
  // Whether the session is reading: epoll said there are bytes to read and
  // no read has found the socket empty since (one that gave the loop back
  // with more to read, for instance). Costs no system call to tell.
  bool Reading() const { return canRead; }
  // Bytes the client sent that the session has not read yet. Closing with
  // them unread sends a reset, not a FIN, and a reset destroys what the
  // client has not read of its answers yet.
  bool HasUnread() const;
  // Answer bytes the socket holds that the client has not acknowledged:
  // the client has not taken its answer whole yet. Closing then sends them
  // before the FIN, but should the client send again meanwhile, the reset
  // it meets destroys them.
  bool HasUndelivered() const;
  // Closes the session to make room for a new connection at the connection
  // limit: its place under the limit goes to that connection, so it does
  // not give the place back.
  void Evict() noexcept;

  // When the session's timer expires; the loop keeps its timers in this
  // order.
  Clock::time_point TimerExpiry() const { return timerExpiry; }

  // The loop's list of its sessions, open or closed, its timers, its
  // sessions to resume, its sessions by when they last began to wait for a
  // request and those waiting for the rest of one by when it began; the
  // last three unlink themselves when the session goes.
  using UnlinkingHook = boost::intrusive::list_member_hook<
      boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  boost::intrusive::list_member_hook<> listHook;
  boost::intrusive::set_member_hook<> timerHook;
  UnlinkingHook resumeHook;
  UnlinkingHook idleHook;
  UnlinkingHook awaitedHook;

 private:
  // Moves bytes until the socket has none to give or takes none more, or
  // readsPerTurn reads are made, or answersPerTurn requests are answered
  // and more waits to be sent.
  void run();
  // Sends what is waiting; false when the socket takes no more for now or
  // the session closed.
  bool send();
  // Reads what arrives into the connection's input; false when nothing
  // more is there for now or the session closed.
  bool receive();
  // The answers are out and the connection is closing: closes, or lingers.
  void finishClosing();
  // Nothing to read for now: the deadline of the wait for the rest of the
  // request, or for the next one.
  void awaitRead();
  // No request begun and no answer waiting.
  bool waitingForRequest() const;
  // The byte count an ioctl `request` gives for the socket; nonzero if it
  // fails.
  int socketBytes(unsigned long request) const;

  // The connection is closed once `when` has passed. Moving the deadline
  // later costs nothing; the timer notices when it expires.
  void setDeadline(Clock::time_point when);
  Clock::duration timerStep() const;
  void armTimer(Clock::time_point expiry);

  const int fd;
  Loop& loop;
  const SessionLimits limits;
  ServerLoad* load;
  Connection connection;
  bool canRead = false;    // epoll said so, and no read has found the socket empty since
  bool canWrite = true;    // no send has found the socket full since epoll said so
  bool peerDone = false;   // the client shut its side (or the connection failed)
  bool sending = false;    // answers wait for room in the socket, under the write limit
  bool lingering = false;  // the FIN is sent; what arrives is dropped
  bool closed = false;
  Clock::time_point deadline;
  Clock::time_point timerExpiry;  // when the armed timer expires
  bool timerArmed = false;
  // The request whose rest the session waits for (the value of
  // CompletedRequests() when the wait began), and when the wait began: the
  // request's time limit counts from then.
  std::optional<uint64_t> awaitedRequest;
  Clock::time_point awaitedSince;
  // When the session last began to wait for a request, and the request
  // before that wait (the value of CompletedRequests() then).
  Clock::time_point waitingSince;
  std::optional<uint64_t> waitingFor;
};

}  // namespace api

#endif  // NODE_API_SESSION_H_
