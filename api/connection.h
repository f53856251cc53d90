// api::Connection: the server side of HTTP/1.1 on one connection, without a
// socket: received bytes go in, answer bytes come out.
//
// Not thread-safe: one Connection belongs to one session, which calls it from
// its loop's thread only. The handler may run on any thread.
#ifndef NODE_API_CONNECTION_H_
#define NODE_API_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>

#include "api/message.h"
#include "api/request_parser.h"
#include "api/server_load.h"

namespace api {

// A request header block (request line included) larger than this is
// answered with 431: real clients send a few hundred bytes.
inline constexpr size_t maxHeaderBytes = 64 * 1024;
// A request body larger than this is answered with 413: the API's bodies are
// small JSON objects.
inline constexpr size_t maxBodyBytes = 1024 * 1024;
// Bytes asked for by the first read of a request, enough for a whole
// request of a program client; a browser's, with all its headers, takes a
// second read. An idle keep-alive connection holds just this much, ready
// for its next request.
inline constexpr size_t firstReadBytes = 256;
// Bytes asked for by each further read of a request that did not fit, and
// kept as input buffer until the request is complete.
inline constexpr size_t readChunkBytes = 16 * 1024;
// The received bytes held unparsed at most: a full header block plus one
// read. Chunk lines and trailers that would need more are refused, so a
// client cannot make the buffer grow without end.
inline constexpr size_t maxInputBytes = maxHeaderBytes + readChunkBytes;
// No further pipelined request is answered while this much output waits, so
// a client that sends without reading cannot make the output grow.
inline constexpr size_t outputHighWater = 64 * 1024;
// After each answer the request's texts (method, target, body) keep up to
// this much storage each for the next request, which then needs no
// allocation if it is as small as the API's usual requests; storage grown
// past it is given back.
inline constexpr size_t keptRequestTextBytes = 1024;
// What a request may hold (input buffer and texts) without drawing on the
// server's request budget: two reads and the kept texts, about 20 KiB. The
// API's usual requests, a browser's with all its headers too, therefore cost
// the budget nothing, not even an atomic operation, and are never refused
// for it. A request whose body grows past keptRequestTextBytes counts
// whole, so many large bodies cannot hide their input buffers.
inline constexpr size_t unbudgetedRequestBytes =
    firstReadBytes + readChunkBytes + 4 * keptRequestTextBytes;

// Answer bytes a connection holds without drawing on the server's answer
// budget: the output high-water mark, and as much again for the answer that
// crosses it. Pipelined small answers and every usual answer stay within
// it and cost the budget nothing, not even an atomic operation.
inline constexpr size_t unbudgetedAnswerBytes = 2 * outputHighWater;

class Connection {
 public:
  // Answers one complete request.
  using Handler = std::function<Response(const Request&)>;

  // With a `load`, which must outlive the connection, the request bytes it
  // buffers are reserved from the load's budget, and a request that would go
  // over it is refused with 503; its waiting answers beyond
  // unbudgetedAnswerBytes are reserved from the load's answer budget, and a
  // read whose answer would go over that is answered 503 instead. Without a
  // load neither is limited in total.
  explicit Connection(Handler onRequest, ServerLoad* load = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Room for the next received bytes; empty when the input is full. Once the
  // connection is closing, bytes committed here are discarded.
  std::span<char> InputSpace();
  // The first `n` bytes of InputSpace() hold received data: parses them and
  // queues the answers of the requests they complete.
  void Commit(size_t n);
  // Copies as much of `bytes` as the input takes in, then commits it;
  // returns how many bytes were taken.
  size_t Feed(std::string_view bytes);

  // Answer bytes not yet sent, in request order.
  std::string_view Output() const { return std::string_view(output).substr(outputSent); }
  // The first `n` bytes of Output() were sent; goes on with requests held
  // back while the output was full.
  void Consume(size_t n);

  // True when the connection should read more: not closing, and the output
  // is below its high-water mark.
  bool WantsRead() const;
  // True once no further request will be answered: close the connection as
  // soon as Output() is sent.
  bool Closing() const { return closing; }
  // True when the connection closes because its client asked to (its last
  // request said so) and no byte arrived after that request: the client
  // will send nothing more, so closing without lingering loses no answer.
  bool ClosingAsAsked() const { return closing && closingAsAsked; }
  // Answers no request after the current one: a request in progress is
  // still answered, with "Connection: close"; with none in progress the
  // connection is closing at once. For a server that stops.
  void Finish();
  // True while part of a request has arrived but not all of it.
  bool MidRequest() const;
  // Requests completed so far (answered or refused); tells one request's
  // time limit from the next one's.
  uint64_t CompletedRequests() const { return completed; }
  // Bytes held for the request being received: input buffer and request
  // texts, by capacity.
  size_t RequestBytesHeld() const;
  // The part of them reserved from the load's budget.
  size_t RequestBytesReserved() const { return reserved; }
  // The answer bytes reserved from the load's answer budget.
  size_t AnswerBytesReserved() const { return answerReserved; }

 private:
  void process();
  // process(), then the storage and the reservation brought down to what
  // the connection still needs; a reservation that cannot grow is refused.
  void processAndSettle();
  bool skipBlankLines();
  bool checkHeader();
  void answer();
  void refuse(boost::beast::http::status status, std::string_view text = {});
  void sendRefusal(boost::beast::http::status status, std::string_view text);
  void releaseRequestTexts();
  bool settleBudget();
  bool settleAnswerBudget(bool evenOver);
  void appendResponse(const Response& response, bool headOnly, bool keepAlive,
                      unsigned requestVersion);
  void startMessage();

  Handler handler;
  ServerLoad* load;
  size_t reserved = 0;        // bytes of the load's budget this connection holds
  size_t answerReserved = 0;  // bytes of the load's answer budget it holds
  // The request being read; its storage is reused by the next one.
  Request request;
  RequestHead head;
  std::optional<RequestParser> parser;
  boost::beast::flat_buffer input{maxInputBytes};
  std::string output;
  size_t outputSent = 0;
  bool closing = false;
  bool closingAsAsked = false;  // see ClosingAsAsked
  bool headerChecked = false;
  size_t headerBytes = 0;  // of the current request, request line included
  bool requestStarted = false;
  bool finishing = false;  // the current request is the last one answered
  uint64_t completed = 0;
};

}  // namespace api

#endif  // NODE_API_CONNECTION_H_
