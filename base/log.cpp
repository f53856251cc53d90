#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex sinkMu;
LogSink sink;  // guarded by sinkMu; empty means standard error

void writeStderr(std::string_view entry) {
  while (!entry.empty()) {
    ssize_t n = ::write(STDERR_FILENO, entry.data(), entry.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    entry.remove_prefix(static_cast<size_t>(n));
  }
}

// "YYYY/MM/DD HH:MM:SS " for now, in local time. The text is cached per
// thread and rebuilt only when the second changes.
std::string_view timestampPrefix() {
  thread_local time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    struct tm local {};
    ::localtime_r(&now, &local);
    length = ::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    cachedSecond = now;
  }
  return {text, length};
}

}  // namespace

void SetLogSink(LogSink newSink) {
  std::lock_guard lock(sinkMu);
  sink = std::move(newSink);
}

void Log(std::string_view message) {
  std::string entry;
  std::string_view prefix = timestampPrefix();
  entry.reserve(prefix.size() + message.size() + 1);
  entry.append(prefix);
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');

  std::lock_guard lock(sinkMu);
  if (sink) {
    sink(entry);
  } else {
    writeStderr(entry);
  }
}

std::string EscapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace base
