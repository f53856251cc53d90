#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/second_text.h"
#include "base/write.h"

namespace base {
namespace {

std::mutex sinkMu;
LogSink sink;  // guarded by sinkMu; empty means standard error
std::atomic<uint64_t> failedWrites{0};

// Guarded by sinkMu: the entries that wait to be written (DeferLogWrites),
// back to back, where each one ends, and whether a flush has been asked for
// since the last one.
std::string waiting;
std::vector<size_t> waitingEnds;
bool flushAsked = false;
// An entry that would take the waiting ones past this many bytes is written
// at once, behind them, so that a long turn of the loop or a long entry
// cannot pile them up.
constexpr size_t maxWaiting = 64 * 1024;

// The calling thread's DeferLogWrites scheduler; null when it does not wait.
thread_local const std::function<void()>* scheduleFlushOfThread = nullptr;

// Hands `entries` (ending at the offsets in `ends`) to the sink. Called with
// sinkMu held.
void deliverLocked(std::string_view entries, const size_t* ends, size_t count) {
  if (!sink) {
    // Nowhere left to report a failing standard error but the count: of
    // the entries, those the descriptor took whole before it failed were
    // written, the one it cut and those after it were not.
    const size_t written = WritePrefix(STDERR_FILENO, entries);
    if (written < entries.size()) {
      const auto whole = static_cast<size_t>(std::upper_bound(ends, ends + count, written) - ends);
      failedWrites.fetch_add(count - whole, std::memory_order_relaxed);
    }
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    sink(entries.substr(start, ends[i] - start));
    start = ends[i];
  }
}

// Appends entries after the waiting ones; false, with nothing added, when
// there is no memory for them. Called with sinkMu held.
bool addWaitingLocked(std::string_view entries, const size_t* ends, size_t count) {
  const size_t base = waiting.size();
  const size_t endsBefore = waitingEnds.size();
  try {
    waiting.append(entries);
    for (size_t i = 0; i < count; ++i) waitingEnds.push_back(base + ends[i]);
  } catch (const std::bad_alloc&) {
    waiting.resize(base);
    waitingEnds.resize(endsBefore);
    return false;
  }
  return true;
}

// Writes the waiting entries, if any. A flush already asked for still runs
// and finds nothing. Called with sinkMu held.
void writeWaitingLocked() {
  if (waitingEnds.empty()) return;
  deliverLocked(waiting, waitingEnds.data(), waitingEnds.size());
  waiting.clear();
  waitingEnds.clear();
}

// The flush a DeferLogWrites scheduler asked for. Called with sinkMu held.
void flushLocked() {
  flushAsked = false;
  writeWaitingLocked();
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The bytes of a C1 control character (U+0080 to U+009F) in UTF-8: 0xC2
// and a second byte from 0x80 to 0x9F. Some readers take U+0085 for a line
// break, and terminals read others (U+009B) as the start of a command.
constexpr unsigned char c1Lead = 0xc2;
bool isC1At(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) == c1Lead && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

}  // namespace

namespace internal {

size_t BeginEntry(EntryBuffer& entry) {
  std::string_view stamp = CachedSecondText<32>([](time_t now, char* out, size_t capacity) {
    struct tm local {};
    ::localtime_r(&now, &local);
    return ::strftime(out, capacity, "%Y/%m/%d %H:%M:%S ", &local);
  });
  entry.append(stamp.data(), stamp.data() + stamp.size());
  return entry.size();
}

void FinishEntry(EntryBuffer& entry, size_t messageStart) {
  if (entry.size() == messageStart || entry[entry.size() - 1] != '\n') entry.push_back('\n');
}

void EmitEntry(const EntryBuffer& entry) {
  const size_t end = entry.size();
  std::lock_guard lock(sinkMu);
  WriteLocked(std::string_view(entry.data(), end), &end, 1);
}

std::unique_lock<std::mutex> LockLog() { return std::unique_lock(sinkMu); }

// Out of memory, entries are written at once rather than lost: writing to
// standard error allocates nothing.
void WriteLocked(std::string_view entries, const size_t* ends, size_t count) {
  if (scheduleFlushOfThread != nullptr && waiting.size() + entries.size() <= maxWaiting &&
      addWaitingLocked(entries, ends, count)) {
    if (flushAsked) return;
    try {
      (*scheduleFlushOfThread)();
      flushAsked = true;  // only once the flush is on its way
    } catch (const std::bad_alloc&) {
      writeWaitingLocked();  // no flush is coming for them
    }
    return;
  }
  writeWaitingLocked();  // first, so these keep their place behind them
  deliverLocked(entries, ends, count);
}

bool NeedsLogEscape(std::string_view text) {
  // Eight bytes at a time, as nearly every text is plain: a byte below 0x20,
  // equal to 0x7f or equal to 0xc2 (0 after the XOR) sets its high bit in
  // the word tests, and no other byte can set any bit there. A 0xc2 found
  // is looked at byte by byte: most are the lead of a letter such as U+00E9.
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t highs = 0x8080808080808080;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const uint64_t below = (word - ones * 0x20) & ~word & highs;
    const uint64_t del = word ^ (ones * 0x7f);
    const uint64_t lead = word ^ (ones * c1Lead);
    if ((below | ((del - ones) & ~del & highs)) != 0) return true;
    if (((lead - ones) & ~lead & highs) == 0) continue;
    for (size_t k = i; k < i + 8; ++k) {
      if (isC1At(text, k)) return true;
    }
  }
  for (; i < text.size(); ++i) {
    if (isControl(static_cast<unsigned char>(text[i])) || isC1At(text, i)) return true;
  }
  return false;
}

}  // namespace internal

void SetLogSink(LogSink newSink) {
  std::lock_guard lock(sinkMu);
  flushLocked();
  sink = std::move(newSink);
}

DeferLogWrites::DeferLogWrites(std::function<void()> scheduleFlush)
    : schedule(std::move(scheduleFlush)) {
  scheduleFlushOfThread = &schedule;
}

DeferLogWrites::~DeferLogWrites() {
  scheduleFlushOfThread = nullptr;
  FlushLog();
}

void FlushLog() {
  std::lock_guard lock(sinkMu);
  flushLocked();
}

void Log(std::string_view message) {
  internal::EntryBuffer entry;
  const size_t messageStart = internal::BeginEntry(entry);
  entry.append(message.data(), message.data() + message.size());
  internal::FinishEntry(entry, messageStart);
  internal::EmitEntry(entry);
}

uint64_t FailedLogWrites() { return failedWrites.load(std::memory_order_relaxed); }

bool WriteBesideLog(int fd, std::string_view text) {
  std::lock_guard lock(sinkMu);
  return WriteAll(fd, text);
}

std::string EscapeLogText(std::string_view text) {
  auto appendHex = [](std::string& out, unsigned char c) {
    out += "\\x";
    out.push_back(hexDigits[c >> 4]);
    out.push_back(hexDigits[c & 0x0f]);
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (isC1At(text, i)) {
      appendHex(out, c);
      appendHex(out, static_cast<unsigned char>(text[++i]));
      continue;
    }
    if (!isControl(c)) {
      out.push_back(text[i]);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        appendHex(out, c);
    }
  }
  return out;
}

}  // namespace base
