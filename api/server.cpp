#include "api/server.h"

namespace api {

void StartServer() {}

}  // namespace api
