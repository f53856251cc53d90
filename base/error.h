// base::Error and base::Result<T>: the node's failure values.
//
// An Error is either "no error" or a message text that reaches the log or an
// HTTP client unchanged, so it is built once where the failure arises and
// passed through as it is. Result<T> holds a value or an Error. Both are plain
// values: copy them freely across threads; nothing in them is shared.
#ifndef NODE_BASE_ERROR_H_
#define NODE_BASE_ERROR_H_

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace base {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  // A failure carrying `message`.
  explicit Error(std::string message) : text(std::move(message)), failed(true) {}

  bool ok() const { return !failed; }
  // The failure's message; empty for no error.
  const std::string& message() const { return text; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text;
  bool failed = false;
};

// A value of type T, or the Error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : state(std::move(error)) {  // NOLINT: implicit by design
    assert(!std::get<Error>(state).ok());
  }

  bool ok() const { return std::holds_alternative<T>(state); }

  T& value() & { return std::get<T>(state); }
  const T& value() const& { return std::get<T>(state); }
  T&& value() && { return std::get<T>(std::move(state)); }

  // The failure; only valid when !ok().
  const Error& error() const { return std::get<Error>(state); }

 private:
  std::variant<T, Error> state;
};

}  // namespace base

#endif  // NODE_BASE_ERROR_H_
