#include "base/json.h"

#include <array>
#include <cstring>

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

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Writes the escaped form of the byte or UTF-8 sequence at s[i] at `out`;
// `taken` is set to how many bytes of `s` it took. Returns the end of what
// it wrote.
char* writeEscaped(char* out, std::string_view s, size_t i, size_t& taken) {
  auto c = static_cast<unsigned char>(s[i]);
  taken = 1;
  if (c >= 0x80) {
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) return put(out, "\\ufffd");
    taken = n;
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      return put(out, s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
    }
    return put(out, s.substr(i, n));
  }
  switch (c) {
    case '"':
      return put(out, "\\\"");
    case '\\':
      return put(out, "\\\\");
    case '<':
      return put(out, "\\u003c");
    case '>':
      return put(out, "\\u003e");
    case '&':
      return put(out, "\\u0026");
    case '\b':
      return put(out, "\\b");
    case '\f':
      return put(out, "\\f");
    case '\n':
      return put(out, "\\n");
    case '\r':
      return put(out, "\\r");
    case '\t':
      return put(out, "\\t");
    default:  // the other controls below U+0020
      out = put(out, "\\u00");
      *out++ = hexDigits[c >> 4];
      *out++ = hexDigits[c & 0x0f];
      return out;
  }
}

}  // namespace

char* WriteJsonString(char* out, std::string_view s) {
  *out++ = '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes (all of an address) are copied at once.
    size_t end = i;
    while (end < s.size() && plainBytes[static_cast<unsigned char>(s[end])]) ++end;
    out = put(out, s.substr(i, end - i));
    if (end == s.size()) break;
    size_t taken = 0;
    out = writeEscaped(out, s, end, taken);
    i = end + taken;
  }
  *out++ = '"';
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize(at + JsonStringBound(s.size()));
  out.resize(static_cast<size_t>(WriteJsonString(out.data() + at, s) - out.data()));
}

}  // namespace base
