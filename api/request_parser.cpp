#include "api/request_parser.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace api {
namespace {

namespace http = boost::beast::http;

// Room reserved for a body ahead of its bytes. A declared length is only a
// promise, so at most this much is taken before the bytes arrive; a larger
// body grows the string as it comes.
constexpr size_t bodyReserveBytes = 16 * 1024;

}  // namespace

RequestParser::RequestParser(Request& into, RequestHead& fields) : request(into), head(fields) {
  request.method.clear();
  request.target.clear();
  request.version = 11;
  request.body.clear();
  head = RequestHead{};
}

void RequestParser::on_request_impl(http::verb, string_view methodText, string_view target,
                                    int version, error_code&) {
  request.method.assign(methodText.data(), methodText.size());
  request.target.assign(target.data(), target.size());
  request.version = static_cast<unsigned>(version);
}

// A request parser never sees a status line.
void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;
}

void RequestParser::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  switch (name) {
    case http::field::host:
      ++head.hosts;
      break;
    case http::field::transfer_encoding:
      ++head.transferEncodings;
      head.chunkedOnly = head.transferEncodings == 1 && boost::beast::iequals(value, "chunked");
      break;
    case http::field::expect:
      if (++head.expects == 1) head.expectContinue = boost::beast::iequals(value, "100-continue");
      break;
    // Both count, as they do for the parser's own keep-alive reading.
    case http::field::connection:
    case http::field::proxy_connection:
      for (string_view token : http::opt_token_list(value)) {
        if (boost::beast::iequals(token, "close")) head.connectionClose = true;
      }
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>& contentLength, error_code&) {
  if (contentLength) {
    request.body.reserve(static_cast<size_t>(std::min<uint64_t>(*contentLength, bodyReserveBytes)));
  }
}

size_t RequestParser::on_body_impl(string_view body, error_code&) {
  request.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(uint64_t, string_view, error_code&) {}

size_t RequestParser::on_chunk_body_impl(uint64_t, string_view body, error_code&) {
  request.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace api
