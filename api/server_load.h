// api::ServerLoad: what the API server holds across all its connections, and
// its limits on that: the connections open at once, the request bytes they
// buffer and the answer bytes waiting to be sent. The server owns one; each
// of its loops admits the connections it accepts through it, and each
// connection reserves its request and answer bytes from it.
//
// Thread-safe: the counts are atomics, changed with relaxed operations from
// any loop thread.
#ifndef NODE_API_SERVER_LOAD_H_
#define NODE_API_SERVER_LOAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace api {

// Request bytes buffered at most across all connections: header blocks and
// bodies being received. A request that would take more is refused with 503,
// so clients that each send a large body slowly cannot exhaust the memory
// that the stakes are kept in.
inline constexpr size_t requestBudgetBytes = 256 * 1024 * 1024;
// A connection reserves its share of the budget in steps of this size as
// its buffers grow, one atomic addition each, not one per byte.
inline constexpr size_t budgetChunkBytes = 64 * 1024;
// The buffers of large requests, freed, leave the heap full of free blocks
// between live ones, resident until the allocator is told to hand them back
// to the system. It is told once this much has been given back since the
// last time, while large requests come and go or are refused...
inline constexpr size_t trimEveryReleasedBytes = 32 * 1024 * 1024;
// ...and once the bytes still reserved fall below drainedBytes, if this much
// has been given back since: after a wave of large requests.
inline constexpr size_t trimWhenDrainedBytes = 8 * 1024 * 1024;
inline constexpr size_t drainedBytes = 1024 * 1024;
// Answer bytes held at most across all connections, beyond what each holds
// without drawing on it (unbudgetedAnswerBytes, api/connection.h). A read's
// answer may echo stored texts of a megabyte and more, so clients that ask
// for such answers and do not read them would otherwise hold the memory of
// each for as long as the write limit. A read whose answer would pass the
// budget is answered 503 instead; the answer of a request that changed the
// registry is sent all the same, and counted.
inline constexpr size_t answerBudgetBytes = 256 * 1024 * 1024;
// Connections open at once at most, however many descriptors the process
// may have: idle, each costs about 2 KiB, and with answers waiting for a
// client that does not read up to about 128 KiB beyond the answer budget,
// so 10,000 stay within about 1.3 GiB and that budget even at their worst.
inline constexpr size_t maxConnections = 10'000;
// Descriptors of the open-files limit left to the node itself (standard
// streams, the listening socket, the loops' wake-up descriptor and a few
// more). Three for each loop thread come on top: its epoll descriptor, the
// connection over the limit that its accept takes in order to close it, and
// one it has passed to another loop that may have room (Loop::admit).
inline constexpr size_t reservedDescriptors = 8;
inline constexpr size_t descriptorsPerLoop = 3;

// The connection limit under an open-files limit of `openFiles` for a
// server of `loops` loop threads: what the reserve leaves, at most
// maxConnections, at least 1.
size_t ConnectionLimitFor(uint64_t openFiles, size_t loops);
// The same for this process's soft RLIMIT_NOFILE.
size_t ProcessConnectionLimit(size_t loops);

class ServerLoad {
 public:
  explicit ServerLoad(size_t connectionLimit = maxConnections,
                      size_t requestBudget = requestBudgetBytes,
                      size_t answerBudget = answerBudgetBytes);
  ServerLoad(const ServerLoad&) = delete;
  ServerLoad& operator=(const ServerLoad&) = delete;

  // For each accepted connection: true, and the connection counts as open,
  // while fewer than the limit are open. False at the limit: the caller
  // closes it at once, without reading. Logs once when the limit is first
  // reached and once when a connection is admitted again.
  [[nodiscard]] bool Admit();
  // An admitted connection has closed.
  void Closed() { open.fetch_sub(1, std::memory_order_relaxed); }
  size_t OpenConnections() const { return open.load(std::memory_order_relaxed); }
  size_t ConnectionLimit() const { return connectionLimit; }

  // Accepting failed (`reason`, out of descriptors for instance): logged
  // when failures begin, not on every retry.
  void AcceptFailed(std::string_view reason);
  // An accept worked: logged when it follows failures.
  void AcceptSucceeded();

  // Takes `n` more request bytes from the budget; false, taking nothing, if
  // that would go over it.
  [[nodiscard]] bool ReserveRequestBytes(size_t n);
  // Gives back `n` bytes taken with ReserveRequestBytes.
  void ReleaseRequestBytes(size_t n) {
    size_t left = requestBytes.fetch_sub(n, std::memory_order_relaxed) - n;
    size_t released = releasedSinceTrim.fetch_add(n, std::memory_order_relaxed) + n;
    if (released >= trimEveryReleasedBytes ||
        (left < drainedBytes && released >= trimWhenDrainedBytes)) {
      trim();
    }
  }
  size_t RequestBytes() const { return requestBytes.load(std::memory_order_relaxed); }
  size_t RequestBudget() const { return requestBudget; }

  // Takes `n` more answer bytes from the answer budget; false, taking
  // nothing, if that would go over it, unless `evenOver`: an answer that
  // must be sent is counted whatever the budget.
  [[nodiscard]] bool ReserveAnswerBytes(size_t n, bool evenOver);
  // Gives back `n` bytes taken with ReserveAnswerBytes.
  void ReleaseAnswerBytes(size_t n) { answerBytes.fetch_sub(n, std::memory_order_relaxed); }
  size_t AnswerBytes() const { return answerBytes.load(std::memory_order_relaxed); }

 private:
  void trim();

  const size_t connectionLimit;
  const size_t requestBudget;
  const size_t answerBudget;
  std::atomic<size_t> open{0};
  std::atomic<size_t> requestBytes{0};
  std::atomic<size_t> answerBytes{0};
  // Request bytes given back since memory was last handed to the system.
  std::atomic<size_t> releasedSinceTrim{0};
  // Whether the last accepted connection was turned away, and whether the
  // last accept failed: each change of either is logged once.
  std::atomic<bool> atLimit{false};
  std::atomic<bool> acceptFailing{false};
};

}  // namespace api

#endif  // NODE_API_SERVER_LOAD_H_
