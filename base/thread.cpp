#include "base/thread.h"

#include <cstdlib>

#include "base/log.h"

namespace base {

void FatalStop(const Error& error) {
  Log(error.message());
  // On a thread whose entries wait (DeferLogWrites), the entry would
  // otherwise be lost with the process.
  FlushLog();
  std::_Exit(1);
}

}  // namespace base
