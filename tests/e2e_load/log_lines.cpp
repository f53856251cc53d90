/*
 * Turns the node's log text into figures that tests can compare. The constructor cuts the log once
 * into messages without their time stamps, and each query then scans those from oldest to newest,
 * matching fixed prefixes. Numbers and reward lists are picked out by the text around them, and
 * whatever is not found comes back as zero or empty. The prefixes and the offsets used with them
 * must match the node's wording exactly.
 */
#include "tests/e2e_load/log_lines.h"

#include <charconv>

namespace e2e_load {
namespace {

// "YYYY/MM/DD HH:MM:SS " ahead of every message.
constexpr size_t stampLength = 20;

// The number at the start of `text`, 0 if there is none.
uint64_t leadingNumber(std::string_view text) {
  uint64_t value = 0;
  // Stops at the first non-digit and leaves the value untouched if there is no number or it
  // overflows, hence the 0 above.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The text between `before` and the next `after` in `text`, from `from` on.
std::string_view between(std::string_view text, std::string_view before, std::string_view after,
                         size_t from = 0) {
  size_t start = text.find(before, from);
  if (start == std::string_view::npos) return {};
  start += before.size();
  size_t end = text.find(after, start);
  // A missing end mark gives an empty view too, so a cut-off line is not taken for a whole value.
  if (end == std::string_view::npos) return {};
  return text.substr(start, end - start);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<RewardKey> ParseRewardList(std::string_view text) {
  std::vector<RewardKey> out;
  size_t at = 0;
  while ((at = text.find("{Address:", at)) != std::string_view::npos) {
    // All three searches start at this record's brace, so they find its own fields and not an
    // earlier record's.
    std::string_view address = between(text, "{Address:", " Amount:", at);
    std::string_view amount = between(text, " Amount:", " Epoch:", at);
    std::string_view epoch = between(text, " Epoch:", "}", at);
    out.emplace_back(std::string(address), leadingNumber(amount),
                     static_cast<int64_t>(leadingNumber(epoch)));
    // One step past the brace is enough for the next search to find the following record.
    at += 1;
  }
  return out;
}

LogLines::LogLines(std::string log) : text(std::move(log)) {
  // The views must point into the member, not the parameter, which is gone once construction ends.
  std::string_view all = text;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    // Lines too short to hold a stamp are dropped; one of exactly 20 characters becomes an empty
    // message.
    if (line.size() >= stampLength) messages.push_back(line.substr(stampLength));
    start = end + 1;
  }
}

std::string LogLines::NodeAddress() const {
  for (std::string_view m : messages) {
    // 24 is the length of the prefix, so the rest of the line is the address.
    if (startsWith(m, "Minting 10000 tokens to ")) return std::string(m.substr(24));
  }
  return "";
}

LogLines::Payout LogLines::FirstPayout() const {
  Payout paid;
  bool inside = false;
  for (std::string_view m : messages) {
    if (startsWith(m, "Total Stake: ")) {
      // A second total means the next distribution has begun, so the first ends here even if it
      // had no rewards line.
      if (inside) break;
      inside = true;
      paid.totalStake = leadingNumber(m.substr(13));
    } else if (inside && startsWith(m, "Validator ")) {
      std::string_view address = between(m, "Validator ", ": TotalStake=");
      // "Validator a: TotalStake=2000, ..." stores 2000 under "a".
      paid.validators[std::string(address)] = leadingNumber(between(m, "TotalStake=", ","));
    } else if (inside && startsWith(m, "Epoch Rewards: ")) {
      paid.rewards = ParseRewardList(m.substr(15));
      break;
    }
  }
  return paid;
}

std::string LogLines::LastRemainingRewards() const {
  constexpr std::string_view prefix = "Remaining rewards after claim: ";
  std::string last;
  for (std::string_view m : messages) {
    if (startsWith(m, prefix)) last = std::string(m.substr(prefix.size()));
  }
  return last;
}

LogLines::MintTally LogLines::Mints() const {
  MintTally mints;
  for (std::string_view m : messages) {
    // The start-up mint matches as well, so its 10000 is part of mintedSum.
    if (startsWith(m, "Minting ")) {
      ++mints.started;
      mints.mintedSum += leadingNumber(m.substr(8));
    } else if (startsWith(m, "Mint successful: ")) {
      ++mints.succeeded;
      size_t at = m.rfind("TotalSupply=");
      // 12 is the length of the mark; a line without it leaves the previous supply in place.
      if (at != std::string_view::npos) mints.lastTotalSupply = leadingNumber(m.substr(at + 12));
    } else if (startsWith(m, "Mint failed")) {
      ++mints.failed;
    }
  }
  return mints;
}

}  // namespace e2e_load
