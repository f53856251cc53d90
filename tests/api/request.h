// Requests for the router and handler tests, built as the session would hand
// them over after parsing.
#ifndef NODE_TESTS_API_REQUEST_H_
#define NODE_TESTS_API_REQUEST_H_

#include <memory>
#include <string>
#include <string_view>

#include "api/node_state.h"
#include "api/router.h"
#include "consensus/pos.h"
#include "token/token.h"

namespace api_test {

// `method` is kept as spelled, so "post" stays an unknown method.
inline api::Request MakeRequest(std::string_view method, std::string_view target,
                                std::string body = "") {
  return api::Request{std::string(method), std::string(target), 11, std::move(body)};
}

// A registry and a token like the node's, with the API's view of them.
struct TestNode {
  consensus::Registry registry;
  std::unique_ptr<token::Token> token = token::NewToken("Quellmire", "QMR", 18, 0);
  api::NodeState state{registry, *token};
};

}  // namespace api_test

#endif  // NODE_TESTS_API_REQUEST_H_
