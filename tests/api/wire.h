// Test helpers for driving an api::Connection: an echoing stub handler,
// request builders, and a splitter that reads written answers back.
//
// Single-threaded, like the connection itself.
#ifndef NODE_TESTS_API_WIRE_H_
#define NODE_TESTS_API_WIRE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core/string.hpp>

#include "api/connection.h"
#include "api/metrics.h"

namespace api::wire {

namespace http = boost::beast::http;

// One answer as written on the wire.
struct Answer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
  }
};

// Splits written output into answers, reading bodies by Content-Length.
// `headOnly` answers carry Content-Length but no body.
inline std::vector<Answer> splitAnswers(std::string_view out, bool headOnly = false) {
  std::vector<Answer> answers;
  while (!out.empty()) {
    size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "unterminated header block: " << out;
      break;
    }
    Answer a;
    std::string_view head = out.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    a.statusLine = std::string(head.substr(0, lineEnd));
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      size_t colon = line.find(": ");
      a.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(line.substr(colon + 2)));
    }
    out.remove_prefix(end + 4);
    size_t length = 0;
    if (auto cl = a.Header("Content-Length"); cl && !headOnly) length = std::stoul(*cl);
    a.body = std::string(out.substr(0, length));
    out.remove_prefix(std::min(length, out.size()));
    answers.push_back(std::move(a));
  }
  return answers;
}

// A connection whose handler echoes "method target body" and records each
// request it sees.
struct Echo {
  std::vector<Request> seen;
  Connection conn{[this](const Request& request) {
    seen.push_back(request);
    Response response{http::status::ok};
    response.Add("Content-Type", "text/plain; charset=utf-8");
    response.body = request.method + " " + request.target + " " + request.body;
    return response;
  }};

  // Feeds `bytes` and returns everything written, sent at once.
  std::string Exchange(std::string_view bytes) {
    EXPECT_EQ(conn.Feed(bytes), bytes.size());
    return Drain();
  }
  std::string Drain() {
    std::string out(conn.Output());
    conn.Consume(out.size());
    return out;
  }
};

inline std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" + std::string(extra) + "\r\n";
}

inline std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}
// The refusal counters of the server's metrics, in Refusal order.
inline std::array<uint64_t, refusalKinds> refusalCounts() {
  std::array<uint64_t, refusalKinds> counts{};
  for (size_t i = 0; i < refusalKinds; ++i) counts[i] = ServerMetrics().Refused(Refusal(i));
  return counts;
}

// The server's own refusals: a short text, and the connection closes. A
// refusal at a limit (431, 413, 400) is counted once, under its reason.
inline void expectRefused(Echo& echo, std::string_view bytes, std::string_view statusText) {
  std::array<uint64_t, refusalKinds> expected = refusalCounts();
  if (statusText.starts_with("431")) ++expected[size_t(Refusal::headerTooLarge)];
  if (statusText.starts_with("413")) ++expected[size_t(Refusal::bodyTooLarge)];
  if (statusText.starts_with("400")) ++expected[size_t(Refusal::malformed)];
  echo.conn.Feed(bytes);
  EXPECT_EQ(refusalCounts(), expected);
  auto answers = splitAnswers(echo.Drain());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 " + std::string(statusText));
  EXPECT_EQ(answers[0].body, statusText);
  EXPECT_EQ(answers[0].Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answers[0].Header("Access-Control-Allow-Origin"), "*");  // a page may read it
  EXPECT_EQ(answers[0].Header("Connection"), "close");
  EXPECT_TRUE(echo.conn.Closing());
  EXPECT_FALSE(echo.conn.WantsRead());
  EXPECT_TRUE(echo.seen.empty());
}

}  // namespace api::wire

#endif  // NODE_TESTS_API_WIRE_H_
