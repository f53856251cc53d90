/*
 * Passes requests straight to api::Route, with no socket between, and checks status, body and
 * headers of what comes back. A TestNode supplies the state that Route works on, and its registry
 * is also used directly, to set up stakes beforehand and to look at the effect afterwards. The
 * expect helpers hold what the POST and GET routes have in common, and cases run on one node build
 * on each other. The last test instead makes allocations fail inside Route and compares the
 * registry and the error counters before and after.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/metrics.h"
#include "api/router.h"
#include "tests/api/request.h"
#include "tests/support/failing_allocation.h"
#include "tests/support/log_capture.h"
#include "token/token.h"

namespace {

namespace http = boost::beast::http;
using api_test::MakeRequest;

// Compared as whole strings, so order and spacing of the methods matter too.
constexpr std::string_view postMethods = "POST, OPTIONS";
constexpr std::string_view getMethods = "GET, OPTIONS";

// `what` labels the failing case in the output. The checks are EXPECTs, so one wrong header does
// not hide the others.
void expectCors(const api::Response& r, std::string_view methods, std::string_view what) {
  EXPECT_EQ(r.Find("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(r.Find("Access-Control-Allow-Methods"), methods) << what;
  EXPECT_EQ(r.Find("Access-Control-Allow-Headers"), "Content-Type") << what;
}

// A 400 answer keeps the route's cross-origin headers.
void expectFailure(const api::Response& r, std::string_view methods, std::string_view message,
                   std::string_view what) {
  EXPECT_EQ(r.status, http::status::bad_request) << what;
  // Failure texts end in a newline that `message` leaves out; the POST success texts have none.
  EXPECT_EQ(r.body, std::string(message) + "\n") << what;
  EXPECT_EQ(r.Find("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.Find("X-Content-Type-Options"), "nosniff") << what;
  expectCors(r, methods, what);
}

struct PostCase {
  std::string body;
  std::string_view error;  // empty: the success text
};

// POSTs each body to `target` in turn and checks the answer: 200 with
// `success`, or the case's 400 error.
void expectPostOutcomes(api_test::TestNode& node, std::string_view target, std::string_view success,
                        const std::vector<PostCase>& cases) {
  // Order matters: all cases share one node, so a stake made by one case is there for the next.
  for (const auto& c : cases) {
    api::Response r = api::Route(MakeRequest("POST", target, c.body), node.state);
    if (!c.error.empty()) {
      // `continue` keeps a refused case from also being held to the 200 checks below.
      expectFailure(r, postMethods, c.error, c.body);
      continue;
    }
    EXPECT_EQ(r.status, http::status::ok) << c.body;
    EXPECT_EQ(r.body, success) << c.body;
    EXPECT_EQ(r.Find("Content-Type"), "text/plain; charset=utf-8") << c.body;
    expectCors(r, postMethods, c.body);
  }
}

// Pairs every path with every body. The third body carries a full validator amount, so a preflight
// that was carried out as a POST could leave a stake behind.
TEST(HandlersTest, PreflightAnswersBare200WhateverTheRequestHolds) {
  // Only the first entry names std::pair: the element type is deduced from it, and the braced
  // entries after it convert to that type. Dropping it breaks the deduction.
  for (auto [path, methods] : {std::pair{"/stake", postMethods},
                               {"/unstake", postMethods},
                               {"/claim-rewards?address=A", getMethods},
                               {"/status", getMethods},
                               {"/account?address=A", getMethods},
                               {"/validators?limit=0", getMethods},
                               {"/delegations?validator=nobody", getMethods}}) {
    for (std::string body :
         {"", "garbage", R"({"address":"A","amount":1000,"stakeType":"validator"})"}) {
      // A new node for each pair, so the empty-registry check below speaks for this one request.
      api_test::TestNode node;
      consensus::Registry& registry = node.registry;
      api::Response r = api::Route(MakeRequest("OPTIONS", path, body), node.state);
      std::string what = std::string(path) + " " + body;
      EXPECT_EQ(r.status, http::status::ok) << what;
      EXPECT_EQ(r.body, "") << what;
      EXPECT_EQ(r.Find("Content-Type"), "") << what;
      expectCors(r, methods, what);
      EXPECT_TRUE(registry.StakesSnapshot().empty()) << what;
    }
  }
}

// A stakes first because D's delegation needs an existing validator. 999 falls one short of the
// minimum, and E names a validator nobody registered. `null` and `{}` get past parsing and fail
// only on the amount, whereas `[]` and an empty body fail as bodies.
TEST(HandlersTest, StakeAnswersEachOutcome) {
  api_test::TestNode node;
  consensus::Registry& registry = node.registry;
  expectPostOutcomes(
      node, "/stake", "Stake successful",
      {
          {R"({"address":"A","target":"","amount":1000,"stakeType":"validator"})", ""},
          {R"({"address":"B","target":"","amount":999,"stakeType":"validator"})",
           "minimum validator stake is 1000 VoderA"},
          {R"({"address":"D","target":"A","amount":1,"stakeType":"delegator"})", ""},
          {R"({"address":"E","target":"nobody","amount":5,"stakeType":"delegator"})",
           "validator not found"},
          {R"({"amount":"5"})", "Invalid request body"},
          {R"({"amount":-1})", "Invalid request body"},
          {R"({"amount":1.5})", "Invalid request body"},
          {"", "Invalid request body"},
          {"[]", "Invalid request body"},
          {"null", "stake amount must be positive"},
          {"{}", "stake amount must be positive"},
      });
  // A's own 1000 plus D's 1 make 1001; the refused requests added nothing to it.
  auto validators = registry.ValidatorsSnapshot();
  // Fatal, since at() on the next line would throw for a missing key.
  ASSERT_EQ(validators.count("A"), 1u);
  EXPECT_EQ(validators.at("A").TotalStake, 1001u);
}

// Amount 0 succeeds for an address with a stake and is refused for an unknown one. 501 is tried
// while D still holds 500, so it is exactly one too many. The mixed-case keys show that field
// names match in any case, and the array in `target` does not spoil the request.
TEST(HandlersTest, UnstakeAnswersEachOutcome) {
  api_test::TestNode node;
  consensus::Registry& registry = node.registry;
  ASSERT_TRUE(registry.StakeTokens("V", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("D", "V", 500, "delegator").ok());
  expectPostOutcomes(node, "/unstake", "Unstake successful",
                     {
                         {R"({"address":"nobody","amount":1})", "insufficient stake"},
                         {R"({"address":"nobody","amount":0})", "insufficient stake"},
                         {R"({"address":"V","amount":0})", ""},
                         {R"({"address":"D","amount":0})", ""},
                         {R"({"address":"D","amount":501})", "insufficient stake"},
                         {R"({"ADDRESS":"D","Amount":200,"target":[1]})", ""},
                         {R"({"address":"D","amount":true})", "Invalid request body"},
                         {"", "Invalid request body"},
                     });
  // Only the unstake of 200 moved anything: D goes from 500 to 300, and V's total from 1500 to
  // 1300.
  EXPECT_EQ(registry.StakesSnapshot().at("D").Amount, 300u);
  EXPECT_EQ(registry.ValidatorsSnapshot().at("V").TotalStake, 1300u);
}

TEST(HandlersTest, ClaimNeedsANonEmptyFirstAddress) {
  api_test::TestNode node;
  testing_support::LogCapture log;
  // The parameter is missing, empty, empty ahead of a filled one, holds a semicolon, is spelled
  // with a capital or has a broken escape. Unlike the JSON keys of /unstake, the query name must
  // match in case.
  for (std::string_view target :
       {"/claim-rewards", "/claim-rewards?",
        "/claim-rewards?address=", "/claim-rewards?address=&address=A",
        "/claim-rewards?address=A;b=c", "/claim-rewards?Address=A", "/claim-rewards?address=%zz"}) {
    expectFailure(api::Route(MakeRequest("GET", target), node.state), getMethods,
                  "Address is required", target);
  }
  // This address is accepted, so the refusal now comes from having nothing to claim.
  expectFailure(api::Route(MakeRequest("GET", "/claim-rewards?address=A"), node.state), getMethods,
                "no rewards available", "no rewards");
  // Comparing the whole list also proves that the seven refusals above logged nothing: they end
  // before the claim is logged.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Claiming rewards for A: []"});
}

TEST(HandlersTest, ClaimAnswersTheRewardsAsJsonOnce) {
  testing_support::LogCapture log;
  api_test::TestNode node;
  consensus::Registry& registry = node.registry;
  token::Token token("Quellmire", "QMR", 18, 0);
  // This address needs escaping both in the query and in the JSON answer, and the one below holds
  // a space.
  ASSERT_TRUE(registry.StakeTokens("V<&>\"", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("a b", "V<&>\"", 500, "delegator").ok());
  registry.DistributeRewards(1, token);  // 67 to the validator, 2 to the delegator
  registry.DistributeRewards(2, token);

  struct Case {
    std::string_view query;
    std::string_view json;
  } cases[] = {
      {"address=V%3C%26%3E%22", R"([{"Address":"V\u003c\u0026\u003e\"","Amount":67,"Epoch":1},)"
                                R"({"Address":"V\u003c\u0026\u003e\"","Amount":67,"Epoch":2}])"},
      {"address=a+b&address=V",
       R"([{"Address":"a b","Amount":2,"Epoch":1},{"Address":"a b","Amount":2,"Epoch":2}])"},
  };
  for (const auto& c : cases) {
    std::string target = "/claim-rewards?" + std::string(c.query);
    api::Response r = api::Route(MakeRequest("GET", target), node.state);
    EXPECT_EQ(r.status, http::status::ok) << c.query;
    EXPECT_EQ(r.body, std::string(c.json) + "\n") << c.query;
    EXPECT_EQ(r.Find("Content-Type"), "application/json") << c.query;
    // The nosniff header belongs to the plain-text failures; the JSON answer goes without it.
    EXPECT_EQ(r.Find("X-Content-Type-Options"), "") << c.query;
    expectCors(r, getMethods, c.query);

    // The same claim again finds nothing, because the first one took the rewards out.
    expectFailure(api::Route(MakeRequest("GET", target), node.state), getMethods,
                  "no rewards available", c.query);
  }
  EXPECT_TRUE(registry.RewardsSnapshot().empty());
}

// The registry's stakes and validators as one text.
std::string registryText(const consensus::Registry& registry) {
  std::vector<std::string> lines;
  for (const auto& [address, s] : registry.StakesSnapshot()) {
    lines.push_back(address + " " + std::to_string(s.Amount) + " " + s.Type + " " + s.Target);
  }
  for (const auto& [address, v] : registry.ValidatorsSnapshot()) {
    lines.push_back("validator " + address + " " + std::to_string(v.TotalStake) + " " +
                    std::to_string(v.Delegators.size()));
  }
  // Sorted before the rewards are added, so the snapshots' iteration order cannot cause a
  // difference while the order of the rewards still counts.
  std::sort(lines.begin(), lines.end());
  for (const consensus::Reward& r : registry.RewardsSnapshot()) lines.push_back(RewardText(r));
  // Counts the rewards a second way, through the account view, for the two addresses the
  // allocation test sets up. A claim that changed only one of the views would show.
  for (const char* address : {"V", "D"}) {
    lines.push_back(std::string(address) + " pending " +
                    std::to_string(registry.AccountView(address).PendingRewards.size()));
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The 500s the server's counters hold, over every route.
uint64_t internalErrorsCounted() {
  // The total carries over from run to run, so callers compare it with an earlier reading.
  uint64_t n = 0;
  for (size_t route = 0; route < api::RouteLabels().size(); ++route) {
    n += api::ServerMetrics().Requests(route, 500);
  }
  return n;
}

// Out of memory, a request the registry carried out is never answered as
// failed: each allocation of each request fails in turn, and whenever the
// handler throws (the connection then answers 500), the registry, its
// rewards included, is as it was, and the 500 is counted.
TEST(HandlersTest, AChangeMadeIsNeverAnsweredAsFailedForWantOfMemory) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/stake", R"({"address":"W","target":"","amount":1000,"stakeType":"validator"})"},
      {"POST", "/stake", R"({"address":"E","target":"V","amount":5,"stakeType":"delegator"})"},
      // Refused, but the stake record is stored: its 400 must not become a 500.
      {"POST", "/stake", R"({"address":"E","target":"gone","amount":5,"stakeType":"delegator"})"},
      {"POST", "/unstake", R"({"address":"D","amount":1})"},
      {"GET", "/claim-rewards?address=V", ""},
  };
  testing_support::SilentLog silent;
  for (const Case& c : cases) {
    // Every run starts from a new node, since a request that succeeds changes the registry. The
    // returned flag tells the helper whether an allocation was refused in this run.
    const size_t failedRuns = testing_support::FailEachAllocationIn([&](size_t allowed) {
      api_test::TestNode node;
      EXPECT_TRUE(node.registry.StakeTokens("V", "", 1000, "validator").ok());
      EXPECT_TRUE(node.registry.StakeTokens("D", "V", 10, "delegator").ok());
      (void)node.registry.DistributeRewards(1, *node.token);
      const std::string before = registryText(node.registry);
      // Built before `failing` exists, like the setup and the `before` text, so that the refused
      // allocation falls into Route and not into the preparation.
      const api::Request request = MakeRequest(c.method, c.target, c.body);
      const uint64_t errorsBefore = internalErrorsCounted();
      testing_support::FailingAllocation failing(allowed);
      try {
        (void)api::Route(request, node.state);
      } catch (const std::bad_alloc&) {
        // `failing` is still in scope here and registryText allocates, so this relies on
        // allocations working again after the refused one.
        EXPECT_EQ(registryText(node.registry), before) << c.target << ", allocation " << allowed;
        EXPECT_EQ(internalErrorsCounted(), errorsBefore + 1)
            << c.target << ", allocation " << allowed;
      }
      return failing.Failed();
    });
    // Without a single refused allocation the checks in the catch block could never have run, and
    // the case would pass without testing anything.
    EXPECT_GT(failedRuns, 0u) << c.target;
  }
}

}  // namespace
