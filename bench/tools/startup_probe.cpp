// startup_probe: how long the node takes from exec to its port accepting.
//
//   startup_probe [--runs N] [--cpu C] [--port P] NODE [ARGS...]
//
// Each run forks, pins the child to CPU C (if given), execs NODE with its
// output thrown away, and polls connect() on 127.0.0.1:P until it succeeds;
// the child is then killed. Prints one line per run and a summary line
// "startup_ms median=M min=A max=B runs=N". Single-threaded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts argv pinned to `cpu`; -1 on failure.
pid_t spawn(const std::vector<char*>& argv, std::optional<int> cpu) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(*cpu), &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Milliseconds from exec to the port accepting, or nothing if the child died
// or took longer than `limit`.
std::optional<double> measure(const std::vector<char*>& argv, std::optional<int> cpu, uint16_t port,
                              std::chrono::milliseconds limit) {
  auto start = Clock::now();
  pid_t pid = spawn(argv, cpu);
  if (pid < 0) return std::nullopt;
  std::optional<double> ms;
  while (Clock::now() - start < limit) {
    if (accepts(port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(50us);
  }
  stop(pid);
  return ms;
}

int usage() {
  std::fprintf(stderr, "usage: startup_probe [--runs N] [--cpu C] [--port P] NODE [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::optional<int> cpu;
  uint16_t port = 8080;
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    std::string_view flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--runs") {
      runs = value;
    } else if (flag == "--cpu") {
      cpu = value;
    } else if (flag == "--port") {
      port = static_cast<uint16_t>(value);
    } else {
      return usage();
    }
  }
  if (i >= argc || runs < 1) return usage();
  std::vector<char*> child(argv + i, argv + argc);
  child.push_back(nullptr);

  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    // The previous node must be gone before the next one is timed.
    auto deadline = Clock::now() + 5s;
    while (accepts(port) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (accepts(port)) {
      std::fprintf(stderr, "startup_probe: port %u is taken\n", port);
      return 1;
    }
    std::optional<double> ms = measure(child, cpu, port, 5s);
    if (!ms) {
      std::fprintf(stderr, "startup_probe: run %d: the port never accepted\n", run + 1);
      return 1;
    }
    std::printf("run %d: %.2f ms\n", run + 1, *ms);
    times.push_back(*ms);
  }
  std::sort(times.begin(), times.end());
  size_t n = times.size();
  double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("startup_ms median=%.2f min=%.2f max=%.2f runs=%zu\n", median, times.front(),
              times.back(), n);
  return 0;
}
