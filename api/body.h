// Request bodies: binds the first JSON value of a body onto named fields.
//
// A BodyField list says which keys a body may set and what kind of JSON value
// each takes; DecodeBody fills the fields it points to. Pure functions: safe
// from any thread as long as no two calls fill the same fields.
#ifndef NODE_API_BODY_H_
#define NODE_API_BODY_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace api {

// One field a body may set. A text field takes a JSON string; an amount takes
// a JSON number written with digits only, 0 to 2^64 - 1.
struct BodyField {
  std::string_view name;  // ASCII; keys match it ignoring case
  std::variant<std::string*, uint64_t*> target;
};

// Reads the first JSON value of `body` and ignores whatever follows it. The
// value must be an object, or null (which sets nothing). Keys match field
// names under simple case folding; a later duplicate wins; a null value
// leaves its field as it was; unknown keys are skipped whatever their value.
// Invalid UTF-8 in a string becomes one U+FFFD per bad byte, and a \u
// escape of a surrogate that is not half of a pair one U+FFFD. Fails on an
// empty body, another kind of value, a value of the wrong kind for its field
// and on any syntax error inside the first value; the fields may then be
// partly set.
[[nodiscard]] base::Error DecodeBody(std::string_view body, std::span<const BodyField> fields);

struct StakeBody {
  std::string address;
  std::string target;
  uint64_t amount = 0;
  std::string stakeType;
};

struct UnstakeBody {
  std::string address;
  uint64_t amount = 0;
};

// DecodeBody with the keys address, target, amount and stakeType.
[[nodiscard]] base::Result<StakeBody> DecodeStakeBody(std::string_view body);
// DecodeBody with the keys address and amount.
[[nodiscard]] base::Result<UnstakeBody> DecodeUnstakeBody(std::string_view body);

}  // namespace api

#endif  // NODE_API_BODY_H_
