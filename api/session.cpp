#include "api/session.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>

#include "api/loop.h"
#include "api/metrics.h"

namespace api {

Session::Session(int socket, Loop& owner, const Connection::Handler& handler,
                 const SessionLimits& sessionLimits, ServerLoad* serverLoad)
    : fd(socket),
      loop(owner),
      limits(sessionLimits),
      load(serverLoad),
      connection(handler, serverLoad) {
  ServerMetrics().ConnectionOpened();
}

Session::~Session() {
  if (!closed) {
    ::close(fd);
    if (load != nullptr) load->Closed();
  }
  ServerMetrics().ConnectionClosed();
}

void Session::Start() { run(); }

void Session::OnReady(uint32_t events) {
  if (closed) return;
  // A hang-up or an error is read or sent as such by the next system call.
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) canRead = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peerDone = true;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) canWrite = true;
  run();
}

void Session::Stop() {
  if (closed || connection.Closing()) return;
  // Idle: waiting for the next request, none begun and nothing to send.
  // Closed at once only when that loses nothing: with bytes unread the
  // close sends a reset, and so do the client's next bytes on a closed
  // socket while the answer is still on its way; either reset discards
  // what the socket has not delivered yet. Such a session lingers instead
  // (run() goes on to finishClosing).
  const bool idle = waitingForRequest() && !HasUnread() && !HasUndelivered();
  connection.Finish();
  if (idle) return Close();
  run();
}

// The socket is registered once, edge-triggered, for reading and writing.
// A read that gets less than it asked for leaves the socket empty, and a
// send that is cut short leaves it full; the session then waits for epoll
// to say otherwise instead of trying again, so each request costs one read
// and one send.
void Session::run() {
  const uint64_t answeredBefore = connection.CompletedRequests();
  for (int reads = 0; !closed;) {
    if (!connection.Output().empty()) {
      if (canWrite && connection.CompletedRequests() - answeredBefore >= answersPerTurn) {
        return loop.resumeLater(*this);
      }
      if (!send()) return;
      continue;
    }
    sending = false;
    if (connection.Closing()) return finishClosing();
    if (!connection.WantsRead()) return Close();
    if (canRead && reads == readsPerTurn) return loop.resumeLater(*this);
    if (!receive()) return;
    ++reads;
  }
}

void Session::Resume() {
  if (!closed) run();
}

bool Session::send() {
  if (canWrite) {
    const std::string_view out = connection.Output();
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      if (static_cast<size_t>(n) < out.size()) canWrite = false;
      // The client took bytes: the write limit counts again from the next
      // time the socket is found full.
      if (n > 0) sending = false;
      connection.Consume(static_cast<size_t>(n));
      return true;
    }
    if (errno == EINTR) return true;
    // A reset or a broken pipe: nothing more reaches the client.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Close();
      return false;
    }
    canWrite = false;
  }
  // The socket is full: from now on the client has the write limit to take
  // some of what waits. An answer the socket takes at once needs no
  // deadline.
  if (!sending) {
    sending = true;
    setDeadline(Clock::now() + limits.write);
  }
  return false;
}

bool Session::receive() {
  if (canRead) {
    const std::span<char> space = connection.InputSpace();
    if (space.empty()) {  // the connection refuses input past its limit first
      Close();
      return false;
    }
    const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n > 0) {
      // The client's end of stream comes with no event of its own once its
      // last bytes are read, so after it the session reads on until it is
      // seen.
      if (static_cast<size_t>(n) < space.size() && !peerDone) canRead = false;
      connection.Commit(static_cast<size_t>(n));
      // A read that filled its buffer is followed by the next one with no
      // wait for epoll in between, where the deadline would otherwise move
      // on: a client that keeps the socket full is not held to a deadline
      // set before its latest requests.
      if (canRead && !lingering) awaitRead();
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    // End of stream or a reset: nothing is owed to the client.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      Close();
      return false;
    }
    canRead = false;
  }
  // Nothing to read for now.
  if (!lingering) awaitRead();
  return false;
}

// A client that asked to close and has sent nothing since is closed at once:
// with nothing unread the close sends a FIN, not a reset, and the answer
// arrives whole. Otherwise the FIN goes first, and what the client still
// sends is read and dropped until it closes too or the linger time is up.
void Session::finishClosing() {
  if (!lingering) {
    int unread = 0;
    if (connection.ClosingAsAsked() && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) {
      return Close();
    }
    ::shutdown(fd, SHUT_WR);
    lingering = true;
    setDeadline(Clock::now() + limits.linger);
  }
  // Bytes committed while closing are dropped. A client that keeps sending
  // gets readsPerTurn reads at a time, as in run(), so the loop's other
  // connections and its timers (the linger limit among them) have their
  // turn.
  for (int reads = 0; reads < readsPerTurn; ++reads) {
    if (!receive()) return;
  }
  loop.resumeLater(*this);
}

// While answers wait to be sent, a read that filled its buffer still moves
// the deadline on (see receive), but the wait for a request, or for the rest
// of one, begins only once they are all sent (run() comes back here then),
// so that its time counts from there.
void Session::awaitRead() {
  const bool answered = connection.Output().empty();
  if (connection.MidRequest()) {
    if (!answered) return setDeadline(Clock::now() + limits.request);
    if (awaitedRequest != connection.CompletedRequests()) {
      awaitedSince = Clock::now();
      awaitedRequest = connection.CompletedRequests();
      loop.awaitsRestOfRequest(*this);
    }
    setDeadline(awaitedSince + limits.request);
  } else {
    const Clock::time_point now = Clock::now();
    setDeadline(now + limits.idle);
    if (!answered) return;
    awaitedRequest.reset();
    // Blank lines between requests leave the wait as it was, and where it
    // stands among the loop's idle sessions (unless a search for room found
    // the session reading them: then it goes back in at the end); only the
    // idle limit counts afresh from them.
    const bool began = waitingFor != connection.CompletedRequests();
    if (began) {
      waitingFor = connection.CompletedRequests();
      waitingSince = now;
    }
    loop.waitsForRequest(*this, began);
  }
}

bool Session::waitingForRequest() const {
  return !connection.MidRequest() && connection.Output().empty();
}

std::optional<Session::Clock::time_point> Session::WaitingSince() const {
  // Lingering ones are closing too.
  if (connection.Closing() || !waitingForRequest()) return std::nullopt;
  return waitingSince;
}

std::optional<Session::Clock::time_point> Session::AwaitedRequestSince() const {
  // A closing connection, lingering ones among them, is never mid-request.
  if (!connection.MidRequest() || awaitedRequest != connection.CompletedRequests()) {
    return std::nullopt;
  }
  return awaitedSince;
}

int Session::socketBytes(unsigned long request) const {
  int bytes = 0;
  return ::ioctl(fd, request, &bytes) == 0 ? bytes : 1;
}

bool Session::HasUnread() const { return socketBytes(FIONREAD) != 0; }

bool Session::HasUndelivered() const { return socketBytes(SIOCOUTQ) != 0; }

void Session::Evict() noexcept {
  load = nullptr;
  Close();
}

// close(2) alone sends the FIN (or the reset, with input left unread) that
// a shutdown first would send, and ends the socket's registration with
// epoll: the socket is not shared with any other descriptor. The place goes
// back with the descriptor, not when the loop destroys the session at the
// end of its turn: a connection the loop accepts later in the same turn
// takes it then, instead of finding the limit reached and closing another
// connection to make room (or being closed itself).
void Session::Close() noexcept {
  if (closed) return;
  closed = true;
  ::close(fd);
  if (load != nullptr) load->Closed();
  loop.sessionClosed(*this);
}

// The timer never waits longer than the shortest of the request and write
// limits, so a deadline set later never falls before the armed timer
// expires: moving a deadline is then a plain assignment, not a timer
// operation per request.
Session::Clock::duration Session::timerStep() const {
  return std::min(limits.request, limits.write);
}

void Session::setDeadline(Clock::time_point when) {
  deadline = when;
  if (!timerArmed || when < timerExpiry) armTimer(std::min(when, Clock::now() + timerStep()));
}

void Session::armTimer(Clock::time_point expiry) {
  loop.disarmTimer(*this);
  timerArmed = true;
  timerExpiry = expiry;
  loop.armTimer(*this);
}

void Session::OnTimer(Clock::time_point now) {
  timerArmed = false;
  if (closed) return;
  // A time limit ran out: the client is dropped.
  if (now >= deadline) {
    if (!connection.Output().empty()) {
      ServerMetrics().CountRefusal(Refusal::answerUnread);
    } else if (connection.MidRequest()) {
      ServerMetrics().CountRefusal(Refusal::requestTooSlow);
    }
    return Close();
  }
  armTimer(std::min(deadline, now + timerStep()));
}

}  // namespace api
