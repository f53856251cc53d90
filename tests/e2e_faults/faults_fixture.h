// One node process shared by the fault tests of the FaultsTest suite: each
// test attacks it in its own way and then checks that it still answers
// correctly.
//
// Used from the test thread; the node object itself is only read by the
// helper threads some tests start.
#ifndef NODE_TESTS_E2E_FAULTS_FAULTS_FIXTURE_H_
#define NODE_TESTS_E2E_FAULTS_FAULTS_FIXTURE_H_

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_load/clients.h"

namespace e2e_faults {

class FaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node = e2e_load::StartReady().release();
    ASSERT_NE(node, nullptr);
  }

  static void TearDownTestSuite() {
    if (node == nullptr) return;
    e2e_load::ExpectHealthy(*node);
    delete node;
    node = nullptr;
  }

  // A plain request on a new connection gets its usual answer.
  static void ExpectStillServing() {
    e2e_load::ExpectNoRewards(
        e2e::Exchange(e2e::MakeRequest("GET", "/claim-rewards?address=nobody")),
        "a claim on a new connection");
    EXPECT_TRUE(node->Running());
  }

  static inline e2e::NodeProcess* node = nullptr;
};

}  // namespace e2e_faults

#endif  // NODE_TESTS_E2E_FAULTS_FAULTS_FIXTURE_H_
