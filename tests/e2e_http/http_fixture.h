// Shared pieces of the HTTP end-to-end tests: one node process for the whole
// HttpTest suite, answers in a comparable text form (e2e::Canonical), and
// curl as a client.
//
// Used from the test thread only.
#ifndef NODE_TESTS_E2E_HTTP_HTTP_FIXTURE_H_
#define NODE_TESTS_E2E_HTTP_HTTP_FIXTURE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace e2e_http {

// Starts the node before the first test of the suite and stops it after the
// last one; the tests share its registry, so each uses its own addresses.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  static inline e2e::NodeProcess* node = nullptr;
};

using e2e::Canonical;

// Sends `raw` on a new connection and returns Canonical() of the answer.
std::string ExchangeText(std::string_view raw);

// Sends `raw` on a new connection and returns every byte received until the
// server closes it (at most 5 s).
std::string ReadUntilClosed(std::string_view raw);

// Runs curl with `args` (shell words) and returns its -i output parsed: the
// final answer after any 100 Continue. nullopt if curl failed.
std::optional<e2e::HttpResponse> Curl(const std::string& args);

}  // namespace e2e_http

#endif  // NODE_TESTS_E2E_HTTP_HTTP_FIXTURE_H_
