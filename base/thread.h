// Starting threads without exceptions: base::StartThread turns the
// std::system_error a failed start throws into an Error, and base::FatalStop
// ends the process the way every failed start-up step of the node does.
//
// Safe from any thread. FatalStop writes its one entry and any entries that
// wait to be written, then ends the process at once, whatever the other
// threads are doing: an entry another thread began to write after those
// may be cut.
#ifndef NODE_BASE_THREAD_H_
#define NODE_BASE_THREAD_H_

#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace base {

// Logs the error's message as one entry and ends the process with status 1.
// No destructors or exit handlers run (std::_Exit): other threads may still
// be using what they would destroy, and nothing is persisted.
[[noreturn]] void FatalStop(const Error& error);

// Runs `f` on a new thread. When the system cannot start one (no memory for
// its stack, too many threads), the Error reads "failed to start <what>:
// <the system's reason>"; with no memory for what std::thread allocates
// before it asks the system, the reason is "Cannot allocate memory".
template <class F>
[[nodiscard]] Result<std::thread> StartThread(std::string_view what, F&& f) {
  std::error_code reason;
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    reason = e.code();
  } catch (const std::bad_alloc&) {
    reason = std::make_error_code(std::errc::not_enough_memory);
  }
  return Error(fmt::format("failed to start {}: {}", what, reason.message()));
}

// StartThread for a thread the process cannot run without: its failure is
// a FatalStop.
template <class F>
std::thread StartThreadOrStop(std::string_view what, F&& f) {
  Result<std::thread> thread = StartThread(what, std::forward<F>(f));
  if (!thread.ok()) FatalStop(thread.error());
  return std::move(thread).value();
}

}  // namespace base

#endif  // NODE_BASE_THREAD_H_
