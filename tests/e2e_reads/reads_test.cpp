// The read routes over real sockets, checked against the node's own log:
// balances against the mint lines, pending rewards against the epoch's
// "Epoch Rewards" list less the claims, the counts against both, and a walk
// through /validators seven at a time while other clients keep staking.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "tests/e2e/harness.h"
#include "tests/e2e_load/log_lines.h"

namespace {

using namespace std::chrono_literals;
using e2e_load::RewardKey;
namespace json = boost::json;

constexpr int validatorCount = 20;
constexpr int delegatorCount = 10;
constexpr int pageSize = 7;

std::string validatorOf(int i) { return "rd-v" + std::to_string(100 + i); }
std::string delegatorOf(int i) { return "rd-d" + std::to_string(100 + i); }

// GETs `target` on a new connection; the parsed JSON body of a 200 answer
// with the reads' Content-Type, or a null value (and a test failure).
json::value getJson(const std::string& target) {
  auto answer = e2e::Exchange(e2e::MakeRequest("GET", target));
  if (!answer) {
    ADD_FAILURE() << target << ": no answer";
    return nullptr;
  }
  EXPECT_EQ(answer->status, 200) << target << ": " << answer->body;
  EXPECT_EQ(answer->Header("Content-Type"), "application/json") << target;
  EXPECT_EQ(answer->Header("Access-Control-Allow-Methods"), "GET, OPTIONS") << target;
  boost::system::error_code ec;
  json::value parsed = json::parse(answer->body, ec);
  EXPECT_FALSE(ec) << target << ": " << answer->body;
  return ec ? json::value(nullptr) : parsed;
}

uint64_t uintAt(const json::value& object, std::string_view key) {
  return object.at(key).to_number<uint64_t>();
}

bool stake(std::string_view address, std::string_view target, uint64_t amount,
           std::string_view type) {
  const std::string body = "{\"address\":\"" + std::string(address) + "\",\"target\":\"" +
                           std::string(target) + "\",\"amount\":" + std::to_string(amount) +
                           ",\"stakeType\":\"" + std::string(type) + "\"}";
  auto answer = e2e::Exchange(e2e::MakeRequest("POST", "/stake", body));
  return answer && answer->status == 200;
}

// The balance of each address after the last of its "Mint successful" lines.
std::map<std::string, uint64_t> mintedBalances(const e2e_load::LogLines& log) {
  constexpr std::string_view prefix = "Mint successful: Balances[";
  std::map<std::string, uint64_t> out;
  for (std::string_view m : log.Messages()) {
    if (m.substr(0, prefix.size()) != prefix) continue;
    const size_t close = m.find("]=");
    const std::string address(m.substr(prefix.size(), close - prefix.size()));
    out[address] = std::stoull(std::string(m.substr(close + 2)));
  }
  return out;
}

// Every validator address, walking /validators pageSize at a time. Checks
// that each page is full but the last, that addresses rise strictly, and
// that Next is the page's last address.
std::vector<std::string> walkValidators() {
  std::vector<std::string> seen;
  std::string target = "/validators?limit=" + std::to_string(pageSize);
  for (int pages = 0; pages < 10000; ++pages) {
    json::value page = getJson(target);
    if (!page.is_object()) return seen;
    const json::array& list = page.at("Validators").as_array();
    for (const json::value& v : list) {
      std::string address(v.at("Address").as_string());
      EXPECT_TRUE(seen.empty() || seen.back() < address) << address;
      seen.push_back(std::move(address));
    }
    if (page.at("Next").is_null()) return seen;
    EXPECT_EQ(list.size(), static_cast<size_t>(pageSize));
    EXPECT_EQ(page.at("Next").as_string(), seen.back());
    target = "/validators?limit=" + std::to_string(pageSize) + "&after=" + seen.back();
  }
  ADD_FAILURE() << "no last page";
  return seen;
}

TEST(ReadsEndToEndTest, ReadsAgreeWithTheLogAndPagingMissesNothing) {
  auto node = e2e::NodeProcess::Start();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitReady()) << node->Log();
  ASSERT_TRUE(node->WaitForLog(" Event emitted for mint: ")) << node->Log();
  const std::string nodeAddress = e2e_load::LogLines(node->Log()).NodeAddress();
  ASSERT_FALSE(nodeAddress.empty());

  json::value before = getJson("/status");
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before.at("Address").as_string(), nodeAddress);
  EXPECT_EQ(uintAt(before, "LastEpoch"), 0u);
  EXPECT_EQ(uintAt(before, "TotalSupply"), 10000u);

  // All of these land well before the distribution at 10 s.
  std::vector<std::string> accounts = {nodeAddress, "rd-nobody"};
  for (int i = 0; i < validatorCount; ++i) {
    ASSERT_TRUE(stake(validatorOf(i), "", 1000 + 37 * static_cast<uint64_t>(i), "validator"));
    accounts.push_back(validatorOf(i));
  }
  for (int i = 0; i < delegatorCount; ++i) {
    ASSERT_TRUE(
        stake(delegatorOf(i), validatorOf(2 * i), 5000 + static_cast<uint64_t>(i), "delegator"));
    accounts.push_back(delegatorOf(i));
  }
  json::value delegations = getJson("/delegations?validator=" + validatorOf(4));
  ASSERT_TRUE(delegations.is_object());
  EXPECT_EQ(uintAt(delegations, "Total"), 1u);
  EXPECT_EQ(delegations.at("Delegations").at(0).at("Address").as_string(), delegatorOf(2));
  EXPECT_EQ(uintAt(delegations.at("Delegations").at(0), "Amount"), 5002u);

  ASSERT_TRUE(node->WaitForLog("Global Rewards: ", 25s)) << node->Log();
  const std::set<std::string> claimants = {nodeAddress, validatorOf(3), delegatorOf(1)};
  for (const std::string& a : claimants) {
    auto answer = e2e::Exchange(e2e::MakeRequest("GET", "/claim-rewards?address=" + a));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << a << ": " << answer->body;
  }
  ASSERT_TRUE(node->WaitForLogCount("Remaining rewards after claim: ", claimants.size()));

  const e2e_load::LogLines log(node->Log());
  const std::map<std::string, uint64_t> balances = mintedBalances(log);
  const e2e_load::LogLines::Payout payout = log.FirstPayout();
  std::map<std::string, std::vector<RewardKey>> pending;
  size_t unclaimed = 0;
  for (const RewardKey& r : payout.rewards) {
    if (claimants.count(std::get<0>(r)) != 0) continue;
    pending[std::get<0>(r)].push_back(r);
    ++unclaimed;
  }
  ASSERT_GT(unclaimed, 0u);
  for (const std::string& a : accounts) {
    SCOPED_TRACE(a);
    json::value account = getJson("/account?address=" + a);
    ASSERT_TRUE(account.is_object());
    EXPECT_EQ(account.at("Address").as_string(), a);
    auto balance = balances.find(a);
    EXPECT_EQ(uintAt(account, "Balance"), balance == balances.end() ? 0 : balance->second);
    std::vector<RewardKey> shown;
    uint64_t total = 0;
    for (const json::value& r : account.at("PendingRewards").as_array()) {
      shown.emplace_back(std::string(r.at("Address").as_string()), uintAt(r, "Amount"),
                         r.at("Epoch").to_number<int64_t>());
      total += uintAt(r, "Amount");
    }
    EXPECT_EQ(shown, pending[a]);
    EXPECT_EQ(uintAt(account, "PendingTotal"), total);
    auto paid = payout.validators.find(a);
    if (paid == payout.validators.end()) {
      EXPECT_TRUE(account.at("Validator").is_null());
    } else {
      EXPECT_EQ(uintAt(account.at("Validator"), "TotalStake"), paid->second);
    }
  }
  json::value status = getJson("/status");
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(uintAt(status, "TotalSupply"), log.Mints().lastTotalSupply);
  EXPECT_EQ(uintAt(status, "TotalStake"), payout.totalStake);
  EXPECT_EQ(uintAt(status, "UnclaimedRewards"), unclaimed);
  EXPECT_EQ(uintAt(status, "LastEpoch"), 1u);
  EXPECT_EQ(uintAt(status, "Validators"), payout.validators.size());

  // Stakes of new validators all over the address order go on while the
  // walks run: each walk meets every validator that was there before it
  // began exactly once, in order, and the last walk every one.
  const std::vector<std::string> first = walkValidators();
  EXPECT_EQ(first.size(), static_cast<size_t>(validatorCount + 1));
  // The staker goes on past its 600 stakes (to 6,000 at most) until a walk
  // has begun and ended while it staked, however the threads were run.
  constexpr int newValidators = 600;
  std::atomic<int> added{0};
  std::atomic<int> attempted{0};
  std::atomic<int> walksDuringStakes{0};
  std::atomic<bool> done{false};
  std::thread staker([&] {
    for (int i = 0; i < newValidators || (walksDuringStakes == 0 && i < 10 * newValidators); ++i) {
      const std::string address = std::string(i % 2 ? "rd-p" : "0") + std::to_string(1000 + i);
      ++attempted;
      if (stake(address, "", 1000, "validator")) ++added;
    }
    done = true;
  });
  while (added < 20 && !done) std::this_thread::sleep_for(1ms);
  std::vector<std::string> existing = first;
  int walks = 0;
  for (; walks < 3 || !done; ++walks) {
    const bool during = !done;
    const std::vector<std::string> walk = walkValidators();
    if (during && !done) ++walksDuringStakes;
    const std::set<std::string> met(walk.begin(), walk.end());
    EXPECT_EQ(met.size(), walk.size());
    for (const std::string& a : existing) EXPECT_EQ(met.count(a), 1u) << a;
    existing = walk;
  }
  staker.join();
  EXPECT_GE(attempted.load(), newValidators);
  EXPECT_EQ(added.load(), attempted.load());
  EXPECT_GT(walksDuringStakes.load(), 0);
  const std::vector<std::string> last = walkValidators();
  EXPECT_EQ(last.size(), first.size() + static_cast<size_t>(added.load()));
  EXPECT_EQ(uintAt(getJson("/status"), "Validators"), last.size());
  EXPECT_EQ(node->Log().find("rd-nobody"), std::string::npos);  // reads log nothing
  EXPECT_EQ(node->SanitizerReport(), "");
}

}  // namespace
