/*
 * Checks minting through the token's public calls: the exact log lines, the order of rejections,
 * the overflow limits, and what remains when threads mint together or memory runs out. The cases
 * mint on fresh tokens, then compare balance, supply and events, which have to move together. A
 * LogCapture must be in place before the mint whose lines are checked, and is read only once the
 * minting is over.
 */
#include "token/token.h"

#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <string>
#include <thread>

#include "tests/support/failing_allocation.h"
#include "tests/support/log_capture.h"

namespace {

using testing_support::LogCapture;
constexpr uint64_t maxAmount = std::numeric_limits<uint64_t>::max();

std::unique_ptr<token::Token> newToken() { return token::NewToken("Quellmire", "QMR", 18, 0); }

TEST(TokenTest, NewTokenKeepsItsFieldsAndStartsEmpty) {
  auto t = token::NewToken("Quellmire", "QMR", 18, 0);
  EXPECT_EQ(t->Name, "Quellmire");
  EXPECT_EQ(t->Symbol, "QMR");
  EXPECT_EQ(t->Decimals, 18);
  EXPECT_EQ(t->TotalSupply(), 0u);
  EXPECT_TRUE(t->Events().empty());
  EXPECT_EQ(token::NewToken("T", "T", 0, 7)->TotalSupply(), 7u);  // credited to no one
}

TEST(TokenTest, SuccessfulMintWritesItsTraceAndOneEvent) {
  auto t = newToken();
  LogCapture log;
  ASSERT_TRUE(t->Mint("A", 10000).ok());
  // Comparing the whole vector also fails on an extra, missing or reordered line.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Minting 10000 tokens to A",
                                "Mint successful: Balances[A]=10000, TotalSupply=10000",
                                "Event emitted for mint: {Type:Mint From: To:A Amount:10000}",
                            }));
  EXPECT_EQ(t->BalanceOf("A"), 10000u);
  EXPECT_EQ(t->TotalSupply(), 10000u);
  std::vector<token::Event> events = t->Events();
  ASSERT_EQ(events.size(), 1u);
  const token::Event& e = events[0];
  EXPECT_EQ(e.Type, "Mint");
  EXPECT_EQ(e.From, "");
  EXPECT_EQ(e.To, "A");
  EXPECT_EQ(e.Amount, 10000u);
}

TEST(TokenTest, RejectionsAreCheckedInOrderLoggedAndChangeNothing) {
  struct Case {
    const char* name;
    std::string to;
    uint64_t amount;
    const char* error;
  } cases[] = {
      {"empty address", "", 5, "invalid address"},
      {"address of 256 bytes", std::string(256, 'a'), 5, "invalid address"},
      {"address before amount", "", 0, "invalid address"},
      {"zero amount", "A", 0, "amount must be > 0"},
  };
  // A fresh token for each case, so a supply of 0 and no events speak for this rejection alone.
  for (const auto& c : cases) {
    auto t = newToken();
    LogCapture log;
    base::Error err = t->Mint(c.to, c.amount);
    EXPECT_EQ(err.message(), c.error) << c.name;
    auto lines = log.Messages();
    // Mint logs the attempt before its checks, so even a rejected call leaves two lines: the
    // attempt and the reason.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], "Minting " + std::to_string(c.amount) + " tokens to " + c.to) << c.name;
    EXPECT_EQ(lines[1], std::string("Mint failed: ") + c.error) << c.name;
    EXPECT_EQ(t->TotalSupply(), 0u) << c.name;
    EXPECT_TRUE(t->Events().empty()) << c.name;
  }
  EXPECT_TRUE(newToken()->Mint(std::string(255, 'a'), 1).ok());
}

TEST(TokenTest, OverflowChecksBalanceBeforeSupply) {
  auto t = newToken();
  ASSERT_TRUE(t->Mint("A", maxAmount).ok());
  EXPECT_EQ(t->Mint("A", 1).message(), "mint amount causes balance overflow");
  // The supply is at the maximum too. B has balance 0 and passes the balance check, so only the
  // supply check can stop it.
  EXPECT_EQ(t->Mint("B", 1).message(), "mint amount causes total supply overflow");
  EXPECT_EQ(t->TotalSupply(), maxAmount);
  EXPECT_EQ(t->BalanceOf("A"), maxAmount);
  EXPECT_EQ(t->BalanceOf("B"), 0u);
  EXPECT_EQ(t->Events().size(), 1u);

  // Both would overflow: the balance error is the one reported.
  auto v = newToken();
  // Balance and supply are both max - 1, and adding 2 needs them to be at most max - 2, so either
  // check would fail.
  ASSERT_TRUE(v->Mint("A", maxAmount - 1).ok());
  EXPECT_EQ(v->Mint("A", 2).message(), "mint amount causes balance overflow");
}

TEST(TokenTest, MintsAddUpAndAppendEvents) {
  auto t = newToken();
  ASSERT_TRUE(t->Mint("A", 30).ok());
  ASSERT_TRUE(t->Mint("A", 12).ok());
  ASSERT_TRUE(t->Mint("B", 1).ok());
  EXPECT_EQ(t->BalanceOf("A"), 42u);
  EXPECT_EQ(t->TotalSupply(), 43u);
  ASSERT_EQ(t->Events().size(), 3u);
  EXPECT_EQ(t->Events()[1].Amount, 12u);
}

// Concurrent mints: the success and event lines of one mint stay together,
// and the supply equals the sum of all balances.
TEST(TokenTest, ConcurrentMintsKeepTheInvariantAndTheirLinesTogether) {
  auto t = newToken();
  LogCapture log;
  constexpr int threadCount = 4;
  constexpr int mintsPerThread = 250;
  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i) {
    threads.emplace_back([&t, i] {
      std::string to = "addr" + std::to_string(i);
      for (int n = 0; n < mintsPerThread; ++n) ASSERT_TRUE(t->Mint(to, 3).ok());
    });
  }
  // Join before reading the log: Messages() takes no lock against threads still appending.
  for (auto& th : threads) th.join();
  uint64_t sum = 0;
  for (int i = 0; i < threadCount; ++i) sum += t->BalanceOf("addr" + std::to_string(i));
  EXPECT_EQ(sum, t->TotalSupply());
  EXPECT_EQ(sum, uint64_t{threadCount * mintsPerThread * 3});
  EXPECT_EQ(t->Events().size(), size_t{threadCount * mintsPerThread});

  std::vector<std::string> locked;
  for (const auto& m : log.Messages()) {
    // Mint writes this line before it takes the lock, so it may fall between another mint's two
    // lines; only lines written under the lock are compared.
    if (m.rfind("Minting ", 0) != 0) locked.push_back(m);
  }
  ASSERT_EQ(locked.size(), size_t{2 * threadCount * mintsPerThread});
  for (size_t i = 0; i < locked.size(); i += 2) {
    ASSERT_EQ(locked[i].rfind("Mint successful: Balances[", 0), 0u) << locked[i];
    // The prefix up to and including the bracket is 26 characters, so "Mint successful:
    // Balances[addr2]=3, ..." yields "addr2".
    std::string to = locked[i].substr(26, locked[i].find(']') - 26);
    EXPECT_EQ(locked[i + 1], "Event emitted for mint: {Type:Mint From: To:" + to + " Amount:3}");
  }
}

// Out of memory, a mint is whole or absent: each of its allocations fails
// in turn (a long address, so its copies allocate), and whenever Mint
// throws, the balance, the supply and the events are as they were.
// To a new address and to one with a balance; to a plain address, and to
// the longest one, of control characters, whose log entries take memory of
// their own (each character escaped as four).
TEST(TokenTest, AMintWhoseAllocationFailsChangesNothing) {
  testing_support::SilentLog silent;
  for (const std::string& to :
       {std::string(64, 'a'), std::string(token::maxAddressBytes, '\x01')}) {
    // With balance 0, Mint inserts a map entry after listing the event, and must take the event
    // back if that fails; with 5 it finds the entry and inserts nothing.
    for (const uint64_t before : {uint64_t{0}, uint64_t{5}}) {
      SCOPED_TRACE(testing::Message() << to.size() << "-byte address, balance " << before);
      const size_t failedRuns = testing_support::FailEachAllocationIn([&](size_t allowed) {
        auto t = newToken();
        // Done before the failure is armed, so this mint's allocations are not counted.
        if (before > 0) {
          EXPECT_TRUE(t->Mint(to, before).ok());
        }
        bool threw = false;
        bool failed = false;
        {
          // The inner scope disarms the failure before the checks below; otherwise an allowance
          // left over from a successful mint could run out while Events() copies the list.
          testing_support::FailingAllocation failing(allowed);
          try {
            EXPECT_TRUE(t->Mint(to, 7).ok());
          } catch (const std::bad_alloc&) {
            threw = true;
          }
          failed = failing.Failed();
        }
        const uint64_t minted = threw ? 0 : 7;
        EXPECT_EQ(t->BalanceOf(to), before + minted) << "allocation " << allowed;
        EXPECT_EQ(t->TotalSupply(), before + minted) << "allocation " << allowed;
        EXPECT_EQ(t->Events().size(), (before > 0 ? 1u : 0u) + (threw ? 0u : 1u))
            << "allocation " << allowed;
        // False ends the loop: if Mint makes n allocations, the attempts with 0 to n - 1 allowed
        // fail and the one with n allowed is the last.
        return failed;
      });
      // Without one failed run, the checks above would have shown nothing about running out of
      // memory.
      EXPECT_GT(failedRuns, 0u);
    }
  }
}

}  // namespace
