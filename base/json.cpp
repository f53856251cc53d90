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

// The escaped form of the byte or UTF-8 sequence at s[i], built in `spare`
// where it is not a fixed text; `taken` is set to how many bytes of `s` it
// stands for.
std::string_view escaped(std::string_view s, size_t i, char (&spare)[6], size_t& taken) {
  auto c = static_cast<unsigned char>(s[i]);
  taken = 1;
  if (c >= 0x80) {
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) return "\\ufffd";
    taken = n;
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      return s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
    }
    return s.substr(i, n);
  }
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:  // the other controls below U+0020
      std::memcpy(spare, "\\u00", 4);
      spare[4] = hexDigits[c >> 4];
      spare[5] = hexDigits[c & 0x0f];
      return {spare, 6};
  }
}

// Hands the quoted form of `s` to `put` piece by piece: the quotes, each run
// of plain bytes whole (all of an address), and each escape.
template <class Put>
void quote(std::string_view s, Put put) {
  put(std::string_view("\""));
  size_t i = 0;
  while (i < s.size()) {
    size_t end = i;
    while (end < s.size() && plainBytes[static_cast<unsigned char>(s[end])]) ++end;
    if (end > i) put(s.substr(i, end - i));
    if (end == s.size()) break;
    char spare[6];
    size_t taken = 0;
    put(escaped(s, end, spare, taken));
    i = end + taken;
  }
  put(std::string_view("\""));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  quote(s, [&out](std::string_view piece) { out.append(piece); });
}

char* WriteJsonString(char* out, std::string_view s) {
  quote(s, [&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  });
  return out;
}

}  // namespace base
