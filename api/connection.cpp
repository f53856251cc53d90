#include "api/connection.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "api/metrics.h"
#include "base/log.h"
#include "base/second_text.h"

namespace api {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// Now as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"). Written by hand:
// strftime's names follow the locale.
std::string_view httpDate() {
  return base::CachedSecondText<40>([](time_t now, char* out, size_t capacity) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    return fmt::format_to_n(out, capacity, "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                            days[utc.tm_wday % 7], utc.tm_mday, months[utc.tm_mon % 12],
                            utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec)
        .size;
  });
}

// `value` in decimal, written into `digits` (room for any 64-bit value).
std::string_view numberText(char (&digits)[24], uint64_t value) {
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  return {digits, static_cast<size_t>(end - digits)};
}

// A text to copy into the output. Trivial on purpose: an array of them is
// left uninitialized until filled, where one of string_views would be
// zeroed first, on every answer.
struct Piece {
  const char* data;
  size_t size;
};

// Appends the pieces to `out`, growing it once.
void appendAll(std::string& out, std::span<const Piece> pieces) {
  size_t total = 0;
  for (const Piece& piece : pieces) total += piece.size;
  size_t at = out.size();
  out.resize(at + total);
  char* cursor = out.data() + at;
  for (const Piece& piece : pieces) {
    if (piece.size == 0) continue;
    std::memcpy(cursor, piece.data, piece.size);
    cursor += piece.size;
  }
}

// The server's own answer to a parse failure.
http::status statusFor(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  return http::status::bad_request;
}

// Framing headers are the server's: whatever the handler set for them is
// replaced by what was actually written.
bool isFramingField(std::string_view name) {
  using boost::beast::iequals;
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Date") || iequals(name, "Connection");
}

// `bytes` rounded up to the chunks a budget is reserved in.
size_t wholeChunks(size_t bytes) {
  return (bytes + budgetChunkBytes - 1) / budgetChunkBytes * budgetChunkBytes;
}

// The budget a connection holding `held` request bytes needs reserved, in
// whole chunks: what passes the unbudgeted part while the request is small,
// all of it once its body has grown past what is kept.
size_t budgetFor(size_t held, bool largeBody) {
  if (!largeBody && held <= unbudgetedRequestBytes) return 0;
  return wholeChunks(held);
}

// Gives back the storage of `text` once it has grown past what is kept.
void releaseIfGrown(std::string& text) {
  if (text.capacity() > keptRequestTextBytes) std::string().swap(text);
}

}  // namespace

Connection::Connection(Handler onRequest, ServerLoad* serverLoad)
    : handler(std::move(onRequest)), load(serverLoad) {
  startMessage();
}

Connection::~Connection() {
  if (load != nullptr) {
    load->ReleaseRequestBytes(reserved);
    load->ReleaseAnswerBytes(answerReserved);
  }
}

size_t Connection::RequestBytesHeld() const {
  return input.capacity() + request.method.capacity() + request.target.capacity() +
         request.body.capacity();
}

// Brings the reservation in line with what the request holds now: more when
// it grew, less when it gave storage back. False when the growth does not fit
// in the budget; nothing more is reserved then.
bool Connection::settleBudget() {
  if (load == nullptr) return true;
  const size_t needed =
      budgetFor(RequestBytesHeld(), request.body.capacity() > keptRequestTextBytes);
  if (needed == reserved) return true;
  if (needed < reserved) {
    load->ReleaseRequestBytes(reserved - needed);
  } else if (!load->ReserveRequestBytes(needed - reserved)) {
    return false;
  }
  reserved = needed;
  return true;
}

// The same for the answers waiting, by the output's storage: all of it, in
// whole chunks, once it passes the unbudgeted part. False when the growth
// does not fit in the answer budget, unless `evenOver`; nothing more is
// reserved then.
bool Connection::settleAnswerBudget(bool evenOver) {
  if (load == nullptr) return true;
  const size_t held = output.capacity();
  const size_t needed = held <= unbudgetedAnswerBytes ? 0 : wholeChunks(held);
  if (needed == answerReserved) return true;
  if (needed < answerReserved) {
    load->ReleaseAnswerBytes(answerReserved - needed);
  } else if (!load->ReserveAnswerBytes(needed - answerReserved, evenOver)) {
    return false;
  }
  answerReserved = needed;
  return true;
}

std::span<char> Connection::InputSpace() {
  if (input.size() >= maxInputBytes) return {};
  // A request under way, a large body for instance, is read in whole chunks.
  const size_t ask = MidRequest() ? readChunkBytes : firstReadBytes;
  auto space = input.prepare(std::min(ask, maxInputBytes - input.size()));
  return {static_cast<char*>(space.data()), space.size()};
}

void Connection::Commit(size_t n) {
  input.commit(n);
  if (closing) {
    if (n > 0) closingAsAsked = false;
    input.consume(input.size());
    return;
  }
  processAndSettle();
}

size_t Connection::Feed(std::string_view bytes) {
  size_t taken = 0;
  while (taken < bytes.size() && (WantsRead() || closing)) {
    std::span<char> space = InputSpace();
    if (space.empty()) break;
    size_t n = std::min(space.size(), bytes.size() - taken);
    std::memcpy(space.data(), bytes.data() + taken, n);
    Commit(n);
    taken += n;
  }
  return taken;
}

void Connection::Consume(size_t n) {
  outputSent = std::min(output.size(), outputSent + n);
  if (outputSent == output.size()) {
    // Sent in full: the memory goes too, as a keep-alive connection may now
    // stay idle for long; the next answer takes exactly what it needs.
    std::string().swap(output);
    outputSent = 0;
    settleAnswerBudget(true);  // only gives back
  } else if (outputSent >= outputHighWater && outputSent >= output.size() - outputSent) {
    // Sent in part, and more answers may follow behind it: the part sent
    // goes, or the storage would keep all that was sent since the output
    // last ran empty. Moved only once it is as large as what is left, each
    // byte is moved a bounded number of times, however large the answer.
    output.erase(0, outputSent);
    outputSent = 0;
  }
  if (closing) return;
  // Requests held back behind the answers just sent may be answered now.
  processAndSettle();
}

void Connection::processAndSettle() {
  process();
  // Between requests the connection keeps only a first read's worth of
  // input buffer, so an idle keep-alive connection costs little, however
  // its last request came to be answered.
  if (!MidRequest() && input.capacity() > firstReadBytes) input.shrink_to_fit();
  if (closing) {
    // Only gives back: a closing connection holds no request any more, and
    // what it held need not wait for the close to be free for others.
    settleBudget();
  } else if (!settleBudget()) {
    refuse(http::status::service_unavailable, "server busy");
  }
}

bool Connection::WantsRead() const {
  return !closing && Output().size() < outputHighWater && input.size() < maxInputBytes;
}

bool Connection::MidRequest() const { return !closing && (requestStarted || input.size() > 0); }

void Connection::Finish() {
  if (closing) return;
  if (MidRequest()) {
    finishing = true;
    return;
  }
  closing = true;
  input.consume(input.size());
}

void Connection::startMessage() {
  parser.emplace(request, head);
  parser->header_limit(static_cast<uint32_t>(maxHeaderBytes));
  parser->body_limit(maxBodyBytes);
  // The header is taken alone first, so it can be checked (and 100 Continue
  // sent) before any of the body is read.
  parser->eager(false);
  headerChecked = false;
  headerBytes = 0;
  requestStarted = false;
}

// Drops empty lines ahead of a request line, as robust servers do. False
// while the input holds nothing of the next request yet.
bool Connection::skipBlankLines() {
  for (;;) {
    auto data = input.data();
    const char* p = static_cast<const char*>(data.data());
    size_t n = data.size();
    if (n == 0) return false;
    // A whole blank line is dropped and starts no request: the connection
    // stays idle (some clients end a body with an extra CRLF). A lone CR is
    // held, as the connection's input, until the byte after it comes.
    if (p[0] == '\n') {
      input.consume(1);
    } else if (p[0] == '\r' && n >= 2 && p[1] == '\n') {
      input.consume(2);
    } else if (p[0] == '\r' && n == 1) {
      return false;
    } else {
      return true;
    }
  }
}

void Connection::process() {
  while (!closing && Output().size() < outputHighWater) {
    if (!parser->got_some() && !skipBlankLines()) {
      // Finish() found part of a blank line, a lone CR, and took it for a
      // request in progress; with the line dropped, none is left to answer.
      if (finishing && input.size() == 0) closing = true;
      return;
    }
    if (input.size() == 0) return;
    requestStarted = true;
    boost::beast::error_code ec;
    bool inHeader = !parser->is_header_done();
    size_t used = parser->put(input.data(), ec);
    input.consume(used);
    if (inHeader) headerBytes += used;
    if (ec == http::error::need_more) {
      // The parser's own header limit restarts after the request line, so
      // the whole block is counted here. Chunk lines and trailers are only
      // bounded by the input buffer.
      if (inHeader && headerBytes + input.size() > maxHeaderBytes) {
        refuse(http::status::request_header_fields_too_large);
      } else if (input.size() >= maxInputBytes) {
        refuse(http::status::bad_request);
      }
      return;
    }
    if (ec) {
      // The parser also stops at a folded header line longer than it joins,
      // with its header-limit error: in a block under the limit, that is a
      // malformed request, not one too large.
      const bool underLimit = inHeader && headerBytes + input.size() <= maxHeaderBytes;
      refuse(ec == http::error::header_limit && underLimit ? http::status::bad_request
                                                           : statusFor(ec));
      return;
    }
    if (parser->is_header_done() && !headerChecked) {
      headerChecked = true;
      if (headerBytes > maxHeaderBytes) {
        refuse(http::status::request_header_fields_too_large);
        return;
      }
      if (!checkHeader()) return;
      parser->eager(true);
    }
    if (parser->is_done()) answer();
  }
}

// Refuses what the parser lets through but HTTP/1.1 forbids or this server
// cannot read, and sends 100 Continue when the client waits for it. False
// once the request has been refused.
bool Connection::checkHeader() {
  if (request.target == "*" && request.method != "OPTIONS") {
    refuse(http::status::bad_request);
    return false;
  }
  // Exactly one Host in HTTP/1.1, at most one in HTTP/1.0.
  if (head.hosts > 1 || (head.hosts == 0 && request.version >= 11)) {
    refuse(http::status::bad_request);
    return false;
  }
  // Without chunked as the final coding the body's end cannot be found, so
  // its bytes would be read as the next request.
  if (head.transferEncodings > 0) {
    if (!parser->chunked()) {
      refuse(http::status::bad_request);
      return false;
    }
    if (!head.chunkedOnly) {
      refuse(http::status::not_implemented);
      return false;
    }
  }
  if (!parser->is_done() && request.version >= 11 && head.expectContinue) {
    output.append(continueLine);
  }
  return true;
}

void Connection::answer() {
  ++completed;
  // HTTP/1.0 has no transfer codings: a proxy before the node may have
  // framed such a body by its length instead, and then the bytes after it
  // on the connection mean one thing to it and another to the node, so
  // none of them is read as a request.
  const bool clientKeepsAlive = parser->keep_alive() && !head.connectionClose &&
                                !(request.version < 11 && head.transferEncodings > 0);
  const bool keepAlive = clientKeepsAlive && !finishing;
  if (!keepAlive) {
    closing = true;
    closingAsAsked = !clientKeepsAlive && input.size() == 0;
  }
  if (request.target == "*") {
    // OPTIONS * asks about the server itself, not about a resource.
    appendResponse(Response{http::status::ok}, false, keepAlive, request.version);
  } else {
    Response response;
    try {
      response = handler(request);
    } catch (const std::exception& e) {
      base::Logf("API handler failed: {}", std::string_view(e.what()));
      sendRefusal(http::status::internal_server_error, {});  // already counted above
      return;
    }
    // HEAD is answered with the headers a GET would get and no body.
    const size_t before = output.size();
    appendResponse(response, request.method == "HEAD", keepAlive, request.version);
    if (!settleAnswerBudget(!response.changedNothing)) {
      // A read's answer that does not fit in the budget is dropped and
      // refused as a request that does not fit is: it changed nothing, so
      // the client loses no more than the answer it may ask for again.
      output.resize(before);
      output.shrink_to_fit();
      sendRefusal(http::status::service_unavailable, "server busy");
      return;
    }
  }
  releaseRequestTexts();
  if (closing) {
    input.consume(input.size());
  } else {
    startMessage();
  }
}

// After an answer or a refusal: what the request grew is given back.
void Connection::releaseRequestTexts() {
  releaseIfGrown(request.method);
  releaseIfGrown(request.target);
  releaseIfGrown(request.body);
}

// Answers `status` with `text`, by default the status code and reason
// ("413 Payload Too Large"), and closes.
void Connection::refuse(http::status status, std::string_view text) {
  ++completed;
  sendRefusal(status, text);
}

// refuse() for a request already counted as completed.
void Connection::sendRefusal(http::status status, std::string_view text) {
  closingAsAsked = false;  // the client may still be sending: linger
  if (status == http::status::request_header_fields_too_large) {
    ServerMetrics().CountRefusal(Refusal::headerTooLarge);
  } else if (status == http::status::payload_too_large) {
    ServerMetrics().CountRefusal(Refusal::bodyTooLarge);
  } else if (status == http::status::bad_request) {
    ServerMetrics().CountRefusal(Refusal::malformed);
  } else if (status == http::status::service_unavailable) {
    ServerMetrics().CountRefusal(Refusal::serverBusy);
  }
  closing = true;
  Response response{status};
  response.Add("Content-Type", plainTextType);
  // Readable by a page of any origin, as the routes' own answers are: a
  // browser client then learns that the node is busy or refused its
  // request, where without it the browser reports only a failed fetch.
  response.Add("Access-Control-Allow-Origin", "*");
  if (text.empty()) {
    char code[24];
    response.body = numberText(code, static_cast<uint64_t>(status));
    response.body.push_back(' ');
    response.body.append(http::obsolete_reason(status));
  } else {
    response.body = text;
  }
  // A refused HEAD request (a handler that threw, a busy server) still gets
  // no body: its client would read one as the start of the next answer.
  appendResponse(response, request.method == "HEAD", false, 11);
  input.consume(input.size());
  input.shrink_to_fit();
  releaseRequestTexts();
  settleBudget();  // only gives back: the request's storage is gone
  // Answers waiting before the refusal (pipelined) are sent all the same.
  settleAnswerBudget(true);
}

void Connection::appendResponse(const Response& response, bool headOnly, bool keepAlive,
                                unsigned requestVersion) {
  // The answer is gathered as pieces and copied in with one growth of the
  // output: a few hundred bytes, written without a search or a reallocation.
  // Room for the status line (5 pieces), 4 pieces per fixed header, 3 for
  // Location, and the framing headers, blank line and body (at most 8).
  constexpr size_t maxPieces = 5 + 4 * Response::maxFields + 3 + 8;
  Piece pieces[maxPieces];
  size_t count = 0;
  auto add = [&](std::string_view text) {
    assert(count < maxPieces);
    pieces[count++] = {text.data(), text.size()};
  };

  char status[24];
  char length[24];
  add("HTTP/1.1 ");
  add(numberText(status, static_cast<uint64_t>(response.status)));
  add(" ");
  add(http::obsolete_reason(response.status));
  add("\r\n");
  for (const HeaderField& field : response.Fields()) {
    if (isFramingField(field.name)) continue;
    add(field.name);
    add(": ");
    add(field.value);
    add("\r\n");
  }
  if (!response.location.empty()) {
    add("Location: ");
    add(response.location);
    add("\r\n");
  }
  add("Date: ");
  add(httpDate());
  add("\r\nContent-Length: ");
  add(numberText(length, response.body.size()));
  add("\r\n");
  if (!keepAlive) {
    add("Connection: close\r\n");
  } else if (requestVersion < 11) {
    // An HTTP/1.0 client keeps the connection only when told so.
    add("Connection: keep-alive\r\n");
  }
  add("\r\n");
  if (!headOnly) add(response.body);
  appendAll(output, std::span<const Piece>(pieces, count));
}

}  // namespace api
