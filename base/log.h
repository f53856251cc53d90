// The node's log: one entry per call, "YYYY/MM/DD HH:MM:SS message\n" in local
// time, on standard error.
//
// Thread-safe. An entry is formatted by the calling thread without any lock,
// in a buffer on its stack; only the hand-over to the sink is serialized, and
// the default sink writes an entry with a single write(2), so entries of
// different threads never mix.
//
// Logf formats like fmt::format, but every text argument is passed through
// EscapeLogText first: an address chosen by a client can hold a line feed and
// would otherwise forge a log entry of its own.
#ifndef NODE_BASE_LOG_H_
#define NODE_BASE_LOG_H_

#include <functional>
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

// `text` with line feed, carriage return and tab written as \n, \r and \t and
// every other control character (below U+0020, and U+007F) as \xHH.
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
// Ends the entry whose message begins at `messageStart` (a line feed unless
// the message already ends with one) and hands it to the sink, the only
// step taken under the log's lock.
void EmitEntry(EntryBuffer& entry, size_t messageStart);
// True when EscapeLogText would change `text`.
bool NeedsLogEscape(std::string_view text);

}  // namespace internal

template <class... Args>
using LogFormat = fmt::format_string<typename internal::LogArg<Args>::type...>;

// One entry from a format string; text arguments are escaped (see above).
template <class... Args>
void Logf(LogFormat<Args...> format, const Args&... args) {
  internal::EntryBuffer entry;
  const size_t messageStart = internal::BeginEntry(entry);
  fmt::vformat_to(fmt::appender(entry), fmt::string_view(format),
                  fmt::make_format_args(internal::LogArg<Args>::wrap(args)...));
  internal::EmitEntry(entry, messageStart);
}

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
