// Waiting for the other end of a loopback TCP connection to have read what
// was sent to it, for tests that must know a partial request is in a
// server's hands (read by it) rather than waiting in the kernel.
#ifndef NODE_TESTS_SUPPORT_PEER_READ_H_
#define NODE_TESTS_SUPPORT_PEER_READ_H_

#include <chrono>

namespace testing_support {

// True once the peer's end of `fd`, a connected loopback TCP socket, holds
// no unread bytes (as the kernel's tables of TCP sockets, /proc/net/tcp and
// tcp6, show it) within `timeout`. A connection the peer has not accepted
// yet holds what was sent to it.
bool WaitPeerRead(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support

#endif  // NODE_TESTS_SUPPORT_PEER_READ_H_
