// Whatever standard streams the node is started with, writing its log and
// status lines neither kills it nor reaches a socket of its own. Each case
// runs in a child process (a death test), as it changes the process's
// descriptors and signal dispositions.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "cmd/relay/run.h"

namespace {

// A log whose reader has gone (`relay-chain 2>&1 | head`, a pager closed):
// the write fails and is counted, where SIGPIPE used to end the node.
TEST(StandardStreamsDeathTest, ALogToAPipeWithoutAReaderFailsAndIsCounted) {
  EXPECT_EXIT(
      {
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) std::_Exit(2);
        ::close(ends[0]);
        relay::PrepareStandardStreams();
        const uint64_t before = base::FailedLogWrites();
        base::Log("Starting Relay Chain API server...");
        std::_Exit(base::FailedLogWrites() == before + 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Started with a stream closed (`relay-chain 2>&-`), the node's sockets
// used to take the stream's number, and its log or status lines went into
// the listening socket, or into a client's connection.
TEST(StandardStreamsDeathTest, AClosedStreamIsNoPlaceForASocket) {
  const std::vector<std::vector<int>> cases = {{STDIN_FILENO},
                                               {STDOUT_FILENO},
                                               {STDERR_FILENO},
                                               {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
  for (const std::vector<int>& closed : cases) {
    EXPECT_EXIT(
        {
          for (int fd : closed) ::close(fd);
          relay::PrepareStandardStreams();
          const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
          std::_Exit(socket > STDERR_FILENO ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "")
        << closed.size() << " closed, the first " << closed.front();
  }
}

}  // namespace
