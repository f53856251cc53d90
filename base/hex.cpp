/*
 * Converts bytes to hex text and back; the decoder stops at the leftmost bad digit, and reports an
 * odd length only when every character is a digit.
 */
#include "base/hex.h"

#include <fmt/format.h>

namespace base {
namespace {

// Returns -1 for a non-digit, so callers must test the sign before shifting.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte such as 0xff would otherwise give b >> 4 a negative index.
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = hexDigits[b >> 4];
    out[2 * i + 1] = hexDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t at = hi < 0 ? i : i + 1;
      return Error(fmt::format("invalid hex digit 0x{:02x} at offset {}",
                               static_cast<unsigned char>(text[at]), at));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // The loop leaves an odd last character unread: "abz" fails at offset 2, "abc" for its length of
  // 3.
  if (text.size() % 2 != 0) {
    if (nibble(text.back()) < 0) {
      return Error(fmt::format("invalid hex digit 0x{:02x} at offset {}",
                               static_cast<unsigned char>(text.back()), text.size() - 1));
    }
    return Error(fmt::format("odd length hex text ({} characters)", text.size()));
  }
  return out;
}

}  // namespace base
