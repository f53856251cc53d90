// The staking API over real sockets: exact answers of the three routes and of
// the router, the server's own OPTIONS *, keep-alive and pipelining, and a
// browser-like client (curl) with a CORS preflight and a 100-continue upload.
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_http/http_fixture.h"

namespace e2e_http {
namespace {

using namespace std::chrono_literals;

// The header lines come in alphabetical order with bare newlines, as in every expected text below.
// The tests compare whole strings, so a change of order or spacing here breaks each case that goes
// through a handler.
std::string cors(std::string_view methods) {
  return "Access-Control-Allow-Headers: Content-Type\n"
         "Access-Control-Allow-Methods: " +
         std::string(methods) + "\nAccess-Control-Allow-Origin: *\n";
}

// A handler's success and failure answers, in Canonical() form.
std::string success(std::string_view methods, std::string_view body) {
  // The length is counted from the body as given, which ends without a newline: "Stake successful"
  // gives Content-Length 16.
  return "HTTP/1.1 200 OK\n" + cors(methods) + "Content-Length: " + std::to_string(body.size()) +
         "\nContent-Type: text/plain; charset=utf-8\nDate: <date>\n\n" + std::string(body);
}
// Takes the message without its line end: a failure's body carries one more newline, hence the +
// 1. "insufficient stake" has 18 characters and gives Content-Length 19. Failures also carry
// nosniff, which successes do not.
std::string failure(std::string_view methods, std::string_view message) {
  return "HTTP/1.1 400 Bad Request\n" + cors(methods) +
         "Content-Length: " + std::to_string(message.size() + 1) +
         "\nContent-Type: text/plain; charset=utf-8\nDate: <date>\n"
         "X-Content-Type-Options: nosniff\n\n" +
         std::string(message) + "\n";
}

// The allowed methods name the route's own method and OPTIONS; /stake and /unstake share the first
// list.
constexpr std::string_view stakeMethods = "POST, OPTIONS";
constexpr std::string_view claimMethods = "GET, OPTIONS";

TEST_F(HttpTest, StakeUnstakeAndClaimAnswerExactly) {
  struct Case {
    std::string request;
    std::string expected;
  };
  // The cases run in order against one node and build on each other: api-d delegates to the api-v
  // staked first, and the unstake of 100 draws on api-d's 500. The amounts 1000 and 999 sit on
  // either side of the validator minimum. An amount sent as a string, "5", fails as a malformed
  // body.
  const Case cases[] = {
      {e2e::MakeRequest("POST", "/stake",
                        R"({"address":"api-v","target":"","amount":1000,"stakeType":"validator"})"),
       success(stakeMethods, "Stake successful")},
      {e2e::MakeRequest("POST", "/stake",
                        R"({"address":"api-w","target":"","amount":999,"stakeType":"validator"})"),
       failure(stakeMethods, "minimum validator stake is 1000 VoderA")},
      {e2e::MakeRequest(
           "POST", "/stake",
           R"({"address":"api-d","target":"api-v","amount":500,"stakeType":"delegator"})"),
       success(stakeMethods, "Stake successful")},
      {e2e::MakeRequest("POST", "/stake", R"({"amount":"5"})"),
       failure(stakeMethods, "Invalid request body")},
      {e2e::MakeRequest("POST", "/unstake", R"({"address":"api-d","amount":100})"),
       success(stakeMethods, "Unstake successful")},
      {e2e::MakeRequest("POST", "/unstake", R"({"address":"api-nobody","amount":1})"),
       failure(stakeMethods, "insufficient stake")},
      {e2e::MakeRequest("GET", "/claim-rewards"), failure(claimMethods, "Address is required")},
      {e2e::MakeRequest("GET", "/claim-rewards?address=api-nobody"),
       failure(claimMethods, "no rewards available")},
      {e2e::MakeRequest("OPTIONS", "/claim-rewards"),
       "HTTP/1.1 200 OK\n" + cors(claimMethods) + "Content-Length: 0\nDate: <date>\n\n"},
  };
  // A mismatch does not stop the loop, so a failed stake can make later cases fail too; look at
  // the first one reported.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ExchangeText(c.request), c.expected);
  }
}

TEST_F(HttpTest, RouterAndServerAnswerExactly) {
  const std::string notFound =
      "HTTP/1.1 404 Not Found\nContent-Length: 19\nContent-Type: text/plain; charset=utf-8\n"
      "Date: <date>\nX-Content-Type-Options: nosniff\n\n404 page not found\n";
  // Unlike the handlers' answers, those of the router and the server carry no CORS headers.
  const std::string redirect =
      "HTTP/1.1 301 Moved Permanently\nContent-Length: 0\nDate: <date>\nLocation: /stake\n\n";
  const std::string notAllowed =
      "HTTP/1.1 405 Method Not Allowed\nContent-Length: 0\nDate: <date>\n\n";
  const std::string serverOptions = "HTTP/1.1 200 OK\nContent-Length: 0\nDate: <date>\n\n";
  EXPECT_EQ(ExchangeText(e2e::MakeRequest("GET", "/other")), notFound);
  // A trailing slash makes a different path, which is not found rather than redirected.
  EXPECT_EQ(ExchangeText(e2e::MakeRequest("POST", "/stake/", "{}")), notFound);
  // A doubled slash is redirected before the method is looked at: DELETE gets 301 here, not 405,
  // and so does OPTIONS, which the clean path would answer with 200.
  EXPECT_EQ(ExchangeText(e2e::MakeRequest("DELETE", "//stake")), redirect);
  EXPECT_EQ(ExchangeText(e2e::MakeRequest("OPTIONS", "//stake")), redirect);
  EXPECT_EQ(ExchangeText(e2e::MakeRequest("GET", "/stake")), notAllowed);
  // %61 is an encoded "a". The 405, where an unknown path would give 404, shows that the path is
  // decoded before it is matched.
  EXPECT_EQ(ExchangeText(e2e::MakeRequest("GET", "/st%61ke")), notAllowed);
  EXPECT_EQ(ExchangeText(e2e::MakeRequest("OPTIONS", "*")), serverOptions);
  // HEAD gets the length a GET would get, and no body on the wire.
  std::string head =
      ReadUntilClosed(e2e::MakeRequest("HEAD", "/other", {}, "Connection: close\r\n"));
  // This is the raw text, so line ends are \r\n here. The 19 is "404 page not found" with its
  // newline.
  EXPECT_NE(head.find("\r\nContent-Length: 19\r\n"), std::string::npos) << head;
  // The request asked for the connection to close, so a body sent by mistake would follow the
  // blank line and fail this check.
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST_F(HttpTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  int fd = e2e::Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::SendAll(fd, e2e::MakeRequest("GET", "/other") +
                                   e2e::MakeRequest("GET", "/stake") +
                                   e2e::MakeRequest("OPTIONS", "*") +
                                   e2e::MakeRequest("POST", "/unstake", R"({"address":"p"})")));
  // Holds bytes read past the end of one answer. Pipelined answers can arrive together, so the
  // same string must go to every read on this connection.
  std::string carry;
  // The four statuses all differ, so answers sent in the wrong order cannot pass. The 400 comes
  // from an unstake without an amount.
  for (int expected : {404, 405, 200, 400}) {
    auto response = e2e::ReadResponse(fd, carry);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, expected);
  }
  // The connection stays open for the next request ...
  ASSERT_TRUE(e2e::SendAll(fd, e2e::MakeRequest("GET", "/claim-rewards?address=p")));
  auto again = e2e::ReadResponse(fd, carry);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "no rewards available\n");
  // HTTP/1.1 connections persist by default, so the node does not announce it.
  EXPECT_FALSE(again->Header("Connection"));
  // ... until a request says otherwise.
  ASSERT_TRUE(e2e::SendAll(fd, "GET /other HTTP/1.0\r\n\r\n"));
  // An HTTP/1.0 request without a keep-alive header asks for the connection to end after its
  // answer. The node has to say so in the header and then really close.
  auto last = e2e::ReadResponse(fd, carry);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(e2e::WaitClosed(fd, 2s));
  ::close(fd);
}

TEST_F(HttpTest, BrowserPreflightThenPostWithCurl) {
  const std::string url = "http://localhost:8080/stake";
  auto preflight = Curl(
      "-X OPTIONS -H 'Origin: http://wallet.example' -H 'Access-Control-Request-Method: POST' "
      "-H 'Access-Control-Request-Headers: content-type' " +
      url);
  ASSERT_TRUE(preflight);
  // The origin sent by the client is not echoed; the answer allows * whatever it was.
  EXPECT_EQ(Canonical(*preflight),
            "HTTP/1.1 200 OK\n" + cors(stakeMethods) + "Content-Length: 0\nDate: <date>\n\n");
  auto post = Curl(
      "-X POST -H 'Origin: http://wallet.example' -H 'Content-Type: application/json' "
      "--data "
      "'{\"address\":\"curl-v\",\"target\":\"\",\"amount\":1000,\"stakeType\":\"validator\"}' " +
      url);
  ASSERT_TRUE(post);
  EXPECT_EQ(Canonical(*post), success(stakeMethods, "Stake successful"));
}

TEST_F(HttpTest, CurlUploadsWaitingForContinueAreNotDelayed) {
  // curl waits for 100 Continue before sending the body; a server that never
  // sends it would cost the whole expect timeout.
  std::string small = ::testing::TempDir() + "e2e_http_small.json";
  std::string large = ::testing::TempDir() + "e2e_http_large.json";
  {
    // Spaces after the JSON value keep it valid, so this body of about 900 KiB is still accepted
    // as a stake. Each temporary stream is closed at the end of its statement, so the file is
    // complete before curl opens it.
    std::ofstream(small)
        << R"({"address":"curl-e","target":"","amount":1000,"stakeType":"validator"})"
        << std::string(900 * 1024, ' ');
    std::ofstream(large) << std::string(2 * 1024 * 1024, ' ');
  }
  // One clock covers both uploads, so a wait in either of them breaks the bound below.
  auto start = std::chrono::steady_clock::now();
  auto accepted = Curl("--expect100-timeout 10 -H 'Expect: 100-continue' --data-binary @" + small +
                       " http://localhost:8080/stake");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->body, "Stake successful");
  // A body past the limit is refused on its header, before curl sends it.
  auto refused =
      Curl("--expect100-timeout 10 --data-binary @" + large + " http://localhost:8080/stake");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  // This body has no newline at its end, unlike the handlers' failures.
  EXPECT_EQ(refused->body, "413 Payload Too Large");
  // A 100 Continue not sent costs one of them the whole 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  std::remove(small.c_str());
  std::remove(large.c_str());
}

}  // namespace
}  // namespace e2e_http
