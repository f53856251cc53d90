// UTF-8 well-formedness, byte by byte.
// Pure functions; safe from any thread.
#ifndef NODE_BASE_UTF8_H_
#define NODE_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s[0], or 0
// when s[0] does not begin one: a stray continuation byte, a truncated or
// overlong sequence, an encoded surrogate or a value above U+10FFFF.
size_t Utf8SequenceLength(std::string_view s);

// True when all of `s` is well-formed UTF-8 (the empty text is).
bool IsValidUtf8(std::string_view s);

// `s` with each byte that does not begin a well-formed sequence replaced by
// U+FFFD (EF BF BD), scanning on at the next byte.
std::string ReplaceInvalidUtf8(std::string_view s);

}  // namespace base

#endif  // NODE_BASE_UTF8_H_
