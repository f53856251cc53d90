#include "base/write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace base {

size_t WritePrefix(int fd, std::string_view bytes) {
  const size_t size = bytes.size();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor set non-blocking (a pipe or terminal shared with
        // another process may be) is waited for as a blocking one would
        // be, so a text is never cut short where the descriptor is full.
        pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return size - bytes.size();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return size;
}

}  // namespace base
