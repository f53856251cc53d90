#include "base/thread.h"

#include <cstdlib>

#include "base/log.h"

namespace base {

void FatalStop(const Error& error) {
  Log(error.message());
  std::_Exit(1);
}

}  // namespace base
