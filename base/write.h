// base::WriteAll: all of a text to a file descriptor, however many write(2)
// calls that takes.
// Safe from any thread; bytes of concurrent calls on one descriptor may mix
// unless each text goes out in one write, so serialize callers that share one.
#ifndef NODE_BASE_WRITE_H_
#define NODE_BASE_WRITE_H_

#include <string_view>

namespace base {

// Writes every byte of `bytes` to `fd`, going on after a partial write and
// after an interrupted one, and waiting for a non-blocking descriptor that
// is full as write(2) waits for a blocking one. False when the descriptor
// fails first: the bytes before that are written, the rest is not.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);

}  // namespace base

#endif  // NODE_BASE_WRITE_H_
