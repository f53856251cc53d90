#include "tests/support/peer_read.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {
namespace {

// The unread bytes of the socket bound to `localPort` and connected to
// `remotePort`, from lines "sl local rem st tx_queue:rx_queue ..." with
// addresses such as 0100007F:1F90. A server listening on IPv6 has its
// accepted IPv4 connections in tcp6.
std::optional<unsigned long> unreadOf(unsigned localPort, unsigned remotePort) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    char local[64];
    char remote[64];
    unsigned state = 0;
    unsigned long tx = 0;
    unsigned long rx = 0;
    while (std::getline(table, line)) {
      if (std::sscanf(line.c_str(), "%*s %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) !=
          5) {
        continue;
      }
      const char* localAt = std::strchr(local, ':');
      const char* remoteAt = std::strchr(remote, ':');
      if (localAt != nullptr && remoteAt != nullptr &&
          std::strtoul(localAt + 1, nullptr, 16) == localPort &&
          std::strtoul(remoteAt + 1, nullptr, 16) == remotePort) {
        return rx;
      }
    }
  }
  return std::nullopt;
}

// The port of a bound or connected socket's own end, or of its peer's.
std::optional<unsigned> portOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  auto* at = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, at, &size) : ::getsockname(fd, at, &size)) != 0) {
    return std::nullopt;
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(at)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(at)->sin6_port);
  }
  return std::nullopt;
}

}  // namespace

bool WaitPeerRead(int fd, std::chrono::milliseconds timeout) {
  const std::optional<unsigned> own = portOf(fd, false);
  const std::optional<unsigned> peer = portOf(fd, true);
  if (!own || !peer) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (unreadOf(*peer, *own) == 0ul) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing_support
