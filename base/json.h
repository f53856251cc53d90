// JSON text output: the node's string escaping and nothing else.
// Pure functions; safe from any thread.
#ifndef NODE_BASE_JSON_H_
#define NODE_BASE_JSON_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Appends `s` to `out` as a quoted JSON string. Quotation mark and backslash
// are escaped with a backslash; <, > and & become \u003c, \u003e and \u0026;
// \b \f \n \r \t are used for those controls and \u00xx (lower-case) for the
// other controls below U+0020; U+2028 and U+2029 are escaped; every byte that
// does not begin a well-formed UTF-8 sequence becomes \ufffd. All else,
// U+007F and U+0080..U+009F included, is copied unchanged.
void AppendJsonString(std::string& out, std::string_view s);

// The most bytes the quoted form of a string of `size` bytes takes: six for
// each byte (\u00xx, \ufffd), and the quotes.
constexpr size_t JsonStringBound(size_t size) { return 6 * size + 2; }

// Writes `s` as AppendJsonString appends it, at `out`, which has room for
// JsonStringBound(s.size()) bytes; returns the end of what it wrote.
char* WriteJsonString(char* out, std::string_view s);

}  // namespace base

#endif  // NODE_BASE_JSON_H_
