// The read routes: the node's status, one account, a page of validators and
// a page of one validator's delegations, each answered as one JSON object
// followed by a newline, as the claim answer is. Reads write no log line.
#include <bit>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/answer.h"
#include "api/handlers.h"
#include "api/query.h"
#include "base/json.h"

namespace api {
namespace {

constexpr std::string_view getMethods = "GET, OPTIONS";

// Pages hold 1 to maxPageSize entries, defaultPageSize when not asked: a
// page is copied under the registry's lock, so its size is what bounds the
// time a read holds it.
constexpr uint64_t defaultPageSize = 100;
constexpr uint64_t maxPageSize = 1000;

// A decimal count of digits only, within 64 bits.
std::optional<uint64_t> parseCount(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, err] = std::from_chars(text.data(), end, value);
  if (text.empty() || err != std::errc() || at != end) return std::nullopt;
  return value;
}

// The page size asked for in `rawQuery`, or nothing when it is malformed or
// out of range.
std::optional<uint64_t> pageLimit(std::string_view rawQuery) {
  std::optional<std::string> text = FirstQueryValue(rawQuery, "limit");
  if (!text) return defaultPageSize;
  std::optional<uint64_t> limit = parseCount(*text);
  if (!limit || *limit < 1 || *limit > maxPageSize) return std::nullopt;
  return limit;
}

// The answers are written with plain appends: a page of validators holds a
// thousand of these fields, and formatting each through a format string
// cost more than the rest of the read.

// The text ,"name": of a field, made at compile time so that a field's name
// is one append.
template <size_t N>
struct Key {
  char text[N + 3] = {};
  consteval Key(const char (&name)[N]) {  // NOLINT: implicit, to read as Key<"Name">
    text[0] = ',';
    text[1] = '"';
    for (size_t i = 0; i + 1 < N; ++i) text[2 + i] = name[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
  constexpr std::string_view view() const { return {text, N + 2 + 1}; }
};

template <class Integer>
void appendDecimal(std::string& out, Integer value) {
  char digits[20];  // 2^64 - 1 has 20 digits, -2^63 a sign and 19
  auto [end, err] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

template <Key name>
void appendName(std::string& out) {
  out += name.view();
}

template <Key name>
void appendUint(std::string& out, uint64_t value) {
  appendName<name>(out);
  appendDecimal(out, value);
}

template <Key name>
void appendText(std::string& out, std::string_view value) {
  appendName<name>(out);
  base::AppendJsonString(out, value);
}

// The shortest text that reads back as the same double: 0.1 for 0.1. The
// rows of a page mostly share one commission, so the last text is kept.
class DoubleText {
 public:
  // The longest text of a double: 17 digits, a sign, a point and an
  // exponent such as e-308.
  static constexpr size_t maxSize = 32;

  std::string_view operator()(double value) {
    const auto bits = std::bit_cast<uint64_t>(value);
    if (size == 0 || bits != lastBits) {
      size = fmt::format_to_n(text, sizeof text, "{}", value).size;
      lastBits = bits;
    }
    return {text, size};
  }

 private:
  uint64_t lastBits = 0;
  size_t size = 0;
  char text[maxSize] = {};
};

// Writes pieces of an answer through a pointer into room made ahead at the
// end of a string; the destructor cuts the string to what was written. A
// row of a page is written this way: appending each of its pieces with the
// string's own check for room cost more than the rest of the read.
class Cursor {
 public:
  Cursor(std::string& text, size_t room) : out(text), end(text.size() + room) {
    out.resize(end);
    at = out.data() + end - room;
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() {
    assert(at <= out.data() + end);
    out.resize(static_cast<size_t>(at - out.data()));
  }

  void put(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  void json(std::string_view text) { at = base::WriteJsonString(at, text); }
  template <Key name>
  void field() {
    put(name.view());
  }
  template <Key name>
  void uint(uint64_t value) {
    field<name>();
    at = std::to_chars(at, at + maxDecimal, value).ptr;
  }
  template <Key name>
  void text(std::string_view value) {
    field<name>();
    json(value);
  }

  // The digits of 2^64 - 1.
  static constexpr size_t maxDecimal = 20;

 private:
  std::string& out;
  size_t end;  // of the room
  char* at;
};

// {"Address":..,"Amount":n,"Type":..,"Target":..}
void appendStake(std::string& out, const consensus::Stake& stake) {
  // The names and punctuation take 40 bytes, the amount at most 20.
  constexpr size_t fieldsRoom = 64;
  Cursor row(out, fieldsRoom + base::JsonStringBound(stake.Address.size()) +
                      base::JsonStringBound(stake.Type.size()) +
                      base::JsonStringBound(stake.Target.size()));
  row.put("{\"Address\":");
  row.json(stake.Address);
  row.uint<"Amount">(stake.Amount);
  row.text<"Type">(stake.Type);
  row.text<"Target">(stake.Target);
  row.put("}");
}

// {"Address":..,"TotalStake":n,"Delegators":n,"Commission":x,"Active":b}
void appendValidator(std::string& out, const consensus::ValidatorSummary& validator,
                     DoubleText& commission) {
  // The names and punctuation take 69 bytes, the two counts at most 20 each,
  // the commission at most DoubleText::maxSize.
  constexpr size_t fieldsRoom = 112 + DoubleText::maxSize;
  Cursor row(out, fieldsRoom + base::JsonStringBound(validator.Address.size()));
  row.put("{\"Address\":");
  row.json(validator.Address);
  row.uint<"TotalStake">(validator.TotalStake);
  row.uint<"Delegators">(validator.Delegators);
  row.field<"Commission">();
  row.put(commission(validator.Commission));
  row.put(validator.Active ? std::string_view(",\"Active\":true}")
                           : std::string_view(",\"Active\":false}"));
}

// Appends `items` as a JSON array, each written by `append`.
template <class Item, class Append>
void appendArray(std::string& out, const std::vector<Item>& items, Append append) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

Response handleStatus(const Request& request, std::string_view, NodeState& node) {
  Response response = corsAnswer(getMethods);
  if (isPreflight(request)) return response;
  const consensus::RegistryCounts counts = node.registry.Counts();
  std::string body = "{\"Address\":";
  base::AppendJsonString(body, node.Address());
  body += ",\"Token\":{\"Name\":";
  base::AppendJsonString(body, node.token.Name);
  appendText<"Symbol">(body, node.token.Symbol);
  appendUint<"Decimals">(body, node.token.Decimals);
  body.push_back('}');
  appendUint<"TotalSupply">(body, node.token.TotalSupply());
  appendUint<"TotalStake">(body, counts.TotalStake);
  appendUint<"Validators">(body, counts.Validators);
  appendUint<"ActiveValidators">(body, counts.ActiveValidators);
  appendUint<"Stakes">(body, counts.Stakes);
  appendUint<"UnclaimedRewards">(body, counts.UnclaimedRewards);
  appendName<"LastEpoch">(body);
  appendDecimal(body, counts.LastEpoch);
  body += "}\n";
  return jsonAnswer(std::move(response), std::move(body));
}

Response handleAccount(const Request& request, std::string_view rawQuery, NodeState& node) {
  Response response = corsAnswer(getMethods);
  if (isPreflight(request)) return response;
  std::optional<std::string> address = FirstQueryValue(rawQuery, "address");
  if (!address || address->empty()) return failWith(std::move(response), "Address is required");
  const consensus::Account account = node.registry.AccountView(*address);
  std::string body = "{\"Address\":";
  base::AppendJsonString(body, *address);
  appendUint<"Balance">(body, node.token.BalanceOf(*address));
  body += ",\"Stake\":";
  if (account.StakeRecord) {
    appendStake(body, *account.StakeRecord);
  } else {
    body += "null";
  }
  body += ",\"Validator\":";
  if (account.ValidatorRecord) {
    DoubleText commission;
    appendValidator(body, *account.ValidatorRecord, commission);
  } else {
    body += "null";
  }
  body += ",\"PendingRewards\":";
  appendRewardsJson(body, account.PendingRewards);
  appendUint<"PendingTotal">(body, account.PendingTotal);
  body += "}\n";
  return jsonAnswer(std::move(response), std::move(body));
}

Response handleValidators(const Request& request, std::string_view rawQuery, NodeState& node) {
  Response response = corsAnswer(getMethods);
  if (isPreflight(request)) return response;
  std::optional<uint64_t> limit = pageLimit(rawQuery);
  if (!limit) return failWith(std::move(response), "invalid limit");
  std::optional<std::string> after = FirstQueryValue(rawQuery, "after");
  const consensus::ValidatorList page = node.registry.ValidatorPage(after, *limit);
  std::string body;
  // Room for the page as it usually is: a row is its address and about 110
  // bytes of fields, so the body is written without growing. Each row's own
  // address counts: addresses may differ in length by a million times.
  size_t room = 64;
  for (const consensus::ValidatorSummary& validator : page.Validators) {
    room += validator.Address.size() + 128;
  }
  body.reserve(room);
  body = "{\"Validators\":";
  DoubleText commission;
  appendArray(body, page.Validators,
              [&](std::string& out, const consensus::ValidatorSummary& validator) {
                appendValidator(out, validator, commission);
              });
  body += ",\"Next\":";
  if (page.More) {
    base::AppendJsonString(body, page.Validators.back().Address);
  } else {
    body += "null";
  }
  body += "}\n";
  return jsonAnswer(std::move(response), std::move(body));
}

Response handleDelegations(const Request& request, std::string_view rawQuery, NodeState& node) {
  Response response = corsAnswer(getMethods);
  if (isPreflight(request)) return response;
  std::optional<uint64_t> offset = 0;
  if (std::optional<std::string> text = FirstQueryValue(rawQuery, "offset")) {
    offset = parseCount(*text);
  }
  if (!offset) return failWith(std::move(response), "invalid offset");
  std::optional<uint64_t> limit = pageLimit(rawQuery);
  if (!limit) return failWith(std::move(response), "invalid limit");
  std::optional<std::string> validator = FirstQueryValue(rawQuery, "validator");
  if (!validator) return failWith(std::move(response), "validator not found");
  auto page = node.registry.DelegationPage(*validator, *offset, *limit);
  if (!page.ok()) return failWith(std::move(response), page.error().message());
  std::string body = "{\"Validator\":";
  base::AppendJsonString(body, *validator);
  body += ",\"Delegations\":";
  appendArray(body, page.value().Delegations, appendStake);
  appendUint<"Total">(body, page.value().Total);
  body += "}\n";
  return jsonAnswer(std::move(response), std::move(body));
}

}  // namespace api
