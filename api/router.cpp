#include "api/router.h"

namespace api {

Response Route(const Request& request, consensus::Registry&) {
  Response response{boost::beast::http::status::not_found, request.version()};
  return response;
}

}  // namespace api
