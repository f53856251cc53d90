#include "api/body.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/basic_parser_impl.hpp>

#include "base/utf8.h"

namespace api {
namespace {

namespace json = boost::json;

// Request bodies are flat objects; deeper nesting is only ever found under
// keys the node ignores, and this bounds the parser's stack.
constexpr size_t maxBodyDepth = 64;

// Non-ASCII characters whose simple case folding is an ASCII letter, and
// that letter. No other character can make a key equal an ASCII name.
struct FoldPartner {
  std::string_view utf8;
  char letter;
};
constexpr FoldPartner foldPartners[] = {
    {"\u212A", 'k'},  // KELVIN SIGN
    {"\u017F", 's'},  // LATIN SMALL LETTER LONG S
};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `key` equals the ASCII `name` under simple case folding.
bool keyMatches(std::string_view key, std::string_view name) {
  // Clients mostly spell a key as its name; and a key shorter than the name
  // cannot match, as each letter of the name takes at least one byte of it.
  if (key == name) return true;
  if (key.size() < name.size()) return false;
  size_t i = 0;
  for (char want : name) {
    if (i == key.size()) return false;
    char got = 0;
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      got = key[i++];
    } else {
      for (const FoldPartner& p : foldPartners) {
        if (key.substr(i, p.utf8.size()) == p.utf8) {
          got = p.letter;
          i += p.utf8.size();
          break;
        }
      }
    }
    if (got == 0 || lowerAscii(got) != lowerAscii(want)) return false;
  }
  return i == key.size();
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The SAX handler. Depth 0 is outside the top value, 1 inside the top object;
// values at depth 1 belong to the key just read, deeper ones are skipped.
class Binder {
 public:
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  explicit Binder(std::span<const BodyField> bodyFields) : fields(bodyFields) {}

  // Why the handler stopped the parse; empty when the parser itself failed.
  std::string_view failure;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return enter(ec, true); }
  bool on_object_end(size_t, json::error_code&) { return leave(); }
  bool on_array_begin(json::error_code& ec) { return enter(ec, false); }
  bool on_array_end(size_t, json::error_code&) { return leave(); }

  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (depth == 1) appendKey(s);
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    if (depth != 1) return true;
    appendKey(s);
    current = nullptr;
    if (!keyTooLong) {
      std::string_view key(keyBuffer.data(), keyLength);
      for (const BodyField& f : fields) {
        if (keyMatches(key, f.name)) current = &f;
      }
    }
    keyLength = 0;
    keyTooLong = false;
    return true;
  }

  bool on_string_part(json::string_view s, size_t, json::error_code& ec) {
    return appendString(s, ec);
  }
  bool on_string(json::string_view s, size_t, json::error_code& ec) {
    if (!appendString(s, ec)) return false;
    if (std::string* text = textTarget()) {
      if (!base::IsValidUtf8(*text)) *text = base::ReplaceInvalidUtf8(*text);
    }
    stringStarted = false;
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code& ec) { return numberPart(s, ec); }
  bool on_int64(int64_t value, json::string_view s, json::error_code& ec) {
    return number(s, static_cast<uint64_t>(value), true, ec);
  }
  bool on_uint64(uint64_t value, json::string_view s, json::error_code& ec) {
    return number(s, value, true, ec);
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    return number(s, 0, false, ec);
  }

  bool on_bool(bool, json::error_code& ec) {
    if (depth == 0) return fail(ec, "body is not a JSON object");
    if (depth == 1 && current != nullptr) return fail(ec, "boolean given for a known field");
    return true;
  }
  // A null at the top sets nothing; for a field it leaves the field as it is.
  bool on_null(json::error_code&) { return true; }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool fail(json::error_code& ec, std::string_view why) {
    failure = why;
    ec = json::make_error_code(json::error::syntax);
    return false;
  }

  // An object or array opens: only the top object, or a value of an
  // unknown key, which is skipped.
  bool enter(json::error_code& ec, bool isObject) {
    if (depth == 0 && !isObject) return fail(ec, "body is not a JSON object");
    if (depth == 1 && current != nullptr) return fail(ec, "object or array given for a field");
    ++depth;
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }

  // The field the value now being read belongs to, if it is a text field.
  std::string* textTarget() const {
    if (depth != 1 || current == nullptr) return nullptr;
    auto* text = std::get_if<std::string*>(&current->target);
    return text ? *text : nullptr;
  }

  void appendKey(std::string_view s) {
    if (keyTooLong || s.size() > keyBuffer.size() - keyLength) {
      keyTooLong = true;
      return;
    }
    s.copy(keyBuffer.data() + keyLength, s.size());
    keyLength += s.size();
  }

  bool appendString(std::string_view s, json::error_code& ec) {
    if (depth == 0) return fail(ec, "body is not a JSON object");
    if (depth > 1 || current == nullptr) return true;
    std::string* text = textTarget();
    if (text == nullptr) return fail(ec, "string given for a number field");
    if (!stringStarted) text->clear();
    stringStarted = true;
    text->append(s);
    return true;
  }

  bool numberPart(std::string_view s, json::error_code& ec) {
    if (depth == 0) return fail(ec, "body is not a JSON object");
    if (depth > 1 || current == nullptr) return true;
    if (textTarget() != nullptr) return fail(ec, "number given for a text field");
    if (!allDigits(s)) numberNotDigits = true;
    return true;
  }

  // The last part `s` of a number; `fits` says the parser found it within
  // 64 bits, `value` holds it then.
  bool number(std::string_view s, uint64_t value, bool fits, json::error_code& ec) {
    if (!numberPart(s, ec)) return false;
    bool notDigits = numberNotDigits;
    numberNotDigits = false;
    if (depth > 1 || current == nullptr) return true;
    // Digits only rules out a sign, a fraction and an exponent; a digits-only
    // number the parser did not fit in 64 bits is above 2^64 - 1.
    if (notDigits || !fits) return fail(ec, "amount is not a whole number within 64 bits");
    *std::get<uint64_t*>(current->target) = value;
    return true;
  }

  std::span<const BodyField> fields;
  size_t depth = 0;
  const BodyField* current = nullptr;  // field of the key at depth 1, if known
  // A key long enough to overflow this buffer matches no field name.
  std::array<char, 64> keyBuffer{};
  size_t keyLength = 0;
  bool keyTooLong = false;
  bool stringStarted = false;
  bool numberNotDigits = false;
};

base::Error parseInto(std::string_view body, std::span<const BodyField> fields) {
  json::parse_options options;
  options.max_depth = maxBodyDepth;
  options.allow_invalid_utf8 = true;  // bad bytes reach the binder, which replaces them
  json::basic_parser<Binder> parser(options, fields);
  json::error_code ec;
  // With more = false the parser stops when the first value is complete and
  // leaves the bytes after it unread.
  parser.write_some(false, body.data(), body.size(), ec);
  if (ec) {
    const std::string_view why = parser.handler().failure;
    return base::Error(why.empty() ? ec.message() : std::string(why));
  }
  return base::Error();
}

// The UTF-16 code unit of the \uXXXX escape at body[i], if one is there.
std::optional<uint32_t> unitEscapeAt(std::string_view body, size_t i) {
  if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
  uint32_t unit = 0;
  const char* digits = body.data() + i + 2;
  auto [end, ec] = std::from_chars(digits, digits + 4, unit, 16);
  if (ec != std::errc() || end != digits + 4) return std::nullopt;
  return unit;
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exponent digits the parser always takes: with a mantissa of up to a
// million digits (a body's limit) the exponent it counts stays within an int.
constexpr size_t maxPlainExponentDigits = 9;

// What JSON's grammar allows and readers take, but the parser refuses:
// - a \u escape of a surrogate that is not half of a pair in a string (a
//   browser's JSON.stringify writes one for a string cut in the middle of a
//   character), which readers decode as U+FFFD;
// - an exponent past what an int counts (1e2147483648), refused even under
//   a key the node skips. A number with any exponent fails the node's
//   fields, so an exponent written as 0 changes no outcome but that refusal.
// The body with each such escape written as \ufffd and each such exponent
// as 0, or nothing when it holds none.
std::optional<std::string> mendBody(std::string_view body) {
  std::string out;
  size_t copied = 0;  // body[0, copied) is in out
  bool mended = false;
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    out.append(body.substr(copied, from - copied));
    out += with;
    copied = to;
    mended = true;
  };
  bool inString = false;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"') inString = !inString;
    if (!inString) {
      // Outside strings, an e after a digit begins a number's exponent.
      if ((c == 'e' || c == 'E') && i > 0 && isDigit(body[i - 1])) {
        size_t digits = i + 1;
        if (digits < body.size() && (body[digits] == '+' || body[digits] == '-')) ++digits;
        size_t end = digits;
        while (end < body.size() && isDigit(body[end])) ++end;
        if (end - digits > maxPlainExponentDigits) replace(digits, end, "0");
        i = std::max(end, i + 1);
        continue;
      }
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const std::optional<uint32_t> unit = unitEscapeAt(body, i);
    if (!unit) {
      i += 2;  // any other escape, \" and \\ among them
      continue;
    }
    if (isHighSurrogate(*unit)) {
      const std::optional<uint32_t> low = unitEscapeAt(body, i + 6);
      if (low && isLowSurrogate(*low)) {
        i += 12;
        continue;
      }
    }
    if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) replace(i, i + 6, "\\ufffd");
    i += 6;
  }
  if (!mended) return std::nullopt;
  out.append(body.substr(copied));
  return out;
}

}  // namespace

base::Error DecodeBody(std::string_view body, std::span<const BodyField> fields) {
  base::Error err = parseInto(body, fields);
  if (err.ok()) return err;
  // Only a body that failed is looked at again, so a well-formed one costs
  // no second pass.
  std::optional<std::string> mended = mendBody(body);
  if (!mended) return err;
  for (const BodyField& f : fields) std::visit([](auto* target) { *target = {}; }, f.target);
  return parseInto(*mended, fields);
}

base::Result<StakeBody> DecodeStakeBody(std::string_view body) {
  StakeBody out;
  const BodyField fields[] = {{"address", &out.address},
                              {"target", &out.target},
                              {"amount", &out.amount},
                              {"stakeType", &out.stakeType}};
  if (base::Error err = DecodeBody(body, fields); !err.ok()) return err;
  return out;
}

base::Result<UnstakeBody> DecodeUnstakeBody(std::string_view body) {
  UnstakeBody out;
  const BodyField fields[] = {{"address", &out.address}, {"amount", &out.amount}};
  if (base::Error err = DecodeBody(body, fields); !err.ok()) return err;
  return out;
}

}  // namespace api
