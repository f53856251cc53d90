// api::Loop: one thread's event loop of the API server. It accepts
// connections from the listening socket and serves each with a Session,
// which belongs to it until it closes. The server (server.cpp) runs one
// loop per thread over one shared listening socket; tests run one on an
// ephemeral port.
//
// The loop waits with epoll. Each connection's socket is registered once,
// edge-triggered, and closed without deregistering; a session reads only
// when epoll has said there is something to read and the last read filled
// its buffer. So a keep-alive request costs a read, a send and a share of
// one epoll_wait, and no other system call.
#ifndef NODE_API_LOOP_H_
#define NODE_API_LOOP_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include "api/connection.h"
#include "api/server_load.h"
#include "api/session.h"
#include "base/error.h"

namespace api {

// After a failed accept (out of file descriptors, for instance) the loop
// stops accepting for this long, so that it neither spins nor gives up.
inline constexpr std::chrono::milliseconds acceptRetryDelay{100};
// At the connection limit, the sessions of each list that may not give way
// yet (each costs a system call or two to tell) looked at for one new
// connection, at most: a client that holds many of them cannot make every
// new connection cost a look at them all. Those that no longer wait leave
// the list when looked at and are not counted.
inline constexpr int roomLooks = 16;

class Loop {
 public:
  // A loop over `listening`, a non-blocking listening socket that other
  // loops may share and that the caller closes after every loop on it has
  // returned from Run. Connections are admitted through `load`, which must
  // outlive the loop. Fails when the system has no descriptor left for the
  // loop's epoll, the one descriptor each loop holds.
  static base::Result<std::unique_ptr<Loop>> Open(
      int listening, Connection::Handler handler, ServerLoad& load,
      const SessionLimits& limits = defaultSessionLimits);
  ~Loop();  // closes the connections still open
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Serves until Stop has been called and every session has ended, or
  // until Abandon. A session whose work throws (out of memory) is closed at
  // once and the exception logged; the loop goes on.
  //
  // The entries the loop's sessions log wait and are written together
  // once the events that were ready with them are handled, before the loop
  // waits again: the requests of one turn of the loop (a claim logs one
  // entry each) then cost one write(2) between them, not one each.
  void Run();

  // From any thread: stops accepting and stops every session
  // (Session::Stop); Run returns once they have all ended.
  void Stop();
  // From any thread: Run returns as soon as it sees this, whatever is
  // still open.
  void Abandon();
  // From any thread: runs `task` on the loop's thread, soon.
  void Post(std::function<void()> task);
  // The other loops of the same server, which must outlive this one's Run:
  // at the connection limit a connection this loop has no room for goes to
  // one of them that is likeliest to have room (see handOff). Before Run.
  void SetPeers(std::vector<Loop*> others) { peers = std::move(others); }

 private:
  friend class Session;

  Loop(int epoll, int wake, int listening, Connection::Handler handler, ServerLoad& load,
       const SessionLimits& limits);

  struct TimerOrder {
    bool operator()(const Session& a, const Session& b) const {
      return a.TimerExpiry() < b.TimerExpiry();
    }
  };
  using SessionList = boost::intrusive::list<
      Session, boost::intrusive::member_hook<Session, boost::intrusive::list_member_hook<>,
                                             &Session::listHook>>;
  // A list of sessions that each leave it by themselves when they go.
  template <Session::UnlinkingHook Session::*hook>
  using UnlinkingList =
      boost::intrusive::list<Session,
                             boost::intrusive::member_hook<Session, Session::UnlinkingHook, hook>,
                             boost::intrusive::constant_time_size<false>>;
  using ResumeList = UnlinkingList<&Session::resumeHook>;
  using IdleList = UnlinkingList<&Session::idleHook>;
  using AwaitedList = UnlinkingList<&Session::awaitedHook>;
  using TimerSet = boost::intrusive::multiset<
      Session,
      boost::intrusive::member_hook<Session, boost::intrusive::set_member_hook<>,
                                    &Session::timerHook>,
      boost::intrusive::compare<TimerOrder>>;

  void turn();
  void accept();
  // `handedOver`: a connection another loop had no room for, which is not
  // passed on again.
  void admit(int socket, bool handedOver = false);
  // Serves an accepted connection that holds a place under the limit.
  void serve(int socket);
  // At the connection limit: closes a session to make room for a new
  // connection, if one may give way, and says whether it did. Idle ones
  // first, the one that has waited longest for a request first; then the
  // one whose request has been awaited longest, once that request has
  // stalled (SessionLimits::stalled). See evictIdle and evictStalled.
  bool makeRoom() {
    const Session::Clock::time_point now = Session::Clock::now();
    return evictIdle(now) || evictStalled(now);
  }
  bool evictIdle(Session::Clock::time_point now);
  bool evictStalled(Session::Clock::time_point now);
  // What a session of a list says to a new connection that needs room.
  enum class Room {
    gone,          // it no longer waits: it leaves the list
    notYet,        // it may not give way yet: it keeps its place
    noneFromHere,  // neither may it nor any after it
    gives,         // it is closed to make room
  };
  // Goes through `list` from its front, as `judge` says, looking at no more
  // than roomLooks sessions that may not give way yet; true when one gave
  // way.
  template <class List, class Judge>
  bool evictFrom(List& list, Session::UnlinkingHook Session::*hook, std::atomic<size_t>& count,
                 Judge judge);
  // Passes `socket` to the peer with the most idle sessions, or with none
  // idle anywhere, to the one with the most requests awaited; false,
  // keeping it, if no peer has either.
  bool handOff(int socket);
  // Stops watching the listening socket until acceptRetryDelay has passed.
  void pauseAccepting();
  // Registers the listening socket; errno if that fails, and then it is
  // tried again after acceptRetryDelay.
  int watchListener();
  void runTasks();
  void resumeSessions(ResumeList& sessions);
  void fireTimers();
  void stopSessions();
  void reap();
  // Runs `work` on `session`; if it throws, closes the session and logs.
  template <class Work>
  void guarded(Session& session, Work&& work);
  void wake();
  int waitMilliseconds() const;

  // For sessions.
  void armTimer(Session& session) { timers.insert(session); }
  // A session already waiting to be resumed (its event came first in this
  // turn) keeps its place.
  void resumeLater(Session& session) {
    if (!session.resumeHook.is_linked()) toResume.push_back(session);
  }
  void disarmTimer(Session& session) noexcept;
  // The session waits for a request, and for the rest of none: when it
  // `began` to (it did not just go on after blank lines), or when it is not
  // in the idle list, it goes to the back of that list.
  void waitsForRequest(Session& session, bool began) {
    if (began || !session.idleHook.is_linked()) {
      relinkAtBack(idle, session.idleHook, session, idleCount);
    }
    unlinkFrom(session.awaitedHook, awaitedCount);
  }
  // The session waits for the rest of a request that has just begun: it
  // goes to the back of the awaited list, and leaves the idle list.
  void awaitsRestOfRequest(Session& session) {
    relinkAtBack(awaited, session.awaitedHook, session, awaitedCount);
    unlinkFrom(session.idleHook, idleCount);
  }
  template <class List>
  void relinkAtBack(List& list, Session::UnlinkingHook& hook, Session& session,
                    std::atomic<size_t>& count) {
    if (hook.is_linked()) {
      hook.unlink();
    } else {
      add(count, 1);
    }
    list.push_back(session);
  }
  // Takes the session out of the list of `hook`, if it is in it.
  void unlinkFrom(Session::UnlinkingHook& hook, std::atomic<size_t>& count) {
    if (!hook.is_linked()) return;
    hook.unlink();
    add(count, -1);
  }
  // Only this loop's thread changes the counts; peers read them.
  static void add(std::atomic<size_t>& count, int change) {
    count.store(count.load(std::memory_order_relaxed) + static_cast<size_t>(change),
                std::memory_order_relaxed);
  }
  void sessionClosed(Session& session) noexcept;

  const int epollFd;
  const int wakeFd;  // shared by every loop: Stop, Abandon and Post wake them all with it
  const int listeningFd;
  Connection::Handler handler;
  ServerLoad& load;
  const SessionLimits limits;
  bool listening = false;  // the listening socket is registered
  std::optional<Session::Clock::time_point> acceptAgainAt;
  bool stopHandled = false;
  bool flushWanted = false;
  SessionList open;
  SessionList closed;   // closed in this turn, destroyed after it
  ResumeList toResume;  // gave the loop back with more to read
  // Sessions by when they last began to wait for a request, the earliest
  // first. One leaves it when it closes, when the rest of a request is
  // awaited, or when evictIdle finds that it no longer waits (a request
  // that came whole is being answered, or it is reading); the next wait
  // puts it back at the end. One that may not give way yet (evictIdle)
  // keeps its place.
  IdleList idle;
  // Sessions waiting for the rest of a request, by when that wait began
  // (Session::AwaitedRequestSince), the earliest first. One leaves it when
  // it closes, when it waits for a request again, or when evictStalled
  // finds that it no longer waits for that request; one whose next request
  // does not come whole goes back in at the end. One that may not give way
  // yet keeps its place.
  AwaitedList awaited;
  // The lengths of `idle` and `awaited`, which peers read to choose the loop
  // a connection goes to (see handOff).
  std::atomic<size_t> idleCount{0};
  std::atomic<size_t> awaitedCount{0};
  // A connection passed to a peer is not taken up yet: one at a time, so
  // that the descriptors a loop holds over the limit stay within its
  // reserve (descriptorsPerLoop).
  std::atomic<bool> handing{false};
  std::vector<Loop*> peers;
  TimerSet timers;
  std::atomic<bool> stopping{false};
  std::atomic<bool> abandoned{false};
  std::mutex tasksMu;
  std::vector<std::function<void()>> tasks;  // guarded by tasksMu
};

}  // namespace api

#endif  // NODE_API_LOOP_H_
