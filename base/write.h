// base::WriteAll: all of a text to a file descriptor, however many write(2)
// calls that takes.
// Safe from any thread; bytes of concurrent calls on one descriptor may mix
// unless each text goes out in one write, so serialize callers that share one.
#ifndef NODE_BASE_WRITE_H_
#define NODE_BASE_WRITE_H_

#include <cstddef>
#include <string_view>

namespace base {

// Writes every byte of `bytes` to `fd`, going on after a partial write and
// after an interrupted one, and waiting for a non-blocking descriptor that
// is full as write(2) waits for a blocking one. Returns how many bytes were
// written: bytes.size(), or fewer when the descriptor failed first (the
// bytes before that are written, the rest is not).
[[nodiscard]] size_t WritePrefix(int fd, std::string_view bytes);

// WritePrefix, true when every byte was written.
[[nodiscard]] inline bool WriteAll(int fd, std::string_view bytes) {
  return WritePrefix(fd, bytes) == bytes.size();
}

}  // namespace base

#endif  // NODE_BASE_WRITE_H_
