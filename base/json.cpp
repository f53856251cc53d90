#include "base/json.h"

#include <array>

#include "base/hex.h"
#include "base/utf8.h"

namespace base {
namespace {

// The bytes copied as they are: printable ASCII other than the five that are
// escaped. Everything else takes the slow path below.
constexpr std::array<bool, 256> plainBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// Appends the escaped form of the byte or UTF-8 sequence at s[i] and returns
// how many bytes of `s` it took.
size_t appendEscaped(std::string& out, std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80) {
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      return 1;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    return n;
  }
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:  // the other controls below U+0020
      out += "\\u00";
      out.push_back(hexDigits[c >> 4]);
      out.push_back(hexDigits[c & 0x0f]);
  }
  return 1;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes (all of an address) are copied with one append.
    size_t end = i;
    while (end < s.size() && plainBytes[static_cast<unsigned char>(s[end])]) ++end;
    out.append(s.data() + i, end - i);
    if (end == s.size()) break;
    i = end + appendEscaped(out, s, end);
  }
  out.push_back('"');
}

}  // namespace base
