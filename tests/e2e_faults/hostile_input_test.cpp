// Malformed, oversized and binary requests: each gets a clear answer, the
// server's own refusals close the connection, the handlers' ones keep it,
// and nothing a client sends can forge an entry of the node's log.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_faults/faults_fixture.h"
#include "tests/e2e_load/clients.h"

namespace e2e_faults {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr size_t headerLimit = 64 * 1024;
constexpr size_t bodyLimit = 1024 * 1024;

// An OPTIONS request whose header block, blank line included, is `total`
// bytes long.
std::string headerBlockOf(size_t total) {
  std::string head = "OPTIONS /stake HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  return head + std::string(total - head.size() - 4, 'a') + "\r\n\r\n";
}

// A valid stake body padded with blanks to `total` bytes.
std::string stakeBodyOf(size_t total) {
  std::string body = R"({"address":"big","target":"","amount":1000,"stakeType":"validator"})";
  return body + std::string(total - body.size(), ' ');
}

std::string withLength(std::string_view head, std::string_view body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string chunked(std::string_view body) {
  std::string out = "POST /stake HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr size_t piece = 64 * 1024;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

std::string manyHeaders(int count) {
  std::string out = "OPTIONS /stake HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out + "\r\n";
}

// The server's own refusal with the status text `statusText`, in
// e2e::Canonical form: the text as the body, readable by a page of any
// origin, and the connection closes.
std::string refusal(std::string_view statusText) {
  return "HTTP/1.1 " + std::string(statusText) +
         "\nAccess-Control-Allow-Origin: *\nConnection: close\nContent-Length: " +
         std::to_string(statusText.size()) +
         "\nContent-Type: text/plain; charset=utf-8\nDate: <date>\n\n" + std::string(statusText);
}

struct HostileCase {
  std::string name;
  std::string raw;
  int status;
  // The body; for a row that closes, the status text of the server's own
  // refusal, which must then be the whole answer.
  std::string body;
  bool closes;  // the server refuses and hangs up
};

std::vector<HostileCase> hostileCases() {
  const std::string post = "POST /stake HTTP/1.1\r\nHost: x\r\n";
  const std::string claim = "GET /claim-rewards?address=";
  const std::string badRequest = "400 Bad Request";
  const std::string headerTooLarge = "431 Request Header Fields Too Large";
  const std::string bodyTooLarge = "413 Payload Too Large";
  return {
      // The server's own refusals: a short text answer, then close.
      {"not HTTP at all", "GARBAGE\r\n\r\n", 400, badRequest, true},
      {"TLS handshake on the plain port", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, 400,
       badRequest, true},
      {"NUL bytes before the request line", "\0\0\0\0\r\n\r\n"s, 400, badRequest, true},
      {"request line without version", "GET /stake\r\n\r\n", 400, badRequest, true},
      {"unknown HTTP version", "GET /stake HTTP/9.9\r\nHost: x\r\n\r\n", 400, badRequest, true},
      {"header without colon", "GET /stake HTTP/1.1\r\nHost x\r\n\r\n", 400, badRequest, true},
      {"blank in a header name", "GET /stake HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n", 400,
       badRequest, true},
      {"HTTP/1.1 without Host", "GET /stake HTTP/1.1\r\n\r\n", 400, badRequest, true},
      {"Content-Length not a number", post + "Content-Length: abc\r\n\r\n", 400, badRequest, true},
      {"Content-Length of a digit and a letter", post + "Content-Length: 1x\r\n\r\n", 400,
       badRequest, true},
      {"negative Content-Length", post + "Content-Length: -1\r\n\r\n", 400, badRequest, true},
      {"two different Content-Lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       400, badRequest, true},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, badRequest, true},
      {"unknown transfer coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "501 Not Implemented", true},
      {"NUL in the target", "GET /claim\0-rewards HTTP/1.1\r\nHost: x\r\n\r\n"s, 400, badRequest,
       true},
      {"control byte in the query",
       claim + "a\x01"
               "b HTTP/1.1\r\nHost: x\r\n\r\n",
       400, badRequest, true},
      {"DEL in the query",
       claim + "a\x7f"
               "b HTTP/1.1\r\nHost: x\r\n\r\n",
       400, badRequest, true},
      {"NUL in a header value", "GET /stake HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, 400,
       badRequest, true},
      {"control byte in a header value",
       "GET /stake HTTP/1.1\r\nHost: x\r\nX: a\x01"
       "b\r\n\r\n",
       400, badRequest, true},
      {"request line past the header limit",
       "GET /" + std::string(headerLimit, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431,
       headerTooLarge, true},
      {"one header past the limit", headerBlockOf(headerLimit + 1), 431, headerTooLarge, true},
      {"many small headers past the limit", manyHeaders(8000), 431, headerTooLarge, true},
      // Announced only: refused before the body would arrive.
      {"Content-Length past the body limit",
       post + "Content-Length: " + std::to_string(bodyLimit + 1) + "\r\n\r\n", 413, bodyTooLarge,
       true},
      // Sent in full: the answer still arrives although the body is unread.
      {"body past the limit sent whole", withLength(post, stakeBodyOf(2 * bodyLimit)), 413,
       bodyTooLarge, true},
      {"chunked body past the limit", chunked(stakeBodyOf(bodyLimit + 1)), 413, bodyTooLarge, true},
      {"one chunk of the whole limit and one more byte",
       post + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(bodyLimit, ' ') +
           "\r\n1\r\n \r\n0\r\n\r\n",
       413, bodyTooLarge, true},

      // Within the limits: answered by the router and handlers, and the
      // connection stays open.
      {"header block exactly at the limit", headerBlockOf(headerLimit), 200, "", false},
      {"body exactly at the limit", withLength(post, stakeBodyOf(bodyLimit)), 200,
       "Stake successful", false},
      {"chunked body exactly at the limit", chunked(stakeBodyOf(bodyLimit)), 200,
       "Stake successful", false},
      {"invalid percent escape in the path", "GET /st%zzake HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "invalid URL escape in path\n", false},
      {"invalid percent escape in the query", claim + "%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "Address is required\n", false},
      {"truncated percent escape in the query", claim + "%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "Address is required\n", false},
      {"escaped NUL in the address", claim + "a%00b HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "no rewards available\n", false},
      {"byte 0xFF in the query",
       claim + "a\xff"
               "b HTTP/1.1\r\nHost: x\r\n\r\n",
       400, "no rewards available\n", false},
      {"escaped NUL in the path", "GET /stake%00 HTTP/1.1\r\nHost: x\r\n\r\n", 404,
       "404 page not found\n", false},
      {"binary body", withLength(post, "\0\x01\x02\x03\xff\xfe\x7f"s), 400,
       "Invalid request body\n", false},
      {"raw NUL inside a JSON string",
       withLength(post, "{\"address\":\"a\0b\",\"amount\":1000,\"stakeType\":\"validator\"}"s), 400,
       "Invalid request body\n", false},
      {"JSON nested 100000 deep", withLength(post, std::string(100000, '[')), 400,
       "Invalid request body\n", false},
  };
}

TEST_F(FaultsTest, HostileRequestsGetAClearAnswer) {
  for (const HostileCase& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    e2e_load::Client client;
    ASSERT_TRUE(client.valid());
    auto answer = client.Call(c.raw);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.closes) {
      EXPECT_EQ(e2e::Canonical(*answer), refusal(c.body));
      EXPECT_TRUE(e2e::WaitClosed(client.fd(), 5s)) << "connection left open";
    } else {
      EXPECT_EQ(answer->body, c.body);
      auto next = client.Call(e2e::MakeRequest("OPTIONS", "/stake"));
      ASSERT_TRUE(next) << "connection did not survive the answer";
      EXPECT_EQ(next->status, 200);
    }
  }
  ExpectStillServing();
}

// Addresses reach the log in the claim line; their line feeds and other
// control characters must come out escaped, never as a line of their own.
TEST_F(FaultsTest, ClientTextCannotForgeLogEntries) {
  auto answer = e2e::Exchange(e2e::MakeRequest(
      "GET", "/claim-rewards?address=evil%0A2001/01/01%2000:00:00%20forged%0D%00%1B%7F"));
  e2e_load::ExpectNoRewards(answer, "a claim by a forging address");
  ASSERT_TRUE(node->WaitForLog(
      R"(Claiming rewards for evil\n2001/01/01 00:00:00 forged\r\x00\x1b\x7f: [])"))
      << node->Log();
  EXPECT_EQ(node->Log().find("\n2001/01/01 00:00:00 forged"), std::string::npos);
  ExpectStillServing();
}

}  // namespace
}  // namespace e2e_faults
