// api::Request and api::Response: what the router reads of a request and
// what it answers, as plain values.
//
// They carry only what the API uses: no general header container, so a
// request costs no heap node per header and an answer's fixed headers cost
// no copy at all. Plain values: safe to use from one thread at a time.
#ifndef NODE_API_MESSAGE_H_
#define NODE_API_MESSAGE_H_

#include <array>
#include <cassert>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace api {

// A complete request as received.
struct Request {
  std::string method;  // as spelled: "post" is not "POST"
  std::string target;  // the request-target, undecoded
  unsigned version = 11;
  std::string body;
};

// The Content-Type of the API's plain-text answers.
inline constexpr std::string_view plainTextType = "text/plain; charset=utf-8";

// A header of an answer. Both texts have static storage duration (string
// literals): an answer only points at them.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// An answer: status, headers in the order added, body. The server adds the
// framing headers (Date, Content-Length, Connection) itself.
class Response {
 public:
  // More fixed headers than any answer of the API carries.
  static constexpr size_t maxFields = 8;

  Response() = default;
  explicit Response(boost::beast::http::status s) : status(s) {}

  // Adds a header whose name and value are texts with static storage.
  void Add(std::string_view name, std::string_view value) {
    assert(fieldCount < maxFields);
    if (fieldCount < maxFields) fields[fieldCount++] = {name, value};
  }
  std::span<const HeaderField> Fields() const { return {fields.data(), fieldCount}; }
  // The value of the first header called exactly `name`; empty if none.
  std::string_view Find(std::string_view name) const {
    if (name == "Location") return location;
    for (const HeaderField& f : Fields()) {
      if (f.name == name) return f.value;
    }
    return {};
  }

  boost::beast::http::status status = boost::beast::http::status::ok;
  // Sent as a Location header after the fixed ones, when not empty.
  std::string location;
  std::string body;
  // True when answering changed nothing (a read): the server may then send
  // 503 in its place when the answer does not fit in its answer budget.
  bool changedNothing = false;

 private:
  std::array<HeaderField, maxFields> fields{};
  size_t fieldCount = 0;
};

}  // namespace api

#endif  // NODE_API_MESSAGE_H_
