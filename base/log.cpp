#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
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
    // Nowhere left to report a failing standard error but the count.
    if (!WriteAll(STDERR_FILENO, entries)) failedWrites.fetch_add(count, std::memory_order_relaxed);
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    sink(entries.substr(start, ends[i] - start));
    start = ends[i];
  }
}

// Appends entries after the waiting ones. Called with sinkMu held.
void addWaitingLocked(std::string_view entries, const size_t* ends, size_t count) {
  const size_t base = waiting.size();
  waiting.append(entries);
  for (size_t i = 0; i < count; ++i) waitingEnds.push_back(base + ends[i]);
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

void WriteLocked(std::string_view entries, const size_t* ends, size_t count) {
  if (scheduleFlushOfThread != nullptr && waiting.size() + entries.size() <= maxWaiting) {
    addWaitingLocked(entries, ends, count);
    if (!flushAsked) {
      (*scheduleFlushOfThread)();
      flushAsked = true;  // only once the flush is on its way
    }
    return;
  }
  writeWaitingLocked();  // first, so these keep their place behind them
  deliverLocked(entries, ends, count);
}

bool NeedsLogEscape(std::string_view text) {
  // Eight bytes at a time, as nearly every text is plain: a byte below 0x20
  // or equal to 0x7f (0 after the XOR) sets its high bit in the two word
  // tests, and no other byte can set any bit there.
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t highs = 0x8080808080808080;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const uint64_t below = (word - ones * 0x20) & ~word & highs;
    const uint64_t del = word ^ (ones * 0x7f);
    if ((below | ((del - ones) & ~del & highs)) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    if (isControl(static_cast<unsigned char>(text[i]))) return true;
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

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!isControl(c)) {
      out.push_back(ch);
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
        out += "\\x";
        out.push_back(hexDigits[c >> 4]);
        out.push_back(hexDigits[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace base
