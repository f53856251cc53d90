// The node's log: one entry per call, "YYYY/MM/DD HH:MM:SS message\n" in local
// time, on standard error.
//
// Thread-safe. An entry is formatted by the calling thread without any lock,
// in a buffer on its stack; only the hand-over to the sink is serialized, and
// the default sink writes an entry (or a LogBatch's entries) with a single
// write(2), so entries of different threads never mix. A thread that holds a
// DeferLogWrites (the API's loop threads) leaves its entries waiting instead,
// in their place in the log, and they are written with the next write.
//
// Logf formats like fmt::format, but every text argument is passed through
// EscapeLogText first: an address chosen by a client can hold a line feed and
// would otherwise forge a log entry of its own.
#ifndef NODE_BASE_LOG_H_
#define NODE_BASE_LOG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace base {

// Receives each finished entry, date, time and final line feed included.
using LogSink = std::function<void(std::string_view entry)>;

// Replaces where entries go; an empty sink restores standard error. Tests
// capture the log this way.
void SetLogSink(LogSink sink);

// Writes `message` as one entry; a line feed is added unless it ends in one.
// The message is written as it is: escape client-chosen text with Logf.
void Log(std::string_view message);

// Makes the entries of the calling thread wait, for as long as the object
// lives, until the next FlushLog or the next entry of a thread that does not
// wait, so that the entries of many requests handled in one turn of an event
// loop go out with one write(2) instead of one each. The entries keep their
// place among those of every other thread: the log's order is the order in
// which entries were handed over, waiting or not.
//
// The first entry that waits calls `scheduleFlush`, which must arrange for
// FlushLog to run soon (the loop posts it behind the handlers that are ready)
// and must not log; it is called again only after that flush. An entry that
// would take the waiting ones past 64 KiB is written at once, behind them.
// Destroying the object flushes. A thread holds at most one at a time.
class DeferLogWrites {
 public:
  explicit DeferLogWrites(std::function<void()> scheduleFlush);
  ~DeferLogWrites();
  DeferLogWrites(const DeferLogWrites&) = delete;
  DeferLogWrites& operator=(const DeferLogWrites&) = delete;

 private:
  std::function<void()> schedule;
};

// Writes the entries that wait (see DeferLogWrites), if there are any.
void FlushLog();

// How many entries could not be written (whole or in part) to standard
// error since the process started; the log has nowhere to report them.
uint64_t FailedLogWrites();

// Writes `text` to `fd` (base::WriteAll) while no entry is being written:
// where `fd` and standard error are one pipe or stream (2>&1, a journal),
// a long entry goes out in several pieces, and a text written beside it
// without the log's lock could land between them. Entries that wait
// (DeferLogWrites) stay waiting. True when all of `text` was written.
bool WriteBesideLog(int fd, std::string_view text);

// `text` with line feed, carriage return and tab written as \n, \r and \t and
// every other control character (below U+0020, U+007F, and U+0080 to U+009F
// in UTF-8) as \xHH, one for each of its bytes.
std::string EscapeLogText(std::string_view text);

// A text argument of Logf; formats as EscapeLogText(text).
struct LogText {
  std::string_view text;
};

namespace internal {

template <class T>
struct LogArg {
  using type = T;
  static const T& wrap(const T& v) { return v; }
};

template <class T>
requires std::is_convertible_v<const T&, std::string_view>
struct LogArg<T> {
  using type = LogText;
  static LogText wrap(const T& v) { return LogText{std::string_view(v)}; }
};

// An entry being built on the caller's stack: most entries fit in the
// inline part, so formatting one allocates nothing.
using EntryBuffer = fmt::memory_buffer;

// Starts an entry with "YYYY/MM/DD HH:MM:SS " for now, in local time;
// returns where the message begins.
size_t BeginEntry(EntryBuffer& entry);
// Ends the entry whose message begins at `messageStart`: a line feed unless
// the message already ends with one.
void FinishEntry(EntryBuffer& entry, size_t messageStart);
// Hands a finished entry to the sink, the only step taken under the log's
// lock.
void EmitEntry(const EntryBuffer& entry);
// The log's lock, for a LogBatch to hold while it writes.
std::unique_lock<std::mutex> LockLog();
// Hands `entries`, finished entries back to back that end at the offsets in
// `ends`, to the sink; the caller holds the log's lock.
void WriteLocked(std::string_view entries, const size_t* ends, size_t count);
// True when EscapeLogText would change `text`.
bool NeedsLogEscape(std::string_view text);

}  // namespace internal

template <class... Args>
using LogFormat = fmt::format_string<typename internal::LogArg<Args>::type...>;

namespace internal {

// Appends one finished entry, time stamp to line feed, to `entry`.
template <class... Args>
void AppendEntry(EntryBuffer& entry, LogFormat<Args...> format, const Args&... args) {
  const size_t messageStart = BeginEntry(entry);
  fmt::vformat_to(fmt::appender(entry), fmt::string_view(format),
                  fmt::make_format_args(LogArg<Args>::wrap(args)...));
  FinishEntry(entry, messageStart);
}

}  // namespace internal

// One entry from a format string; text arguments are escaped (see above).
template <class... Args>
void Logf(LogFormat<Args...> format, const Args&... args) {
  internal::EntryBuffer entry;
  internal::AppendEntry(entry, format, args...);
  internal::EmitEntry(entry);
}

// Entries made while an operation holds a lock of its own, written once it
// lets go: the entries keep their place in the log among other operations
// that log under the same lock, and that lock is not held across the write.
//
//   std::unique_lock lock(mu);
//   LogBatch log;
//   log.Logf("...", ...);
//   log.WriteReleasing(lock);  // takes the log's lock, unlocks mu, writes
//
// The order of locks is the caller's, then the log's, as for Logf under a
// lock. Not thread-safe: one batch belongs to one operation.
class LogBatch {
 public:
  LogBatch() = default;
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // One entry, formatted as Logf formats it, with the time of this call.
  template <class... Args>
  void Logf(LogFormat<Args...> format, const Args&... args) {
    internal::AppendEntry(entries, format, args...);
    ends.push_back(entries.size());
  }

  // Takes the log's lock, releases `held` and writes the entries: to
  // standard error with one write(2) for all of them, to a sink one by one.
  template <class Lock>
  void WriteReleasing(Lock& held) {
    std::unique_lock<std::mutex> logLock = internal::LockLog();
    held.unlock();
    internal::WriteLocked(std::string_view(entries.data(), entries.size()), ends.data(),
                          ends.size());
  }

 private:
  internal::EntryBuffer entries;
  fmt::basic_memory_buffer<size_t, 4> ends;
};

}  // namespace base

template <>
struct fmt::formatter<base::LogText> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const base::LogText& t, FormatContext& ctx) const {
    // Texts without control characters, nearly all of them, are written as
    // they are, without an escaped copy.
    if (!base::internal::NeedsLogEscape(t.text)) {
      return fmt::formatter<std::string_view>::format(t.text, ctx);
    }
    return fmt::formatter<std::string_view>::format(base::EscapeLogText(t.text), ctx);
  }
};

#endif  // NODE_BASE_LOG_H_
