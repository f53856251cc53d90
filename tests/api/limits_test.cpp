// What a connection refuses: header blocks and bodies past their limits and
// malformed requests get a short answer and a close; what it tolerates stays
// safe.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/connection.h"
#include "tests/api/wire.h"

namespace api::wire {
namespace {

TEST(ConnectionTest, HeaderBlockIsLimited) {
  // The whole block counts: request line, fields and the empty line.
  std::string prefix = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  std::string fits = prefix + std::string(maxHeaderBytes - prefix.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), maxHeaderBytes);
  Echo ok;
  ASSERT_EQ(splitAnswers(ok.Exchange(fits)).size(), 1u);
  EXPECT_EQ(ok.seen.size(), 1u);

  std::string over = prefix + std::string(maxHeaderBytes - prefix.size() - 3, 'a') + "\r\n\r\n";
  const std::string cases[] = {
      over, "GET /" + std::string(maxHeaderBytes, 'l') + " HTTP/1.1\r\n\r\n",  // request line
      prefix + std::string(2 * maxHeaderBytes, 'a'),                           // never ends
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    Echo echo;
    expectRefused(echo, bytes, "431 Request Header Fields Too Large");
  }
}

TEST(ConnectionTest, BodyIsLimited) {
  Echo ok;
  auto answers = splitAnswers(ok.Exchange(post("/", std::string(maxBodyBytes, 'b'))));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(ok.seen.at(0).body.size(), maxBodyBytes);

  std::string chunk = std::string(maxBodyBytes / 2, 'c');
  std::string hex = fmt::format("{:x}", chunk.size());
  const std::string cases[] = {
      // Announced: refused before a byte of the body is read.
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(maxBodyBytes + 1) +
          "\r\n\r\n",
      // Chunked: refused once the chunks pass the limit.
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + hex + "\r\n" + chunk +
          "\r\n" + hex + "\r\n" + chunk + "\r\n1\r\nc\r\n0\r\n\r\n",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 80));
    Echo echo;
    expectRefused(echo, bytes, "413 Payload Too Large");
  }
}

TEST(ConnectionTest, MalformedRequestsAreRefused) {
  const std::string badRequest = "400 Bad Request";
  struct Case {
    std::string bytes;
    std::string status;
  };
  const Case cases[] = {
      {"GET\r\n\r\n", badRequest},
      {"GET / HTTP/1.1 extra\r\nHost: h\r\n\r\n", badRequest},
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", badRequest},
      {"GET / HTTP/1.1\nHost: h\n\n", badRequest},
      {"G\x01T / HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
      {"GET /\x7f HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", badRequest},
      {"GET / HTTP/1.1\r\nHost: h\r\nNo-Colon\r\n\r\n", badRequest},
      {std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 35), badRequest},  // NUL
      {"GET / HTTP/1.1\r\n\r\n", badRequest},                                         // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", badRequest},                   // two
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", badRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", badRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999\r\n\r\n", badRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       badRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       badRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", badRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n",
       badRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nGET", badRequest},
      // A folded line longer than the parser joins, in a block far under
      // the header limit: malformed, not too large.
      {"GET / HTTP/1.1\r\nHost: h\r\nX-F: a\r\n " + std::string(5000, 'b') + "\r\n\r\n",
       badRequest},
      // A chunk line that never ends cannot make the buffer grow.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(2 * maxInputBytes, 'e'),
       badRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "501 Not Implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 100));
    Echo echo;
    expectRefused(echo, c.bytes, c.status);
  }
}

TEST(ConnectionTest, AnswersAfterAGoodRequestStayInOrder) {
  Echo echo;
  auto answers = splitAnswers(echo.Exchange(get("/ok") + "BAD\r\n\r\n" + get("/never")));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "GET /ok ");
  EXPECT_EQ(answers[1].statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(echo.seen.size(), 1u);
  // What arrives after the refusal is dropped unread.
  EXPECT_EQ(echo.conn.Feed(get("/late")), get("/late").size());
  EXPECT_TRUE(echo.conn.Output().empty());
}

TEST(ConnectionTest, LenientButSafeParsing) {
  Echo echo;
  // Empty lines ahead of a request are skipped; a folded header is joined,
  // so a folded Transfer-Encoding still frames the body.
  auto answers = splitAnswers(
      echo.Exchange("\r\n\r\n" + get("/blank") +
                    "POST /fold HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\n chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n" +
                    get("/after")));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].body, "GET /blank ");
  EXPECT_EQ(answers[1].body, "POST /fold abc");
  EXPECT_EQ(answers[2].body, "GET /after ");
}

}  // namespace
}  // namespace api::wire
