// Requests for the router and handler tests, built as the session would hand
// them over after parsing.
#ifndef NODE_TESTS_API_REQUEST_H_
#define NODE_TESTS_API_REQUEST_H_

#include <string>
#include <string_view>

#include "api/router.h"

namespace api_test {

// `method` is kept as spelled, so "post" stays an unknown method.
inline api::Request MakeRequest(std::string_view method, std::string_view target,
                                std::string body = "") {
  api::Request request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

}  // namespace api_test

#endif  // NODE_TESTS_API_REQUEST_H_
