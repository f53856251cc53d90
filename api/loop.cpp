#include "api/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "api/metrics.h"
#include "base/log.h"

namespace api {
namespace {

// epoll's tag for the listening socket and for the wake-up descriptor; every
// other event's tag is its Session.
char listenerTag;
char wakeTag;

constexpr int maxEvents = 256;

std::string errnoText(int error) { return std::system_category().message(error); }

// One eventfd wakes every loop of the process, so that each loop costs one
// descriptor only (its epoll's): registered edge-triggered with each of them
// and never read, every write to it is an event for all of them. A loop
// woken for another's sake finds nothing to do and waits again.
struct Wake {
  int fd;
  int error;  // eventfd's errno when fd < 0
};
const Wake& sharedWake() {
  static const Wake wake = [] {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return Wake{fd, fd < 0 ? errno : 0};
  }();
  return wake;
}

void logCaught(const std::exception* e) {
  try {
    if (e != nullptr) {
      base::Logf("API server thread caught an exception: {}", std::string_view(e->what()));
    } else {
      base::Log("API server thread caught an unknown exception");
    }
  } catch (...) {
    // Out of memory even for the entry: nothing more to do.
  }
}

}  // namespace

base::Result<std::unique_ptr<Loop>> Loop::Open(int listening, Connection::Handler handler,
                                               ServerLoad& load, const SessionLimits& limits) {
  const int wake = sharedWake().fd;
  if (wake < 0) return base::Error("eventfd: " + errnoText(sharedWake().error));
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return base::Error("epoll_create1: " + errnoText(errno));
  std::unique_ptr<Loop> loop(new Loop(epoll, wake, listening, std::move(handler), load, limits));
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = &wakeTag;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
    return base::Error("epoll_ctl: " + errnoText(errno));
  }
  if (const int error = loop->watchListener(); error != 0) {
    return base::Error("epoll_ctl: " + errnoText(error));
  }
  return loop;
}

Loop::Loop(int epoll, int wake, int listeningSocket, Connection::Handler onRequest,
           ServerLoad& serverLoad, const SessionLimits& sessionLimits)
    : epollFd(epoll),
      wakeFd(wake),
      listeningFd(listeningSocket),
      handler(std::move(onRequest)),
      load(serverLoad),
      limits(sessionLimits) {}

Loop::~Loop() {
  while (!open.empty()) open.front().Close();
  reap();
  ::close(epollFd);
}

void Loop::Run() {
  base::DeferLogWrites deferred([this] { flushWanted = true; });
  while (!abandoned.load()) {
    if (stopping.load() && !stopHandled) stopSessions();
    if (stopHandled && open.empty()) return;
    turn();
  }
}

// Waits for events, then handles them: the sessions', new connections,
// tasks, timers that expired. Sessions closed on the way are destroyed at
// the end, when no event of this turn can name them any more.
void Loop::turn() {
  // Sessions that gave the loop back go on after this turn's events, which
  // are then only polled for.
  ResumeList resuming;
  resuming.splice(resuming.end(), toResume);
  epoll_event events[maxEvents];
  const int n = ::epoll_wait(epollFd, events, maxEvents, resuming.empty() ? waitMilliseconds() : 0);
  for (int i = 0; i < n; ++i) {
    void* tag = events[i].data.ptr;
    if (tag == &listenerTag) {
      accept();
    } else if (tag == &wakeTag) {
      runTasks();
    } else {
      auto& session = *static_cast<Session*>(tag);
      const uint32_t ready = events[i].events;
      guarded(session, [&] { session.OnReady(ready); });
    }
  }
  resumeSessions(resuming);
  fireTimers();
  if (acceptAgainAt && Session::Clock::now() >= *acceptAgainAt) watchListener();
  reap();
  if (flushWanted) {
    flushWanted = false;
    base::FlushLog();
  }
}

// One connection per event: the listener is registered level-triggered, so
// epoll reports it again while more wait, and no accept is made that finds
// none. With loops sharing the listener, the next connection may then go to
// another loop.
void Loop::accept() {
  while (listening && !stopping.load()) {
    const int socket = ::accept4(listeningFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket >= 0) {
      load.AcceptSucceeded();
      return admit(socket);
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    // A client that gave up while queued costs nothing; take the next one.
    if (error == EINTR || error == ECONNABORTED) continue;
    // The server stopped and shut the listening socket down meanwhile.
    if (stopping.load()) return;
    load.AcceptFailed(errnoText(error));
    return pauseAccepting();
  }
}

// A client that opens connections and sends nothing would otherwise keep
// every new client out until its connections time out. So at the limit a
// connection that has waited long for a request gives way, when it owes its
// client nothing: the client of a keep-alive connection closed between
// requests opens another, as it would after the idle limit. So does one
// whose request has stalled (see evictStalled). This loop's own go first;
// with none, another loop's. The limit is read without the
// admission's compare-and-swap: should a place come free meanwhile, a
// connection is closed that need not have been, and should one be taken,
// the new connection is closed at once as it would have been without this;
// either costs one connection, never the limit.
void Loop::admit(int socket, bool handedOver) {
  // A stopping loop takes no connection (one handed over can come after the
  // stop). Over the connection limit with no room made, the connection is
  // closed at once, unread (see maxConnections).
  if (!stopping.load()) {
    const bool atLimit = load.OpenConnections() >= load.ConnectionLimit();
    if (atLimit && makeRoom()) return serve(socket);
    if (atLimit && !handedOver && handOff(socket)) return;
    if (load.Admit()) return serve(socket);
  }
  ::close(socket);
}

void Loop::serve(int socket) {
  // The connection now holds a place under the limit, which its session
  // gives back, or the catch below if none is made.
  Session* session = nullptr;
  try {
    session = new Session(socket, *this, handler, limits, &load);
  } catch (const std::exception& e) {
    ::close(socket);
    load.Closed();
    return logCaught(&e);
  }
  open.push_back(*session);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = session;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, socket, &event) != 0) return session->Close();
  guarded(*session, [&] { session->Start(); });
}

// An idle session gives way unless closing it could cost its client
// something: bytes unread in its socket begin a request (or are blank lines
// before one), and closing would reset the connection; an answer the client
// has not taken whole yet would be destroyed by the reset its next bytes
// meet, so that one keeps its place for the stall age after the answer went
// out. A client that takes no answer for so long cannot hold its place with
// it either. One that is reading does not wait for now: it leaves the list,
// and once it has read what came, blank lines only, it goes back in at the
// end (waitsForRequest). Telling that costs no system call, so clients that
// send blank lines without pause on many connections, which would otherwise
// always have bytes unread and so fill every look of the search, cannot
// hide the sessions behind theirs from it.
bool Loop::evictIdle(Session::Clock::time_point now) {
  return evictFrom(idle, &Session::idleHook, idleCount, [&](const Session& session) {
    const std::optional<Session::Clock::time_point> since = session.WaitingSince();
    if (!since || session.Reading()) return Room::gone;
    if (session.HasUnread() || (now - *since < limits.stalled && session.HasUndelivered())) {
      return Room::notYet;
    }
    return Room::gives;
  });
}

// A client that begins a request on each connection and sends the rest
// slowly, or never, would otherwise hold its places for the whole request
// limit. Requests in progress for less than the stall age keep theirs, so
// that ordinary clients at the limit are refused, not cut off; the list is
// in the order the requests began, so the first of them ends the search. A
// stalled one still waits while an answer waits to be sent before it, and
// while bytes of it wait unread; an answer the client has not taken whole
// protects it no longer than an idle one (that answer went out before the
// request's wait began).
bool Loop::evictStalled(Session::Clock::time_point now) {
  return evictFrom(awaited, &Session::awaitedHook, awaitedCount, [&](const Session& session) {
    const std::optional<Session::Clock::time_point> since = session.AwaitedRequestSince();
    if (!since) return Room::gone;
    if (now - *since < limits.stalled) return Room::noneFromHere;
    if (session.OwesAnswer() || session.HasUnread()) return Room::notYet;
    return Room::gives;
  });
}

// A session closed to make room leaves both lists as it closes (sessionClosed).
template <class List, class Judge>
bool Loop::evictFrom(List& list, Session::UnlinkingHook Session::*hook, std::atomic<size_t>& count,
                     Judge judge) {
  int looks = 0;
  for (auto it = list.begin(); it != list.end() && looks < roomLooks;) {
    Session& session = *it++;
    switch (judge(session)) {
      case Room::gone:
        unlinkFrom(session.*hook, count);
        break;
      case Room::notYet:
        ++looks;
        break;
      case Room::noneFromHere:
        return false;
      case Room::gives:
        session.Evict();
        ServerMetrics().ConnectionEvicted();
        return true;
    }
  }
  return false;
}

// An idle session nearly always gives way, an awaited request only once it
// has stalled, so idle ones count first. The counts a peer reads may be
// behind, and count idle sessions whose request came whole and is being
// answered, and requests not yet stalled: the peer then finds none to close
// and closes the new connection, as this loop would have.
bool Loop::handOff(int socket) {
  if (handing.load()) return false;
  Loop* best = nullptr;
  for (std::atomic<size_t> Loop::*count : {&Loop::idleCount, &Loop::awaitedCount}) {
    size_t most = 0;
    for (Loop* peer : peers) {
      const size_t n = (peer->*count).load(std::memory_order_relaxed);
      if (n > most) {
        best = peer;
        most = n;
      }
    }
    if (best != nullptr) break;
  }
  if (best == nullptr) return false;
  // The socket is closed with the task should the peer never run it (it
  // stopped first).
  struct Handed {
    explicit Handed(int s) : fd(s) {}
    Handed(const Handed&) = delete;
    Handed& operator=(const Handed&) = delete;
    ~Handed() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
  std::shared_ptr<Handed> handed;
  handing.store(true);
  try {
    handed = std::make_shared<Handed>(socket);
    best->Post([this, best, handed] {
      best->admit(std::exchange(handed->fd, -1), true);
      handing.store(false);
    });
  } catch (const std::exception& e) {
    if (handed) handed->fd = -1;  // the caller keeps the socket
    handing.store(false);
    logCaught(&e);
    return false;
  }
  return true;
}

void Loop::pauseAccepting() {
  ::epoll_ctl(epollFd, EPOLL_CTL_DEL, listeningFd, nullptr);
  listening = false;
  acceptAgainAt = Session::Clock::now() + acceptRetryDelay;
}

// Loops that share the listening socket are registered as exclusive: a new
// connection wakes one of them, not all.
int Loop::watchListener() {
  acceptAgainAt.reset();
  if (stopping.load()) return 0;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &listenerTag;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, listeningFd, &event) != 0) {
    const int error = errno;
    acceptAgainAt = Session::Clock::now() + acceptRetryDelay;
    return error;
  }
  listening = true;
  return 0;
}

void Loop::Stop() {
  stopping.store(true);
  wake();
}

void Loop::Abandon() {
  abandoned.store(true);
  wake();
}

void Loop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMu);
    tasks.push_back(std::move(task));
  }
  wake();
}

void Loop::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFd, &one, sizeof one);
}

void Loop::runTasks() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(tasksMu);
    ready.swap(tasks);
  }
  for (std::function<void()>& task : ready) task();
}

void Loop::resumeSessions(ResumeList& sessions) {
  while (!sessions.empty()) {
    Session& session = sessions.front();
    sessions.pop_front();
    guarded(session, [&] { session.Resume(); });
  }
}

void Loop::stopSessions() {
  stopHandled = true;
  if (listening) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, listeningFd, nullptr);
  listening = false;
  acceptAgainAt.reset();
  // A session that stops closes at once when idle: the next one is taken
  // before it goes from the list.
  for (auto it = open.begin(); it != open.end();) {
    Session& session = *it++;
    guarded(session, [&] { session.Stop(); });
  }
  reap();
}

void Loop::fireTimers() {
  if (timers.empty()) return;
  const Session::Clock::time_point now = Session::Clock::now();
  while (!timers.empty() && timers.begin()->TimerExpiry() <= now) {
    Session& session = *timers.begin();
    timers.erase(timers.begin());
    guarded(session, [&] { session.OnTimer(now); });
  }
}

int Loop::waitMilliseconds() const {
  std::optional<Session::Clock::time_point> next = acceptAgainAt;
  if (!timers.empty() && (!next || timers.begin()->TimerExpiry() < *next)) {
    next = timers.begin()->TimerExpiry();
  }
  if (!next) return -1;
  const auto left = *next - Session::Clock::now();
  if (left <= Session::Clock::duration::zero()) return 0;
  // Rounded up, so the loop does not wake just before the time and spin.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

template <class Work>
void Loop::guarded(Session& session, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    session.Close();
    logCaught(&e);
  } catch (...) {
    session.Close();
    logCaught(nullptr);
  }
}

void Loop::disarmTimer(Session& session) noexcept {
  if (session.timerHook.is_linked()) timers.erase(timers.iterator_to(session));
}

void Loop::sessionClosed(Session& session) noexcept {
  disarmTimer(session);
  unlinkFrom(session.idleHook, idleCount);
  unlinkFrom(session.awaitedHook, awaitedCount);
  open.erase(open.iterator_to(session));
  closed.push_back(session);
}

void Loop::reap() {
  closed.clear_and_dispose([](Session* session) { delete session; });
}

}  // namespace api
