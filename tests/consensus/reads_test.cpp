#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "consensus/pos.h"
#include "tests/consensus/registry_test_util.h"
#include "tests/support/failing_allocation.h"
#include "token/token.h"

namespace {

using consensus::Registry;
using consensus::Reward;
using consensus_test::LogCapture;
using consensus_test::mustStake;
using consensus_test::newToken;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

std::vector<std::string> pageAddresses(const consensus::ValidatorList& page) {
  std::vector<std::string> out;
  for (const auto& v : page.Validators) out.push_back(v.Address);
  return out;
}

std::string rewardTexts(const std::vector<Reward>& rewards) {
  return consensus::RewardListText(rewards);
}

// Walks every page of `limit` validators, each starting after the last one
// of the page before.
std::vector<std::string> walkPages(const Registry& registry, size_t limit) {
  std::vector<std::string> seen;
  std::optional<std::string> after;
  for (;;) {
    consensus::ValidatorList page = registry.ValidatorPage(after, limit);
    EXPECT_LE(page.Validators.size(), limit);
    for (const auto& v : page.Validators) seen.push_back(v.Address);
    if (!page.More) return seen;
    EXPECT_EQ(page.Validators.size(), limit);
    after = page.Validators.back().Address;
  }
}

// Byte order: upper case before lower case, "\xff" after every ASCII byte, a
// prefix before its extensions, and the empty address first. Staking again
// or delegating adds no entry.
TEST(ValidatorPageTest, PagesInByteOrderStrictlyAfterTheCursor) {
  Registry registry;
  const std::vector<std::string> inserted = {"b", "\xff", "a", "B", "", "ab", "a\0b"s, "aa"};
  for (const std::string& a : inserted) mustStake(registry, a, "", 1000, "validator");
  mustStake(registry, "a", "", 2000, "validator");
  mustStake(registry, "d", "a", 5, "delegator");
  std::vector<std::string> sorted = inserted;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.front(), "");
  EXPECT_EQ(sorted.back(), "\xff");

  for (size_t limit : {1u, 3u, 7u, 8u, 100u}) {
    EXPECT_EQ(walkPages(registry, limit), sorted) << limit;
  }
  struct Case {
    std::optional<std::string> after;
    size_t limit;
    std::vector<std::string> addresses;
    bool more;
  } cases[] = {
      {std::nullopt, 2, {"", "B"}, true},  // from the first
      {"", 2, {"B", "a"}, true},           // strictly after: "" left out
      {"a", 2, {"a\0b"s, "aa"}, true},     // a prefix before its extensions
      {"a\x01", 2, {"aa", "ab"}, true},    // a cursor that is no validator
      {"ab", 2, {"b", "\xff"}, false},     // a full page, nothing after it
      {"b", 5, {"\xff"}, false},           // a short last page
      {"\xff", 5, {}, false},              // past the last
      {"a", 0, {}, true},                  // an empty page
  };
  for (const Case& c : cases) {
    consensus::ValidatorList page = registry.ValidatorPage(c.after, c.limit);
    EXPECT_EQ(pageAddresses(page), c.addresses) << c.after.value_or("(none)");
    EXPECT_EQ(page.More, c.more) << c.after.value_or("(none)");
  }
  consensus::ValidatorList first = registry.ValidatorPage("aa", 1);
  ASSERT_EQ(first.Validators.size(), 1u);
  EXPECT_EQ(first.Validators[0].Address, "ab");

  consensus::ValidatorList a = registry.ValidatorPage("B", 1);
  ASSERT_EQ(a.Validators.size(), 1u);
  EXPECT_EQ(a.Validators[0].TotalStake, 2005u);
  EXPECT_EQ(a.Validators[0].Delegators, 1u);
  EXPECT_EQ(a.Validators[0].Commission, consensus::validatorCommission);
  EXPECT_TRUE(a.Validators[0].Active);
}

TEST(ValidatorPageTest, ManyValidatorsInRandomOrder) {
  Registry registry;
  std::vector<std::string> all;
  for (int i = 0; i < 2000; ++i) all.push_back("v" + std::to_string(i));
  std::shuffle(all.begin(), all.end(), std::mt19937(7));
  for (const std::string& a : all) mustStake(registry, a, "", 1000, "validator");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(walkPages(registry, 7), all);
  EXPECT_EQ(walkPages(registry, 1000), all);
}

// The index orders by an address's first 8 bytes before it reads the rest:
// addresses that tie there, or tie once a short one is padded with zero
// bytes, still come in byte order, and so do client-like hex addresses
// that share a long prefix.
TEST(ValidatorPageTest, AddressesThatTieInTheirFirstBytesStillOrderByEveryByte) {
  Registry registry;
  std::vector<std::string> all = {"abcdefg",
                                  "abcdefg\0"s,
                                  "abcdefg\0\0"s,
                                  "abcdefgh",
                                  "abcdefgh\0"s,
                                  "abcdefghi",
                                  "abcdefgha",
                                  "abcdefgi",
                                  "\177abcdefgh",
                                  "\200abcdefgh",
                                  "\xff\xff\xff\xff\xff\xff\xff\xff\x01"};
  std::mt19937 random(11);
  for (int i = 0; i < 500; ++i) {
    std::string hex = "0x0000";
    for (int d = 0; d < 36; ++d) hex.push_back("0123456789abcdef"[random() % 16]);
    all.push_back(hex);
  }
  std::shuffle(all.begin(), all.end(), random);
  for (const std::string& a : all) mustStake(registry, a, "", 1000, "validator");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(walkPages(registry, 7), all);
  EXPECT_EQ(walkPages(registry, 1000), all);
}

// Records whose texts are long (an address may be as long as a request
// body) make short pages: a page stops after the record that brings its
// texts to pageTextBytes, so a page of the largest limit copies about a MiB
// under the lock, not a thousand times a body. Paging on from where a short
// page stopped still visits every record once, a record longer than the
// bound on a page of its own.
TEST(ValidatorPageTest, PagesOfLongRecordsStopAtTheirTextBound) {
  Registry registry;
  const size_t third = consensus::pageTextBytes * 4 / 10;  // three pass the bound
  std::vector<std::string> addresses;
  for (char c : std::string("abcdef")) {
    addresses.push_back(std::string(1, c) + std::string(third, 'x'));
  }
  addresses[3] = "d" + std::string(consensus::pageTextBytes * 2, 'x');
  addresses.push_back("g");
  for (const std::string& a : addresses) mustStake(registry, a, "", 1000, "validator");
  for (const std::string& a : addresses) mustStake(registry, "d" + a, "g", 5, "delegator");

  std::vector<size_t> pageSizes;
  std::vector<std::string> seen;
  std::optional<std::string> after;
  for (bool more = true; more;) {
    consensus::ValidatorList page = registry.ValidatorPage(after, 1000);
    ASSERT_FALSE(page.Validators.empty());
    pageSizes.push_back(page.Validators.size());
    for (const auto& v : page.Validators) seen.push_back(v.Address);
    after = page.Validators.back().Address;
    more = page.More;
  }
  EXPECT_THAT(pageSizes, ElementsAre(3, 1, 3));  // abc, d, efg
  EXPECT_EQ(seen, addresses);

  pageSizes.clear();
  seen.clear();
  for (uint64_t offset = 0; offset < addresses.size();) {
    auto page = registry.DelegationPage("g", offset, 1000);
    ASSERT_TRUE(page.ok());
    ASSERT_FALSE(page.value().Delegations.empty());
    EXPECT_EQ(page.value().Total, addresses.size());
    pageSizes.push_back(page.value().Delegations.size());
    for (const auto& d : page.value().Delegations) seen.push_back(d.Address.substr(1));
    offset += page.value().Delegations.size();
  }
  EXPECT_THAT(pageSizes, ElementsAre(3, 1, 3));
  EXPECT_EQ(seen, addresses);
}

TEST(AccountViewTest, HoldsTheRecordsOfOneAddress) {
  Registry registry;
  mustStake(registry, "V", "", 1000, "validator");
  mustStake(registry, "D", "V", 500, "delegator");
  // Rejected, but the stake record stays.
  EXPECT_FALSE(registry.StakeTokens("E", "nobody", 7, "delegator").ok());
  auto token = newToken();
  (void)registry.DistributeRewards(1, *token);
  (void)registry.DistributeRewards(2, *token);

  consensus::Account v = registry.AccountView("V");
  ASSERT_TRUE(v.StakeRecord);
  EXPECT_EQ(v.StakeRecord->Amount, 1000u);
  EXPECT_EQ(v.StakeRecord->Type, "validator");
  ASSERT_TRUE(v.ValidatorRecord);
  EXPECT_EQ(v.ValidatorRecord->TotalStake, 1500u);
  EXPECT_EQ(v.ValidatorRecord->Delegators, 1u);
  EXPECT_EQ(rewardTexts(v.PendingRewards),
            "[{Address:V Amount:67 Epoch:1} {Address:V Amount:67 Epoch:2}]");
  EXPECT_EQ(v.PendingTotal, 134u);

  consensus::Account d = registry.AccountView("D");
  ASSERT_TRUE(d.StakeRecord);
  EXPECT_EQ(d.StakeRecord->Target, "V");
  EXPECT_FALSE(d.ValidatorRecord);
  EXPECT_EQ(rewardTexts(d.PendingRewards),
            "[{Address:D Amount:2 Epoch:1} {Address:D Amount:2 Epoch:2}]");

  consensus::Account e = registry.AccountView("E");
  ASSERT_TRUE(e.StakeRecord);
  EXPECT_EQ(e.StakeRecord->Target, "nobody");
  EXPECT_THAT(e.PendingRewards, IsEmpty());

  consensus::Account nobody = registry.AccountView("v");  // letter case counts
  EXPECT_FALSE(nobody.StakeRecord);
  EXPECT_FALSE(nobody.ValidatorRecord);
  EXPECT_THAT(nobody.PendingRewards, IsEmpty());
  EXPECT_EQ(nobody.PendingTotal, 0u);

  ASSERT_TRUE(registry.ClaimRewards("V").ok());
  EXPECT_THAT(registry.AccountView("V").PendingRewards, IsEmpty());
  EXPECT_EQ(registry.AccountView("D").PendingTotal, 4u);
  (void)registry.DistributeRewards(3, *token);
  EXPECT_EQ(rewardTexts(registry.AccountView("V").PendingRewards),
            "[{Address:V Amount:67 Epoch:3}]");
}

// An account view copies the shares under the registry's lock and makes the
// rewards after it: an address as long as a body with a share for each of
// its delegations is copied once for each, and a stake on another thread
// does not wait for those copies.
TEST(AccountViewTest, RewardsAreMadeAfterTheRegistryIsLetGo) {
  base::SetLogSink([](std::string_view) {});
  Registry registry;
  auto token = newToken();
  const std::string address(64 * 1024, 'a');
  mustStake(registry, "V", "", 1000, "validator");
  for (int i = 0; i < 3; ++i) mustStake(registry, address, "V", 1000000, "delegator");
  registry.DistributeRewards(1, *token);
  // Without its stake record the account's copies are its rewards' alone.
  ASSERT_TRUE(
      registry.UnstakeTokens(address, registry.AccountView(address).StakeRecord->Amount).ok());
  base::SetLogSink({});

  std::vector<std::future<base::Error>> stakes;  // outlive the view
  std::vector<bool> stakedMeanwhile;
  std::optional<consensus::Account> account;
  {
    testing_support::AllocationWatch watch(address.size(), [&] {
      stakes.push_back(std::async(std::launch::async, [&registry, n = stakes.size()] {
        return registry.StakeTokens("other" + std::to_string(n), "", 1000, "validator");
      }));
      stakedMeanwhile.push_back(stakes.back().wait_for(std::chrono::seconds(10)) ==
                                std::future_status::ready);
    });
    account.emplace(registry.AccountView(address));
  }
  ASSERT_EQ(account->PendingRewards.size(), 3u);
  EXPECT_EQ(account->PendingRewards[0].Address, address);
  EXPECT_EQ(stakedMeanwhile, std::vector<bool>(3, true));
  for (auto& stake : stakes) EXPECT_TRUE(stake.get().ok());
}

// A validator of total 2^64 - 1 earns about 8.3e17 an epoch, so 23 epochs
// pass 2^64 - 1 (the later mints fail, and the rewards are still recorded).
TEST(AccountViewTest, PendingTotalStopsAtTheTop) {
  base::SetLogSink([](std::string_view) {});
  Registry registry;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  mustStake(registry, "V", "", max, "validator");
  auto token = newToken();
  for (int64_t epoch = 1; epoch <= 23; ++epoch) (void)registry.DistributeRewards(epoch, *token);
  consensus::Account v = registry.AccountView("V");
  EXPECT_EQ(v.PendingRewards.size(), 23u);
  EXPECT_EQ(v.PendingTotal, max);
  base::SetLogSink({});
}

// The per-address index agrees with the Rewards list after any mix of
// distributions and claims, and the claim's log lines stay as they were.
TEST(AccountViewTest, PendingAgreesWithTheRewardsListThroughClaims) {
  base::SetLogSink([](std::string_view) {});
  Registry registry;
  std::vector<std::string> addresses;
  for (int i = 0; i < 6; ++i) {
    addresses.push_back("v" + std::to_string(i));
    mustStake(registry, addresses.back(), "", 1000 + 100 * static_cast<uint64_t>(i), "validator");
    addresses.push_back("d" + std::to_string(i));
    mustStake(registry, addresses.back(), "v" + std::to_string(i), 500, "delegator");
  }
  auto token = newToken();
  std::mt19937 rng(3);
  for (int64_t epoch = 1; epoch <= 12; ++epoch) {
    (void)registry.DistributeRewards(epoch, *token);
    for (int k = 0; k < 3; ++k) (void)registry.ClaimRewards(addresses[rng() % addresses.size()]);
    const std::vector<Reward> all = registry.RewardsSnapshot();
    for (const std::string& a : addresses) {
      std::vector<Reward> expected;
      std::copy_if(all.begin(), all.end(), std::back_inserter(expected),
                   [&](const Reward& r) { return r.Address == a; });
      EXPECT_EQ(rewardTexts(registry.AccountView(a).PendingRewards), rewardTexts(expected)) << a;
    }
  }
  base::SetLogSink({});

  LogCapture log;
  EXPECT_FALSE(registry.ClaimRewards("nobody").ok());
  EXPECT_THAT(log.Messages(), ElementsAre("Claiming rewards for nobody: []"));
}

TEST(DelegationPageTest, PagesTheCopiesInTheOrderMade) {
  Registry registry;
  mustStake(registry, "V", "", 1000, "validator");
  for (int i = 0; i < 5; ++i)
    mustStake(registry, "d" + std::to_string(i), "V", 10 + static_cast<uint64_t>(i), "delegator");
  mustStake(registry, "d0", "V", 99, "delegator");  // a second copy, at the end

  auto amounts = [](const consensus::DelegationList& page) {
    std::vector<uint64_t> out;
    for (const auto& s : page.Delegations) out.push_back(s.Amount);
    return out;
  };
  struct Case {
    uint64_t offset;
    size_t limit;
    std::vector<uint64_t> amounts;
  } cases[] = {
      {0, 100, {10, 11, 12, 13, 14, 99}},
      {0, 2, {10, 11}},
      {4, 2, {14, 99}},
      {5, 100, {99}},
      {6, 100, {}},
      {std::numeric_limits<uint64_t>::max(), 1000, {}},
  };
  for (const Case& c : cases) {
    auto page = registry.DelegationPage("V", c.offset, c.limit);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(amounts(page.value()), c.amounts) << c.offset << " " << c.limit;
    EXPECT_EQ(page.value().Total, 6u);
  }
  auto first = registry.DelegationPage("V", 5, 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().Delegations[0].Address, "d0");
  EXPECT_EQ(first.value().Delegations[0].Target, "V");
  EXPECT_EQ(first.value().Delegations[0].Type, "delegator");

  auto none = registry.DelegationPage("d0", 0, 10);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "validator not found");
  // A validator stake again starts the list afresh.
  mustStake(registry, "V", "", 1000, "validator");
  EXPECT_EQ(registry.DelegationPage("V", 0, 10).value().Total, 0u);
}

// Readers page, look up accounts and delegations while writers add
// validators, delegate, distribute and claim: every page a reader sees is
// in strictly increasing order, and a walk that started before the writers
// still meets every validator that existed before it began (the ThreadSanitizer
// build checks the locking).
TEST(RegistryReadsTest, ReadersSeeWholePagesBesideWriters) {
  base::SetLogSink([](std::string_view) {});
  Registry registry;
  std::set<std::string> initial;
  for (int i = 0; i < 300; ++i) {
    initial.insert("a" + std::to_string(i));
    mustStake(registry, "a" + std::to_string(i), "", 1000, "validator");
  }
  auto token = newToken();
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const std::string address = "w" + std::to_string(t) + "-" + std::to_string(i);
        (void)registry.StakeTokens(address, "", 1000, "validator");
        (void)registry.StakeTokens("d" + address, "a" + std::to_string(i % 300), 5, "delegator");
        if (i % 100 == 0) (void)registry.DistributeRewards(i, *token);
        if (i % 7 == 0) (void)registry.ClaimRewards("a" + std::to_string(i % 300));
      }
    });
  }
  std::vector<std::thread> readers;
  std::atomic<int> badPages{0}, missing{0};
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        std::set<std::string> seen;
        std::optional<std::string> after;
        for (;;) {
          consensus::ValidatorList page = registry.ValidatorPage(after, 7);
          for (size_t i = 0; i < page.Validators.size(); ++i) {
            const std::string& a = page.Validators[i].Address;
            if ((after && a <= *after) || (i > 0 && a <= page.Validators[i - 1].Address)) {
              ++badPages;
            }
            seen.insert(a);
          }
          (void)registry.AccountView("a1");
          (void)registry.DelegationPage("a2", 0, 50);
          if (!page.More) break;
          after = page.Validators.back().Address;
        }
        for (const std::string& a : initial) missing += seen.count(a) == 0 ? 1 : 0;
      }
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  base::SetLogSink({});
  EXPECT_EQ(badPages.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(registry.Counts().Validators, 300u + 800u);
}

}  // namespace
