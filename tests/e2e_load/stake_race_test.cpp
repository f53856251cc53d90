// 200 clients stake, unstake and claim over keep-alive connections while the
// node pays epoch 1. Every recorded reward must reach exactly one claim
// answer, the distribution must have seen the registry as a whole, the
// ledger's log must add up, and no request may go unanswered.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "tests/e2e/harness.h"
#include "tests/e2e_load/clients.h"
#include "tests/e2e_load/log_lines.h"

namespace e2e_load {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int clientCount = 200;
// Own stake of client i's validator: 1000 + i; its delegator adds this.
constexpr uint64_t delegation = 1000;
// Staked and withdrawn again and again during the race. Small enough that
// its share truncates to 0, so it never becomes a reward of its own.
constexpr uint64_t churnAmount = 10;
constexpr auto racePause = 200ms;
// Clients that claim each validator at the same moment once it is paid.
constexpr int claimersPerValidator = 4;

std::string validatorOf(int i) { return "load-v-" + std::to_string(i); }
std::string delegatorOf(int i) { return "load-d-" + std::to_string(i); }
std::string churnerOf(int i) { return "load-c-" + std::to_string(i); }

// The records of a claim answer, [{"Address":"a","Amount":1,"Epoch":1},...];
// nullopt if it is not such an array.
std::optional<std::vector<RewardKey>> parseClaimAnswer(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (ec || !parsed.is_array()) return std::nullopt;
  std::vector<RewardKey> out;
  for (const auto& element : parsed.as_array()) {
    const auto* o = element.if_object();
    if (o == nullptr || o->size() != 3) return std::nullopt;
    const auto* address = o->if_contains("Address");
    const auto* amount = o->if_contains("Amount");
    const auto* epoch = o->if_contains("Epoch");
    if (!address || !amount || !epoch || !address->is_string() || !amount->is_number() ||
        !epoch->is_number()) {
      return std::nullopt;
    }
    out.emplace_back(std::string(address->get_string()), amount->to_number<uint64_t>(ec),
                     epoch->to_number<int64_t>(ec));
    if (ec) return std::nullopt;
  }
  return out;
}

struct Outcome {
  std::vector<RewardKey> claimed;  // from every 200 answer to a claim
  int claimAnswersOk = 0;
  int requests = 0;
  std::vector<std::string> faults;
};

// What one client does: stake its validator and a delegation to it, wait
// for the others, then until the distribution is over keep staking and
// withdrawing a small delegation and claiming its delegator's rewards. Once
// it is over, all clients claim at the same moment: their own validator and
// their next neighbours' ones, so several claims compete for each.
class RaceClient {
 public:
  RaceClient(int index, Outcome& outcome) : i(index), out(outcome) {}

  void Run(std::latch& staked, std::latch& paid, Clock::time_point raceStart,
           Clock::time_point deadline, const std::atomic<bool>& distributed) {
    bool ready = expect(call(StakeRequest(validatorOf(i), "", 1000 + uint64_t(i), "validator")),
                        200, "Stake successful", "validator stake") &&
                 expect(call(StakeRequest(delegatorOf(i), validatorOf(i), delegation, "delegator")),
                        200, "Stake successful", "delegation");
    staked.count_down();
    staked.wait();
    bool raced = ready && race(raceStart, deadline, distributed);
    paid.count_down();
    paid.wait();
    if (raced) claimAtOnce();
  }

 private:
  bool race(Clock::time_point raceStart, Clock::time_point deadline,
            const std::atomic<bool>& distributed) {
    std::this_thread::sleep_until(raceStart);
    while (!distributed.load()) {
      if (Clock::now() >= deadline) {
        out.faults.push_back(validatorOf(i) + ": no distribution before the deadline");
        return false;
      }
      if (!expect(call(StakeRequest(churnerOf(i), validatorOf(i), churnAmount, "delegator")), 200,
                  "Stake successful", "churn stake") ||
          !expect(call(UnstakeRequest(churnerOf(i), churnAmount)), 200, "Unstake successful",
                  "churn unstake")) {
        return false;
      }
      if (!delegatorClaimed && !take(delegatorOf(i), call(ClaimRequest(delegatorOf(i))))) {
        return false;
      }
      std::this_thread::sleep_for(racePause);
    }
    return true;
  }

  // The claims, pipelined on the connection, then their answers in order.
  void claimAtOnce() {
    std::vector<std::string> addresses;
    for (int k = 0; k < claimersPerValidator; ++k) {
      addresses.push_back(validatorOf((i + k) % clientCount));
    }
    if (!delegatorClaimed) addresses.push_back(delegatorOf(i));
    std::string batch;
    for (const std::string& address : addresses) batch += ClaimRequest(address);
    out.requests += static_cast<int>(addresses.size());
    if (!client.Send(batch)) {
      out.faults.push_back(validatorOf(i) + ": claims not sent");
      return;
    }
    for (const std::string& address : addresses) {
      if (!take(address, client.Receive())) return;
    }
  }

  // Notes a claim answer: the records of a 200, nothing for "no rewards
  // available" (not yet paid, or another claim was first).
  bool take(const std::string& address, const std::optional<e2e::HttpResponse>& answer) {
    if (answer && IsNoRewards(*answer)) return true;
    if (!expect(answer, 200, std::nullopt, "claim of " + address)) return false;
    if (answer->Header("Content-Type") != "application/json") {
      out.faults.push_back("claim of " + address + ": not labelled JSON");
    }
    ++out.claimAnswersOk;
    auto records = parseClaimAnswer(answer->body);
    if (!records) {
      out.faults.push_back("claim of " + address + ": not an array of rewards: " + answer->body);
      return false;
    }
    for (RewardKey& key : *records) {
      if (std::get<0>(key) != address) {
        out.faults.push_back("claim of " + address + " got " + std::get<0>(key));
      }
      out.claimed.push_back(std::move(key));
    }
    if (address == delegatorOf(i)) delegatorClaimed = true;
    return true;
  }

  std::optional<e2e::HttpResponse> call(const std::string& raw) {
    ++out.requests;
    return client.Call(raw);
  }

  bool expect(const std::optional<e2e::HttpResponse>& answer, int status,
              std::optional<std::string_view> body, const std::string& what) {
    if (!answer) {
      out.faults.push_back(what + ": no answer");
      return false;
    }
    if (answer->status != status || (body && answer->body != *body)) {
      out.faults.push_back(what + ": " + answer->statusLine + " " + answer->body);
      return false;
    }
    return true;
  }

  int i;
  Outcome& out;
  Client client;
  bool delegatorClaimed = false;
};

TEST(StakeRaceTest, EveryRewardIsClaimedOnceWhileClientsRaceTheDistribution) {
  Clock::time_point start = Clock::now();
  auto node = StartReadyForClients(clientCount);
  ASSERT_NE(node, nullptr);

  // The reward task pays ten seconds after start; the race begins shortly
  // before and lasts until the distribution is over.
  std::vector<Outcome> outcomes(clientCount);
  std::atomic<bool> distributed{false};
  std::latch staked(clientCount);
  std::latch distributionOver(clientCount);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < clientCount; ++i) {
      clients.emplace_back([&, i] {
        RaceClient(i, outcomes[size_t(i)])
            .Run(staked, distributionOver, start + 8s, start + 40s, distributed);
      });
    }
    EXPECT_TRUE(node->WaitForLog("Global Rewards: ", 30s)) << node->Log();
    distributed = true;
  }

  std::vector<RewardKey> claimed;
  int claimAnswersOk = 0;
  int requests = 0;
  for (const Outcome& o : outcomes) {
    requests += o.requests;
    for (const std::string& fault : o.faults) ADD_FAILURE() << fault;
    claimed.insert(claimed.end(), o.claimed.begin(), o.claimed.end());
    claimAnswersOk += o.claimAnswersOk;
  }
  ::testing::Test::RecordProperty("requests", requests);
  std::string nodeAddress = LogLines(node->Log()).NodeAddress();
  Client last;
  auto own = last.Call(ClaimRequest(nodeAddress));
  ASSERT_TRUE(own && own->status == 200) << (own ? own->body : "no answer");
  auto ownRecords = parseClaimAnswer(own->body);
  ASSERT_TRUE(ownRecords) << own->body;
  claimed.insert(claimed.end(), ownRecords->begin(), ownRecords->end());
  ++claimAnswersOk;
  ASSERT_TRUE(node->WaitForLog("Remaining rewards after claim: []")) << node->Log();
  LogLines log(node->Log());

  // The distribution saw each validator with its own stake and delegation,
  // plus the churn delegation when that was staked at the moment.
  LogLines::Payout paid = log.FirstPayout();
  ASSERT_EQ(paid.validators.size(), size_t(clientCount) + 1) << "stakes came too late?";
  uint64_t sum = 0;
  for (const auto& [address, total] : paid.validators) sum += total;
  EXPECT_EQ(sum, paid.totalStake);
  for (int i = 0; i < clientCount; ++i) {
    uint64_t total = paid.validators[validatorOf(i)];
    uint64_t base = 1000 + uint64_t(i) + delegation;
    EXPECT_TRUE(total == base || total == base + churnAmount) << validatorOf(i) << " " << total;
  }

  // Each recorded reward went to exactly one claim answer; one answer per
  // rewarded address.
  std::vector<RewardKey> recorded = paid.rewards;
  std::sort(recorded.begin(), recorded.end());
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed, recorded);
  EXPECT_EQ(recorded.size(), 2 * size_t(clientCount) + 1);
  EXPECT_EQ(claimAnswersOk, 2 * clientCount + 1);
  EXPECT_EQ(log.LastRemainingRewards(), "[]");

  // Ledger: every mint succeeded and they add up to the last total supply.
  LogLines::MintTally mints = log.Mints();
  EXPECT_EQ(mints.failed, 0u);
  EXPECT_EQ(mints.started, mints.succeeded);
  EXPECT_EQ(mints.mintedSum, mints.lastTotalSupply);
  uint64_t rewardSum = 0;
  for (const auto& r : recorded) rewardSum += std::get<1>(r);
  EXPECT_EQ(mints.lastTotalSupply, 10000 + rewardSum);

  // Still answering, correctly.
  ExpectNoRewards(last.Call(ClaimRequest(validatorOf(0))), "another claim of a paid validator");
  ExpectHealthy(*node);
}

}  // namespace
}  // namespace e2e_load
