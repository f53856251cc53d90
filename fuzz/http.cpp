// Fuzz target: the HTTP/1.1 connection, without a socket. The first two bytes
// set the sizes of the chunks the rest arrives in (alternating, 1 to 256
// bytes); answer bytes are taken only when the connection stops reading, as
// from a slow client, in steps of 512 times the first size. The handler
// answers 200 with a 1 KiB body, so pipelined requests can fill the output;
// a target under /large gets 128 KiB, past what a connection holds outside
// the server's answer budget, one under /throw makes the handler throw, and
// one under /framing gets a Location and framing headers of the handler's
// own, which the connection must replace.
// GET and HEAD count as reads, whose answers the budget may drop. The
// connection draws on a server load of its own: with the first byte odd its
// budgets hold a large body and one large answer, with it even they hold
// nothing.
//
// Properties: the connection never crashes or stalls; its pending output
// stays under the high-water mark plus one answer; what it sends is a
// sequence of well-formed HTTP/1.1 responses with a Content-Length each, one
// final response per completed request, and the last of them says
// "Connection: close" exactly when the connection is closing; between
// requests it holds no more storage than an idle connection and none of the
// request budget; once all is sent it holds none of the answer budget, and
// once it is gone the load holds nothing.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/connection.h"
#include "api/server_load.h"
#include "base/log.h"
#include "fuzz/check.h"

namespace {

namespace http = boost::beast::http;

constexpr size_t answerBodyBytes = 1024;
constexpr size_t largeAnswerBodyBytes = 128 * 1024;
// Room for an answer's headers.
constexpr size_t answerHeaderBytes = 1024;

// The handler; `largest` is the largest body it has answered with.
api::Response answer(const api::Request& request, size_t& largest) {
  if (request.target.starts_with("/throw")) throw std::runtime_error("handler failed");
  api::Response response{http::status::ok};
  // Marks answers to HEAD, which carry a Content-Length but no body.
  response.Add("X-Method", request.method == "HEAD" ? "HEAD" : "other");
  response.body.assign(
      request.target.starts_with("/large") ? largeAnswerBodyBytes : answerBodyBytes, 'x');
  response.changedNothing = request.method == "GET" || request.method == "HEAD";
  if (request.target.starts_with("/framing")) {
    response.location = request.target;
    response.Add("Content-Length", "0");
    response.Add("connection", "close");
  }
  largest = std::max(largest, response.body.size());
  return response;
}

// Checks that `sent` is a sequence of complete responses; returns the number
// of final (not 1xx) ones and whether the last one closes the connection.
size_t checkResponses(std::string_view sent, bool& lastCloses) {
  size_t finals = 0;
  lastCloses = false;
  while (!sent.empty()) {
    FUZZ_CHECK(!lastCloses);  // nothing may follow "Connection: close"
    size_t headerEnd = sent.find("\r\n\r\n");
    FUZZ_CHECK(headerEnd != sent.npos);
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    const std::string_view head = sent.substr(0, headerEnd + 2);
    // The server's own refusals carry no X-Method. One of a HEAD request has
    // no body, and as a refusal closes the connection, nothing follows it.
    const bool refusal = head.find("\r\nX-Method: ") == head.npos;
    parser.skip(head.find("\r\nX-Method: HEAD\r\n") != head.npos ||
                (refusal && sent.size() == headerEnd + 4));
    boost::beast::error_code ec;
    size_t used = parser.put(boost::asio::const_buffer(sent.data(), sent.size()), ec);
    FUZZ_CHECK(!ec && parser.is_done());
    const auto& response = parser.get();
    FUZZ_CHECK(response.version() == 11);
    if (response.result_int() >= 200) {
      FUZZ_CHECK(parser.content_length().has_value() || parser.skip());
      ++finals;
      lastCloses = !response.keep_alive();
    }
    sent.remove_prefix(used);
  }
  return finals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A throwing handler is logged; the fuzzer needs no log.
  static const bool quiet = (base::SetLogSink([](std::string_view) {}), true);
  FUZZ_CHECK(quiet);
  if (size < 2) return 0;
  const size_t chunks[2] = {size_t{data[0]} + 1, size_t{data[1]} + 1};
  const size_t sendStep = chunks[0] * 512;
  const size_t budgetChunks = data[0] % 2 == 1 ? 1 : 0;
  std::string_view rest = fuzz::AsText(data + 2, size - 2);

  api::ServerLoad load(1, budgetChunks * 2 * api::budgetChunkBytes,
                       budgetChunks * 4 * api::budgetChunkBytes);
  size_t largest = answerBodyBytes;
  // Beyond the high-water mark, the output holds at most one answer.
  auto outputBound = [&] { return api::outputHighWater + largest + answerHeaderBytes; };
  std::string sent;
  {
    api::Connection connection([&](const api::Request& r) { return answer(r, largest); }, &load);
    // Sends all pending output; sending lets held-back requests be answered,
    // which queues more, so this goes on until nothing is left.
    auto drain = [&] {
      size_t total = 0;
      while (!connection.Output().empty()) {
        FUZZ_CHECK(connection.Output().size() <= outputBound());
        const size_t n = std::min(connection.Output().size(), sendStep);
        sent.append(connection.Output().substr(0, n));
        connection.Consume(n);
        total += n;
      }
      return total;
    };
    for (size_t i = 0; !rest.empty(); ++i) {
      const size_t chunk = std::min(rest.size(), chunks[i % 2]);
      const size_t taken = connection.Feed(rest.substr(0, chunk));
      rest.remove_prefix(taken);
      FUZZ_CHECK(connection.Output().size() <= outputBound());
      // Held back: the answers must be sent first, and there must be some.
      if (taken < chunk) FUZZ_CHECK(drain() > 0 || taken > 0);
    }
    drain();
    FUZZ_CHECK(connection.AnswerBytesReserved() == 0);
    // Between requests, whatever answered the last of them, the connection
    // keeps only what an idle keep-alive connection does.
    if (!connection.MidRequest() && !connection.Closing()) {
      FUZZ_CHECK(connection.RequestBytesHeld() <=
                 api::firstReadBytes + 3 * api::keptRequestTextBytes);
      FUZZ_CHECK(connection.RequestBytesReserved() == 0);
    }

    bool lastCloses = false;
    const size_t finals = checkResponses(sent, lastCloses);
    FUZZ_CHECK(finals == connection.CompletedRequests());
    FUZZ_CHECK(lastCloses == connection.Closing());
  }
  FUZZ_CHECK(load.RequestBytes() == 0 && load.AnswerBytes() == 0);
  return 0;
}
