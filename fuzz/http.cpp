// Fuzz target: the HTTP/1.1 connection, without a socket. The first two bytes
// set the sizes of the chunks the rest arrives in (alternating, 1 to 256
// bytes); answer bytes are taken only when the connection stops reading, as
// from a slow client. The handler answers 200 with a 1 KiB body, so pipelined
// requests can fill the output.
//
// Properties: the connection never crashes or stalls; its pending output
// stays under the high-water mark plus one answer; what it sends is a
// sequence of well-formed HTTP/1.1 responses with a Content-Length each, one
// final response per completed request, and the last of them says
// "Connection: close" exactly when the connection is closing; between
// requests it holds no more storage than an idle connection.
#include <algorithm>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/connection.h"
#include "fuzz/check.h"

namespace {

namespace http = boost::beast::http;

constexpr size_t answerBodyBytes = 1024;
// Room for one answer beyond the high-water mark: the body and its headers.
constexpr size_t maxAnswerBytes = answerBodyBytes + 1024;

api::Response answer(const api::Request& request) {
  api::Response response{http::status::ok};
  // Marks answers to HEAD, which carry a Content-Length but no body.
  response.Add("X-Method", request.method == "HEAD" ? "HEAD" : "other");
  response.body.assign(answerBodyBytes, 'x');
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
  if (size < 2) return 0;
  const size_t chunks[2] = {size_t{data[0]} + 1, size_t{data[1]} + 1};
  std::string_view rest = fuzz::AsText(data + 2, size - 2);

  api::Connection connection(answer);
  std::string sent;
  // Sends all pending output; sending lets held-back requests be answered,
  // which queues more, so this goes on until nothing is left.
  auto drain = [&] {
    size_t total = 0;
    while (!connection.Output().empty()) {
      FUZZ_CHECK(connection.Output().size() <= api::outputHighWater + maxAnswerBytes);
      const size_t n = connection.Output().size();
      sent.append(connection.Output());
      connection.Consume(n);
      total += n;
    }
    return total;
  };
  for (size_t i = 0; !rest.empty(); ++i) {
    const size_t chunk = std::min(rest.size(), chunks[i % 2]);
    const size_t taken = connection.Feed(rest.substr(0, chunk));
    rest.remove_prefix(taken);
    FUZZ_CHECK(connection.Output().size() <= api::outputHighWater + maxAnswerBytes);
    // Held back: the answers must be sent first, and there must be some.
    if (taken < chunk) FUZZ_CHECK(drain() > 0 || taken > 0);
  }
  drain();
  // Between requests, whatever answered the last of them, the connection
  // keeps only what an idle keep-alive connection does.
  if (!connection.MidRequest() && !connection.Closing()) {
    FUZZ_CHECK(connection.RequestBytesHeld() <=
               api::firstReadBytes + 3 * api::keptRequestTextBytes);
  }

  bool lastCloses = false;
  const size_t finals = checkResponses(sent, lastCloses);
  FUZZ_CHECK(finals == connection.CompletedRequests());
  FUZZ_CHECK(lastCloses == connection.Closing());
  return 0;
}
