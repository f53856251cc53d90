// The fatal stop of a failed start-up step: status 1 and exactly one log
// entry, the error's message; a thread the system cannot start ends the
// same way instead of in std::terminate. Each case runs in a child process
// (a death test), which the stop ends.
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/thread.h"
#include "cmd/relay/run.h"
#include "consensus/pos.h"
#include "tests/support/failing_allocation.h"
#include "token/token.h"

namespace {

// The whole of the child's standard error: one entry, time stamp, message
// and line feed, and nothing before or after it.
std::string onlyEntry(const std::string& message) {
  return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + message + "\n$";
}

// Makes every later thread start of this process fail: each new thread
// would need a stack larger than the whole address space.
void refuseNewThreads() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{1} << 60);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

TEST(FatalStopDeathTest, ExitsWithStatusOneAfterExactlyTheMessage) {
  EXPECT_EXIT(base::FatalStop(base::Error("failed to generate key: no entropy")),
              ::testing::ExitedWithCode(1), onlyEntry("failed to generate key: no entropy"));
}

TEST(FatalStopDeathTest, RewardTaskThatCannotStartIsAnErrorForTheFatalStop) {
  EXPECT_EXIT(
      {
        refuseNewThreads();
        auto token = token::NewToken("Quellmire", "QMR", 18, 0);
        consensus::Registry registry;
        base::Error err = relay::StartRewardTask(*token, registry);
        if (err.ok()) std::_Exit(0);
        base::FatalStop(err);
      },
      ::testing::ExitedWithCode(1),
      onlyEntry("failed to start the reward task: Resource temporarily unavailable"));
}

TEST(FatalStopDeathTest, ThreadTheProcessNeedsStopsItWhenItCannotStart) {
  EXPECT_EXIT(
      {
        refuseNewThreads();
        base::StartThreadOrStop("an API server thread", [] {}).join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      onlyEntry("failed to start an API server thread: Resource temporarily unavailable"));
}

// A thread the system cannot start for want of memory (std::thread
// allocates its state before the system call) is the same failure as one
// it has no stack for: an Error, and so a fatal stop with its message, or
// the stop run on the signal watch's own thread. The std::bad_alloc used to
// pass through StartThread and end the process in std::terminate.
TEST(FatalStopDeathTest, ThreadWithoutMemoryToStartStopsItWithStatusOne) {
  EXPECT_EXIT(
      {
        testing_support::FailingAllocation failing(0);
        base::StartThreadOrStop("an API server thread", [] {}).join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      onlyEntry("failed to start an API server thread: Cannot allocate memory"));
}

TEST(StartThreadTest, ThreadWithoutMemoryToStartIsAnError) {
  base::Result<std::thread> thread = [] {
    testing_support::FailingAllocation failing(0);
    return base::StartThread("the stop", [] {});
  }();
  ASSERT_FALSE(thread.ok());
  EXPECT_EQ(thread.error().message(), "failed to start the stop: Cannot allocate memory");
}

}  // namespace
