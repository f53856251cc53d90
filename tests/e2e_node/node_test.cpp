// The built node from the outside: its start-up output, its log, the epoch-1
// distribution ten seconds after start and the claim of the node's reward.
// One node process serves every check, in order.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/harness.h"

namespace {

using e2e::NodeProcess;
using namespace std::chrono_literals;

// Holds one node for the whole suite: the set-up starts it and takes its address from the log, and
// the tests share both through static members. The tests build on each other in the order they are
// declared, since the epoch test waits out the distribution and claims the reward, and the last
// test looks at the process after that.
class NodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Arguments are ignored.
    e2e::StartOptions options;
    options.args = {"--port", "9999", "extra"};
    // The raw pointer owns the process from here until TearDownTestSuite deletes it.
    node = NodeProcess::Start(options).release();
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->WaitForStdout("Blockchain components initialized successfully"))
        << node->Log();
    // Standard error is read from a pipe of its own, so its lines can arrive
    // after the status line.
    ASSERT_TRUE(node->WaitForLog(" Event emitted for mint: ")) << node->Log();
    std::smatch m;
    // A named copy is needed: the matches in `m` point into this string, so it must outlive them.
    std::string log = node->Log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Minting 10000 tokens to ([0-9a-f]+)\n")));
    address = m[1];
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(node->SanitizerReport(), "");
    delete node;
    node = nullptr;
  }
  // Splits the log into lines without their newline. A last line with no newline yet is left out,
  // as it may still be arriving: "a\nb" gives only "a".
  static std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    std::string log = node->Log();
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) break;
      out.push_back(log.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  static inline NodeProcess* node = nullptr;
  static inline std::string address;
};

TEST_F(NodeTest, StartUpWritesExactlyTheTwoStatusLines) {
  EXPECT_EQ(node->Stdout(),
            "Transaction verified successfully\nBlockchain components initialized successfully\n");
}

TEST_F(NodeTest, LogEntriesHaveDateTimeAndTheStartUpTrace) {
  // In this pattern `.` does not match a newline, so it relies on logMessages having cut it off.
  static const std::regex entry(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*$)");
  auto lines = logMessages();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, entry)) << l;

  // 182 hex digits are 91 bytes. The first 54 digits are fixed, which leaves 128 that may differ
  // between nodes.
  EXPECT_EQ(address.size(), 182u);
  EXPECT_EQ(address.substr(0, 54), "3059301306072a8648ce3d020106082a8648ce3d03010703420004");
  // The reward task logs from its own thread, possibly after the start-up.
  ASSERT_TRUE(node->WaitForLog("Waiting 10 seconds before distributing rewards..."));
  std::string log = node->Log();
  // Each entry is looked for on its own, so their order is not checked here. The first two are
  // wrapped in std::string because a braced list in a range-for needs elements of one type.
  for (const std::string& needle : {
           std::string(" Starting Relay Chain API server...\n"),
           std::string(" Waiting 10 seconds before distributing rewards...\n"),
           " Minting 10000 tokens to " + address + "\n",
           " Mint successful: Balances[" + address + "]=10000, TotalSupply=10000\n",
           " Event emitted for mint: {Type:Mint From: To:" + address + " Amount:10000}\n",
       }) {
    EXPECT_NE(log.find(needle), std::string::npos) << needle << "\nin:\n" << log;
  }
}

TEST_F(NodeTest, EpochOneIsPaidAboutTenSecondsAfterStartAndClaimedOnce) {
  ASSERT_TRUE(node->WaitForLog("Global Rewards: ", 20s)) << node->Log();
  // Of the 50 new tokens only 45 are minted, so the supply goes from 10000 to 10045.
  std::string reward = "{Address:" + address + " Amount:45 Epoch:1}";
  std::string log = node->Log();
  std::vector<std::string> trace = {
      " Distributing rewards for epoch 1...\n",
      " Total Stake: 1000, New Tokens: 50\n",
      " Validator " + address + ": TotalStake=1000, Reward=45\n",
      " Minting 45 tokens to " + address + "\n",
      " Mint successful: Balances[" + address + "]=10045, TotalSupply=10045\n",
      " Event emitted for mint: {Type:Mint From: To:" + address + " Amount:45}\n",
      " Added reward for validator " + address + ": " + reward + "\n",
      " Epoch Rewards: [" + reward + "]\n",
      " Global Rewards: [" + reward + "]\n",
  };
  // The search resumes after the previous match, so the lines must come in this order, though
  // others may stand between them.
  size_t at = 0;
  for (const auto& line : trace) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\nin:\n" << log;
    at = found + line.size();
  }

  ASSERT_TRUE(e2e::WaitForPort());
  auto first = e2e::Exchange(e2e::MakeRequest("GET", "/claim-rewards?address=" + address));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("Content-Type"), "application/json");
  EXPECT_EQ(first->body, "[{\"Address\":\"" + address + "\",\"Amount\":45,\"Epoch\":1}]\n");
  // The answer and the log reach the test by different routes, so the entry is waited for.
  ASSERT_TRUE(node->WaitForLog("Remaining rewards after claim: []"));

  // The first claim emptied the list, so the same request now gets a 400.
  auto second = e2e::Exchange(e2e::MakeRequest("GET", "/claim-rewards?address=" + address));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(second->body, "no rewards available\n");
  EXPECT_TRUE(node->WaitForLog("Claiming rewards for " + address + ": []"));
}

TEST_F(NodeTest, KeepsRunningAfterTheRewardTaskHasEnded) {
  // Leaves time for a late exit or stray output to show. Run alone through a filter, this test
  // would look at the node before its distribution.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(node->Running());
  EXPECT_EQ(node->Stdout().size(), std::string("Transaction verified successfully\n"
                                               "Blockchain components initialized successfully\n")
                                       .size());
}

}  // namespace
