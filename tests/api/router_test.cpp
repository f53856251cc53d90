/*
 * Checks how api::Route takes a request from its target to an answer, mostly by what it does
 * before any handler runs. The order of its steps decides which answer wins: a malformed target is
 * a 400, then an unclean path a 301, then an unknown path a 404, then a wrong method a 405. The
 * tables hold requests that would fail several steps at once, so moving a step shows up as another
 * status. Most tests make a fresh TestNode for each row, so no row sees the stakes of an earlier
 * one.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include "tests/api/request.h"

namespace {

namespace http = boost::beast::http;
using api_test::MakeRequest;

// Bodiless router answers: Content-Length 0, no Content-Type, no
// cross-origin headers.
void expectBareAnswer(const api::Response& r, std::string_view what) {
  // An OPTIONS request that is redirected gets this bare answer too, not the cross-origin headers
  // of the route it is sent to.
  EXPECT_EQ(r.body, "") << what;
  EXPECT_EQ(r.Find("Content-Type"), "") << what;
  EXPECT_EQ(r.Find("Access-Control-Allow-Origin"), "") << what;
  EXPECT_EQ(r.Find("Access-Control-Allow-Methods"), "") << what;
  EXPECT_EQ(r.Find("Access-Control-Allow-Headers"), "") << what;
}

// The path is decoded, cleaned and encoded again, while the origin before it and the query after
// it are copied as they came. "/a%2F%2Fb" decodes to "/a//b" and so redirects to "/a/b". The query
// keeps even a lone '?', as in "/x/..?" to "/?".
TEST(RouterTest, RedirectsUncleanPathsWhateverTheMethod) {
  struct Case {
    std::string_view method, target, location;
  } cases[] = {
      {"GET", "//stake", "/stake"},
      {"DELETE", "//stake", "/stake"},
      {"OPTIONS", "//stake", "/stake"},
      {"POST", "/unstake/.", "/unstake"},
      {"POST", "/a/../stake?x=1&y", "/stake?x=1&y"},  // query unchanged
      {"GET", "/x/..?", "/?"},
      {"GET", "/stake/./", "/stake/"},  // trailing slash kept
      {"GET", "/..", "/"},
      {"GET", "stake", "/stake"},
      {"GET", "?address=A", "/?address=A"},
      {"GET", "/a%2F%2Fb", "/a/b"},  // cleaned after decoding
      {"GET", "//caf%c3%a9%20x%3F%25", "/caf%C3%A9%20x%3F%25"},
      {"GET", "//a'b(c)*!|", "/a%27b%28c%29%2A%21%7C"},
      {"GET", "//$&+,:;=@~", "/$&+,:;=@~"},
      {"GET", "http://host:8080//stake?x=1", "http://host:8080/stake?x=1"},
      {"GET", "http://host:8080", "http://host:8080/"},
      {"GET", "http://u@h:1/./claim-rewards?address=a+b", "http://u@h:1/claim-rewards?address=a+b"},
      {"GET", "//status", "/status"},
      {"OPTIONS", "/x/../account?address=A", "/account?address=A"},
      {"GET", "/validators/.?limit=7", "/validators?limit=7"},
      {"POST", "//delegations?validator=V", "/delegations?validator=V"},
  };
  for (const auto& c : cases) {
    api_test::TestNode node;
    api::Response r = api::Route(MakeRequest(c.method, c.target), node.state);
    std::string what = std::string(c.method) + " " + std::string(c.target);
    EXPECT_EQ(r.status, http::status::moved_permanently) << what;
    EXPECT_EQ(r.Find("Location"), c.location) << what;
    expectBareAnswer(r, what);
  }
}

// A trailing slash makes another path and is not redirected away, because "/stake/" is already
// clean; "/stake%2F" decodes to the same path. Letter case counts as well. The path is looked up
// before the method, so HEAD on "/" is a 404 and not a 405.
TEST(RouterTest, AnswersUnknownPaths404) {
  for (auto [method, target] : {std::pair{"GET", "/other"},
                                {"POST", "/stake/"},
                                {"POST", "/stake%2F"},
                                {"POST", "/Stake"},
                                {"HEAD", "/"},
                                {"GET", "/claim-rewards/"},
                                {"GET", "/status/"},
                                {"GET", "/Account?address=A"},
                                {"GET", "/validator"},
                                {"GET", "/delegations/"}}) {
    api_test::TestNode node;
    api::Response r = api::Route(MakeRequest(method, target, "{}"), node.state);
    std::string what = std::string(method) + " " + target;
    EXPECT_EQ(r.status, http::status::not_found) << what;
    EXPECT_EQ(r.body, "404 page not found\n") << what;
    EXPECT_EQ(r.Find("Content-Type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(r.Find("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.Find("Access-Control-Allow-Origin"), "") << what;
  }
}

// Methods are compared as spelled, so "post" is not POST, and HEAD is not answered as a GET.
TEST(RouterTest, AnswersWrongMethods405WithoutAllow) {
  for (auto [method, target] : {std::pair{"GET", "/stake"},
                                {"post", "/stake"},
                                {"Post", "/unstake"},
                                {"PUT", "/stake"},
                                {"GET", "/st%61ke"},
                                {"DELETE", "/unstake"},
                                {"HEAD", "/claim-rewards"},
                                {"POST", "/claim-rewards"},
                                {"options", "/claim-rewards"},
                                {"POST", "/status"},
                                {"HEAD", "/account?address=A"},
                                {"PUT", "/validators"},
                                {"DELETE", "/delegations?validator=A"}}) {
    api_test::TestNode node;
    consensus::Registry& registry = node.registry;
    // The body is a valid stake, so a handler reached in spite of the method would leave a record
    // in the registry for the last check to find.
    api::Response r = api::Route(
        MakeRequest(method, target, R"({"address":"A","amount":1000,"stakeType":"validator"})"),
        node.state);
    std::string what = std::string(method) + " " + target;
    EXPECT_EQ(r.status, http::status::method_not_allowed) << what;
    EXPECT_EQ(r.Find("Allow"), "") << what;
    expectBareAnswer(r, what);
    EXPECT_TRUE(registry.StakesSnapshot().empty()) << what;
  }
}

// An escape that was not needed causes no redirect: "/st%61ke" decodes to "/stake", which is
// clean, and the POST is handled at once. A redirect is decided on the decoded path, not on how
// the target was spelled.
TEST(RouterTest, MatchesTheDecodedPath) {
  api_test::TestNode node;
  consensus::Registry& registry = node.registry;
  api::Response r = api::Route(
      MakeRequest("POST", "/st%61ke", R"({"address":"A","amount":1000,"stakeType":"validator"})"),
      node.state);
  EXPECT_EQ(r.status, http::status::ok);
  EXPECT_EQ(r.body, "Stake successful");
  EXPECT_EQ(registry.StakesSnapshot().count("A"), 1u);
}

// The reads' answers say that they changed nothing, so the server may
// refuse them under load; the writes' never do, whatever their status.
TEST(RouterTest, OnlyTheReadsAnswersMayBeRefused) {
  // One node serves all the rows, and their order matters: /delegations asks for A before A has
  // staked and gets an error, yet is still marked, and the unstake and the claim come after the
  // stake of A.
  api_test::TestNode node;
  const std::string stake = R"({"address":"A","amount":1000,"stakeType":"validator"})";
  // The mark depends on the route and not on the outcome. A stake with the broken body "{" is left
  // unmarked like one that succeeds.
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    bool changedNothing;
  } cases[] = {
      {"GET", "/status", "", true},
      {"GET", "/account?address=A", "", true},
      {"GET", "/validators", "", true},
      {"GET", "/delegations?validator=A", "", true},
      {"GET", "/metrics", "", true},
      {"GET", "/health", "", true},
      {"POST", "/stake", stake, false},
      {"POST", "/stake", "{", false},
      {"POST", "/unstake", R"({"address":"A","amount":1})", false},
      {"GET", "/claim-rewards?address=A", "", false},
  };
  for (const Case& c : cases) {
    api::Response r = api::Route(MakeRequest(c.method, c.target, c.body), node.state);
    EXPECT_EQ(r.changedNothing, c.changedNothing) << c.method << " " << c.target;
  }
}

// The two messages tell which step refused the target. A bad escape in a plain path passes the
// split and fails in decoding, while in an absolute URL the split itself refuses it. "//%zz" is
// also unclean, but decoding comes before cleaning, so it is a 400 and not a 301.
TEST(RouterTest, RejectsMalformedTargetsWith400) {
  for (auto [target, body] : {std::pair{"/%zz", "invalid URL escape in path\n"},
                              {"/stake%2", "invalid URL escape in path\n"},
                              {"//%zz", "invalid URL escape in path\n"},
                              {"http://h/%zz", "invalid request target\n"},
                              {"http://[::1/stake", "invalid request target\n"}}) {
    api_test::TestNode node;
    api::Response r = api::Route(MakeRequest("GET", target), node.state);
    EXPECT_EQ(r.status, http::status::bad_request) << target;
    EXPECT_EQ(r.body, body) << target;
    EXPECT_EQ(r.Find("Content-Type"), "text/plain; charset=utf-8") << target;
    // No route has been chosen at this point, so there are no cross-origin headers to give.
    EXPECT_EQ(r.Find("Access-Control-Allow-Origin"), "") << target;
  }
}

}  // namespace
