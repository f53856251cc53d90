#include "api/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The start-up waits for the listener before it goes on; a stop that comes
// before any server (a signal during the start-up) must release that wait,
// or the process would hang instead of stopping.
TEST(ServerControlTest, StopBeforeAnyServerReleasesTheWaitForTheListener) {
  // Detached, so that a wait that never ends fails the test, not hangs it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> waited = done->get_future();
  std::thread([done] {
    api::WaitUntilListening();
    done->set_value();
  }).detach();
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  api::StopServer(0ms);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  // Settled for good: a later wait returns at once.
  api::WaitUntilListening();
}

}  // namespace
