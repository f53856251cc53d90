// Hexadecimal text: lower-case encoding and a strict decoder.
// Pure functions; safe from any thread.
#ifndef NODE_BASE_HEX_H_
#define NODE_BASE_HEX_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The sixteen lower-case digits, indexed by their value: the one table every
// hex writer of the node uses.
inline constexpr char hexDigits[] = "0123456789abcdef";

// Each byte as two lower-case digits, high nibble first.
std::string HexEncode(std::string_view bytes);

// Decodes digits of either case. Fails on an odd length or any character that
// is not a hexadecimal digit; the message names the problem and its offset.
[[nodiscard]] Result<std::string> HexDecode(std::string_view text);

}  // namespace base

#endif  // NODE_BASE_HEX_H_
