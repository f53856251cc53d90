#include "api/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace api {
namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The `index`-th (from 0) space-separated field of `text`.
std::optional<uint64_t> field(std::string_view text, size_t index) {
  std::istringstream in{std::string(text)};
  std::string word;
  for (size_t i = 0; i <= index; ++i) {
    if (!(in >> word)) return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

uint64_t pageBytes() { return static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)); }

std::optional<uint64_t> listDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}

std::optional<uint64_t> openDescriptors() {
  // Since Linux 6.2 the directory's size is the count, at the cost of one
  // stat. Older kernels give 0 there, and are asked by the listing.
  struct stat fdDirectory {};
  if (::stat("/proc/self/fd", &fdDirectory) == 0 && fdDirectory.st_size > 0) {
    return static_cast<uint64_t>(fdDirectory.st_size);
  }
  return ListedOpenDescriptors(std::chrono::steady_clock::now());
}

// Seconds since the epoch when the process started: its start in clock
// ticks after boot (/proc/self/stat) plus the boot time (/proc/stat).
std::optional<double> startTime() {
  std::optional<std::string> stat = readFile("/proc/self/stat");
  std::optional<std::string> system = readFile("/proc/stat");
  if (!stat || !system) return std::nullopt;
  // The command name, in parentheses, may hold spaces: count fields after it.
  const size_t close = stat->rfind(')');
  const size_t bootAt = system->find("\nbtime ");
  if (close == std::string::npos || bootAt == std::string::npos) return std::nullopt;
  // After the name: state is field 3 of the line, starttime field 22.
  std::optional<uint64_t> ticks = field(std::string_view(*stat).substr(close + 1), 22 - 3);
  std::optional<uint64_t> boot = field(std::string_view(*system).substr(bootAt), 1);
  const long hertz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || hertz <= 0) return std::nullopt;
  return static_cast<double>(*boot) + static_cast<double>(*ticks) / static_cast<double>(hertz);
}

// The start time, read until one read has given it: it does not change, but
// a read can fail for a while (no descriptor free to open the files with).
std::optional<double> cachedStartTime() {
  static std::mutex mu;
  static std::optional<double> started;  // guarded by mu
  std::lock_guard lock(mu);
  if (!started) started = startTime();
  return started;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

std::optional<uint64_t> ListedOpenDescriptors(std::chrono::steady_clock::time_point now) {
  // The last count listed, published after its time: a reader that sees
  // the time sees that count or a later one.
  static std::atomic<int64_t> listedAt{std::numeric_limits<int64_t>::min()};
  static std::atomic<uint64_t> listedCount{0};
  static std::mutex listing;
  const int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t last = listedAt.load(std::memory_order_acquire);
  const bool listedBefore = last != std::numeric_limits<int64_t>::min();
  const int64_t maxAge = std::chrono::nanoseconds(listedDescriptorsMaxAge).count();
  // A count listed after `now` is not given for it: times come from the
  // callers, which need not ask in their order.
  if (listedBefore && at >= last && at - last < maxAge) {
    return listedCount.load(std::memory_order_relaxed);
  }
  // One thread lists at a time; the others give the last count meanwhile
  // rather than wait for the listing.
  std::unique_lock lock(listing, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (listedBefore) return listedCount.load(std::memory_order_relaxed);
    lock.lock();
  }
  const std::optional<uint64_t> count = listDescriptors();
  if (count) {
    listedCount.store(*count, std::memory_order_relaxed);
    listedAt.store(at, std::memory_order_release);
  }
  return count;
}

void WriteProcessMetrics(Exposition& out) {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    out.Family("process_cpu_seconds_total", "counter",
               "User and system CPU time spent in seconds.");
    out.Sample("process_cpu_seconds_total", seconds(usage.ru_utime) + seconds(usage.ru_stime));
  }
  if (std::optional<std::string> statm = readFile("/proc/self/statm")) {
    std::optional<uint64_t> size = field(*statm, 0);
    std::optional<uint64_t> resident = field(*statm, 1);
    if (size) {
      out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
      out.Sample("process_virtual_memory_bytes", *size * pageBytes());
    }
    if (resident) {
      out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      out.Sample("process_resident_memory_bytes", *resident * pageBytes());
    }
  }
  if (std::optional<uint64_t> fds = openDescriptors()) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", *fds);
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", static_cast<uint64_t>(files.rlim_cur));
  }
  if (const std::optional<double> started = cachedStartTime()) {
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    out.Sample("process_start_time_seconds", *started);
  }
}

}  // namespace api
