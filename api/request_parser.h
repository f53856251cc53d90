// api::RequestParser: Beast's HTTP/1.1 request parser, reading straight
// into an api::Request and keeping of the header only what the connection
// checks before it reads a body.
//
// One parser reads one message, as Beast's parsers do; the Request and
// RequestHead it fills belong to the caller and keep their storage from one
// message to the next. Not thread-safe: it belongs to one connection.
#ifndef NODE_API_REQUEST_PARSER_H_
#define NODE_API_REQUEST_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "api/message.h"

namespace api {

// What the connection needs to know of a request's header fields.
struct RequestHead {
  size_t hosts = 0;              // Host fields
  size_t transferEncodings = 0;  // Transfer-Encoding fields
  bool chunkedOnly = false;      // the only Transfer-Encoding is exactly "chunked"
  size_t expects = 0;            // Expect fields
  bool expectContinue = false;   // the first Expect is "100-continue"
  // A Connection (or Proxy-Connection) field lists "close". The parser's
  // keep_alive() lets an HTTP/1.0 keep-alive outweigh it, where close always
  // ends the connection.
  bool connectionClose = false;
};

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Clears `request` and `head`, keeping their storage, and fills them as
  // the message arrives. Both must outlive the parser.
  RequestParser(Request& request, RequestHead& head);

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>& contentLength, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  Request& request;
  RequestHead& head;
};

}  // namespace api

#endif  // NODE_API_REQUEST_PARSER_H_
