// The claim endpoint's query rule: the first well-formed piece of a raw query
// string that carries a given name.
//
// Pure function on the caller's text; safe from any thread.
#ifndef NODE_API_QUERY_H_
#define NODE_API_QUERY_H_

#include <optional>
#include <string>
#include <string_view>

namespace api {

// Splits `rawQuery` at '&' and drops every piece that holds a ';' or a
// malformed percent escape. Each remaining piece is cut at its first '=' into
// name and value (no '=': the value is empty), both percent-decoded with '+'
// read as a blank. Returns the value of the first piece whose name equals
// `name`, or nothing when no piece has it.
std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace api

#endif  // NODE_API_QUERY_H_
