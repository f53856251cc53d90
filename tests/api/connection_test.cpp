// The HTTP/1.1 protocol of one connection, driven with byte strings and a
// stub handler: keep-alive, pipelining, chunked bodies, 100-continue, the
// server's own OPTIONS *, and the headers every answer carries.
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api/connection.h"
#include "base/log.h"
#include "tests/api/wire.h"

namespace api::wire {
namespace {

TEST(ConnectionTest, KeepAliveServesRequestsOneAfterAnother) {
  Echo echo;
  EXPECT_FALSE(echo.conn.MidRequest());
  auto first = splitAnswers(echo.Exchange(get("/a")));
  auto second = splitAnswers(echo.Exchange(post("/b", "{}")));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(first[0].body, "GET /a ");
  EXPECT_EQ(second[0].body, "POST /b {}");
  EXPECT_FALSE(first[0].Header("Connection"));
  EXPECT_FALSE(echo.conn.Closing());
  EXPECT_TRUE(echo.conn.WantsRead());
  EXPECT_EQ(echo.conn.CompletedRequests(), 2u);
}

TEST(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  Echo echo;
  auto answers = splitAnswers(echo.Exchange(get("/1") + post("/2", "x") + get("/3")));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].body, "GET /1 ");
  EXPECT_EQ(answers[1].body, "POST /2 x");
  EXPECT_EQ(answers[2].body, "GET /3 ");
}

TEST(ConnectionTest, PipeliningStopsWhileTheOutputIsFull) {
  Echo echo;
  std::string many;
  std::string bigTarget = "/" + std::string(4000, 'p');
  for (int i = 0; i < 100; ++i) many += get(bigTarget);
  size_t taken = echo.conn.Feed(many);
  // Reading stopped once the answers passed the high-water mark.
  EXPECT_LT(taken, many.size());
  EXPECT_FALSE(echo.conn.WantsRead());
  EXPECT_LT(echo.conn.Output().size(), outputHighWater + 8192);
  size_t answered = 0;
  while (answered < 100) {
    std::string out = echo.Drain();
    ASSERT_FALSE(out.empty()) << "stalled after " << answered;
    answered += splitAnswers(out).size();
    taken += echo.conn.Feed(std::string_view(many).substr(taken));
  }
  EXPECT_EQ(taken, many.size());
  EXPECT_EQ(echo.seen.size(), 100u);
}

TEST(ConnectionTest, ConnectionPersistenceFollowsVersionAndHeader) {
  struct Case {
    std::string request;
    bool closes;
    std::optional<std::string> connectionHeader;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, std::nullopt},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      // Close wins over keep-alive, in one list or in two fields.
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: Close\r\n\r\n", true, "close"},
      // HTTP/1.0 has no transfer codings: a server or proxy before this one
      // may have framed the body by its length instead, so what follows it
      // on the connection is not read as a request.
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n0\r\n\r\n",
       true, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Echo echo;
    // A second request behind one that closes is never answered.
    auto answers = splitAnswers(echo.Exchange(c.request + get("/next")));
    ASSERT_EQ(answers.size(), c.closes ? 1u : 2u);
    EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answers[0].Header("Connection"), c.connectionHeader);
    EXPECT_EQ(echo.conn.Closing(), c.closes);
  }
}

TEST(ConnectionTest, ChunkedBodyIsJoined) {
  Echo echo;
  auto answers =
      splitAnswers(echo.Exchange("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: t\r\n\r\n" +
                                 get("/after")));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "POST /c Wikipedia");
  EXPECT_EQ(answers[1].body, "GET /after ");
}

TEST(ConnectionTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Echo echo;
  std::string head =
      "POST /big HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  EXPECT_EQ(echo.Exchange(head), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(echo.conn.MidRequest());
  auto answers = splitAnswers(echo.Exchange("hello"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "POST /big hello");

  // Nothing to continue: a body-less request, or one refused on its header.
  EXPECT_EQ(splitAnswers(echo.Exchange(get("/x", "Expect: 100-continue\r\n")))[0].statusLine,
            "HTTP/1.1 200 OK");
  std::string tooBig = "POST /big HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(maxBodyBytes + 1) + "\r\n\r\n";
  auto refused = splitAnswers(echo.Exchange(tooBig));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].statusLine, "HTTP/1.1 413 Payload Too Large");
}

TEST(ConnectionTest, OptionsAsteriskIsAnsweredByTheServer) {
  Echo echo;
  auto answers = splitAnswers(echo.Exchange("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answers[0].Header("Content-Length"), "0");
  EXPECT_FALSE(answers[0].Header("Content-Type"));
  EXPECT_FALSE(answers[0].Header("Access-Control-Allow-Origin"));
  EXPECT_TRUE(echo.seen.empty());
  EXPECT_FALSE(echo.conn.Closing());
}

TEST(ConnectionTest, EveryAnswerCarriesDateAndItsOwnLength) {
  const std::regex imfFixdate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"(\d{4} \d\d:\d\d:\d\d GMT)");
  // The handler's own framing headers are replaced by the real ones.
  Connection lying([](const Request&) {
    Response response{http::status::ok};
    response.Add("Content-Length", "999");
    response.Add("date", "yesterday");
    response.body = "four";
    return response;
  });
  lying.Feed(get("/"));
  Echo echo;
  std::string bodyless = echo.Exchange("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string refused = echo.Exchange("BAD\r\n\r\n");
  for (const std::string& out : {std::string(lying.Output()), bodyless, refused}) {
    SCOPED_TRACE(out);
    auto answers = splitAnswers(out);
    ASSERT_EQ(answers.size(), 1u);
    const Answer& a = answers[0];
    ASSERT_TRUE(a.Header("Date"));
    EXPECT_TRUE(std::regex_match(*a.Header("Date"), imfFixdate)) << *a.Header("Date");
    EXPECT_EQ(a.Header("Content-Length"), std::to_string(a.body.size()));
    size_t dates = 0;
    for (const auto& h : a.headers) dates += h.first == "Date" || h.first == "Content-Length";
    EXPECT_EQ(dates, 2u);
  }
}

TEST(ConnectionTest, HeadGetsTheLengthWithoutTheBody) {
  Echo echo;
  std::string out = echo.Exchange("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n" + get("/g"));
  auto answers = splitAnswers(out.substr(0, out.find("HTTP/1.1", 1)), true);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Header("Content-Length"), std::to_string(std::string("HEAD /h ").size()));
  auto rest = splitAnswers(out.substr(out.find("HTTP/1.1", 1)));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].body, "GET /g ");
}

TEST(ConnectionTest, OneByteFeedsGiveTheSameAnswers) {
  const std::string stream =
      "\r\n" + post("/one", "{\"a\":1}") +
      "POST /two HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
      "POST /three HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok" +
      "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n" + "GET /last HTTP/1.0\r\n\r\n";
  Echo whole;
  std::string expected = whole.Exchange(stream);
  Echo bytewise;
  std::string got;
  for (char c : stream) got += bytewise.Exchange(std::string_view(&c, 1));
  // Only the 100 Continue may come earlier; the answers match byte for byte
  // (within one second, for the Date).
  auto strip = [](const std::string& s) {
    return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "");
  };
  EXPECT_EQ(strip(got), strip(expected));
  EXPECT_EQ(splitAnswers(strip(expected)).size(), 6u);  // 100 Continue included
  EXPECT_TRUE(bytewise.conn.Closing());
}

TEST(ConnectionTest, MidRequestTracksAPartialRequest) {
  Echo echo;
  EXPECT_FALSE(echo.conn.MidRequest());
  echo.conn.Feed("GET / HT");
  EXPECT_TRUE(echo.conn.MidRequest());
  echo.conn.Feed("TP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(echo.conn.MidRequest());
  EXPECT_EQ(echo.conn.CompletedRequests(), 1u);
  // Blank lines between requests (a body followed by an extra CRLF) are
  // dropped and leave the connection idle, so a stop closes it at once and
  // the idle limit, not the request limit, applies.
  echo.conn.Feed("\r\n\n\r\n");
  EXPECT_FALSE(echo.conn.MidRequest());
  echo.conn.Feed("\r");
  EXPECT_TRUE(echo.conn.MidRequest());
  echo.conn.Feed("\n");
  EXPECT_FALSE(echo.conn.MidRequest());
}

TEST(ConnectionTest, FinishAnswersOnlyTheRequestInProgress) {
  // Between requests: closing at once, and what arrives later is dropped.
  Echo idle;
  ASSERT_EQ(splitAnswers(idle.Exchange(get("/a"))).size(), 1u);
  idle.conn.Finish();
  EXPECT_TRUE(idle.conn.Closing());
  idle.conn.Feed(get("/b"));
  EXPECT_EQ(idle.Drain(), "");
  EXPECT_EQ(idle.seen.size(), 1u);

  // Part of a request in: it is answered, with a close, and nothing after it.
  Echo busy;
  busy.conn.Feed("GET /a HTTP/1.1\r\nHo");
  busy.conn.Finish();
  EXPECT_FALSE(busy.conn.Closing());
  busy.conn.Feed("st: h\r\n\r\n" + get("/b"));
  auto answers = splitAnswers(busy.Drain());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "GET /a ");
  EXPECT_EQ(answers[0].Header("Connection"), "close");
  EXPECT_TRUE(busy.conn.Closing());
  EXPECT_EQ(busy.seen.size(), 1u);

  // Only the CR of a blank line in: once its LF comes, no request was in
  // progress after all, and the connection closes without another answer.
  Echo blank;
  blank.conn.Feed("\r");
  blank.conn.Finish();
  EXPECT_FALSE(blank.conn.Closing());
  blank.conn.Feed("\n");
  EXPECT_TRUE(blank.conn.Closing());
  blank.conn.Feed(get("/late"));
  EXPECT_EQ(blank.Drain(), "");
  EXPECT_TRUE(blank.seen.empty());
}

TEST(ConnectionTest, HandlerFailureIsAnInternalError) {
  std::string log;
  base::SetLogSink([&log](std::string_view entry) { log += entry; });
  Connection conn([](const Request&) -> Response { throw std::runtime_error("boom"); });
  conn.Feed(get("/"));
  auto answers = splitAnswers(std::string(conn.Output()));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(conn.Closing());
  EXPECT_EQ(conn.CompletedRequests(), 1u);  // one request, one answer
  // The answer to HEAD has the same headers and no body.
  Connection head([](const Request&) -> Response { throw std::runtime_error("boom"); });
  head.Feed("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string headAnswer(head.Output());
  EXPECT_TRUE(headAnswer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << headAnswer;
  EXPECT_NE(headAnswer.find("\r\nContent-Length: 25\r\n"), std::string::npos) << headAnswer;
  EXPECT_TRUE(headAnswer.ends_with("\r\nConnection: close\r\n\r\n")) << headAnswer;
  base::SetLogSink({});
  EXPECT_NE(log.find(" API handler failed: boom\n"), std::string::npos) << log;
}

// The largest answer a handler can give (every fixed header, a Location, an
// HTTP/1.0 keep-alive) fits the connection's piece array, whose bound is
// asserted in the sanitizer builds, and is written whole.
TEST(ConnectionTest, LargestAnswerIsWrittenWhole) {
  static constexpr const char* names[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8"};
  static_assert(std::size(names) == Response::maxFields);
  Connection conn([](const Request&) {
    Response response{http::status::moved_permanently};
    for (const char* name : names) response.Add(name, "v");
    response.location = "/there";
    response.body = "moved";
    return response;
  });
  conn.Feed("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto answers = splitAnswers(std::string(conn.Output()));
  ASSERT_EQ(answers.size(), 1u);
  for (const char* name : names) EXPECT_EQ(answers[0].Header(name), "v") << name;
  EXPECT_EQ(answers[0].Header("Location"), "/there");
  EXPECT_EQ(answers[0].Header("Connection"), "keep-alive");
  EXPECT_EQ(answers[0].body, "moved");
}

// A connection may close without lingering only when its client asked to
// and has sent nothing after that request.
TEST(ConnectionTest, ClosesAsAskedOnlyWhenNothingFollows) {
  struct Case {
    std::string what;
    std::string bytes;
    bool closing;
    bool asAsked;
  };
  const Case cases[] = {
      {"keep-alive", get("/a"), false, false},
      {"Connection: close", get("/a", "Connection: close\r\n"), true, true},
      {"HTTP/1.0 without keep-alive", "GET /a HTTP/1.0\r\n\r\n", true, true},
      {"HTTP/1.0 keep-alive, close", "GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       true, true},
      {"close with a pipelined request after it", get("/a", "Connection: close\r\n") + get("/b"),
       true, false},
      {"refused by the server", "BAD\r\n\r\n", true, false},
  };
  for (const Case& c : cases) {
    Echo echo;
    echo.Exchange(c.bytes);
    EXPECT_EQ(echo.conn.Closing(), c.closing) << c.what;
    EXPECT_EQ(echo.conn.ClosingAsAsked(), c.asAsked) << c.what;
  }
  // Bytes that arrive after the answer of a close request end the promise.
  Echo late;
  late.Exchange(get("/a", "Connection: close\r\n"));
  ASSERT_TRUE(late.conn.ClosingAsAsked());
  late.conn.Feed("GET /b HTTP/1.1\r\n");
  EXPECT_FALSE(late.conn.ClosingAsAsked());
}

}  // namespace
}  // namespace api::wire
