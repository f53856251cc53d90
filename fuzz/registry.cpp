// Fuzz target: the stake registry, and through it the containers that hold
// its records (base::AddressMap, base::AddressIndex, base::ChunkedList),
// checked against a plain model of standard maps and vectors.
//
// The input is a token's starting supply, then operations: an opcode byte
// and its argument bytes (a missing byte reads as 0). The operations are
// stakes of any type, delegations to existing and missing validators,
// withdrawals, claims (some whose `prepare` refuses), epoch distributions
// and the reads. Addresses come from a small alphabet: the empty address,
// short ones, ones past a std::string's inline buffer, ones past the
// token's 255-byte limit, and groups that share their first 8 bytes or
// differ only by a trailing zero byte, so that the index's prefix ties are
// settled by whole addresses. Bulk operations stake, delegate, withdraw or
// claim for runs of generated addresses, so that the maps' shards rehash
// and reuse freed slots, the index splits its inner nodes, and a delegation
// list grows past one chunk.
//
// Checked exactly, after each operation for what it touched (after each
// step of a bulk run, the counts) and at the end for everything: each
// stake record (amount, type, target), each validator (total, active flag,
// commission, delegation copies in order), the counts, each page of a
// ValidatorPage walk (every validator once, in byte order, More right) and
// of a DelegationPage walk, each address's unclaimed rewards and their
// total, what a claim hands out (and that it is never handed out again),
// that a refused operation changes nothing (but for the stake record that
// a delegation to a missing validator still stores), the snapshots, and
// the token's balances and supply after each distribution's mints.
//
// Left out: the amount of each share. The distribution's floating-point
// arithmetic is not modelled. Each share it returns is checked instead to
// be positive and of the epoch paid; an address is paid at most once for
// each role it holds (validator, delegation copy) and at most the
// inflation rate of the stake those count; nothing is paid while the total
// stake is 0. The model then takes the shares as the registry returned
// them. Their order follows the maps' hash order, which is keyed per
// process, so another process may list the same input's shares in another
// order; every check holds for any order. Also left out: running out of
// memory, threads, and a ValidatorPage cut short by its text limit (the
// model has the rule, but an input's validators never reach it).
//
// Every log entry goes to a sink that drops it. Claims and distributions
// log every unclaimed reward, so an input is given a budget of such work
// and the ones past it are skipped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "consensus/pos.h"
#include "fuzz/check.h"
#include "token/token.h"

namespace {

using consensus::Reward;
using namespace std::string_literals;

__extension__ typedef unsigned __int128 Wide;
constexpr uint64_t maxUnits = std::numeric_limits<uint64_t>::max();
constexpr size_t maxLimit = std::numeric_limits<size_t>::max();

// The input, a byte at a time; past its end every byte is 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : at(data), end(data + size) {}
  bool empty() const { return at == end; }
  uint8_t byte() { return at == end ? 0 : *at++; }

 private:
  const uint8_t* at;
  const uint8_t* end;
};

const std::string longStem = "shared08" + std::string(292, 'L');  // 300 bytes

// Eight stems, each alone and with three endings.
const std::vector<std::string>& alphabet() {
  static const std::vector<std::string> all = [] {
    const std::string stems[] = {
        "", "v", "V", "shared08", "shared0", "shared08-a-validator", "\xff\x80", longStem};
    const std::string endings[] = {"", "\0"s, "a", "\xff"};
    std::vector<std::string> out;
    for (const std::string& ending : endings) {
      for (const std::string& stem : stems) out.push_back(stem + ending);
    }
    return out;
  }();
  return all;
}

// The i-th address of the bulk operations. The long ones start with their
// number, so that comparing two of them stops early.
std::string generated(uint32_t i) {
  static const std::string stems[] = {"", "shared08", "generated-address-"};
  static const std::string longEnding = std::string(292, 'G');
  return i % 4 == 3 ? std::to_string(i) + longEnding : stems[i % 4] + std::to_string(i);
}

// Below 128 a letter of the alphabet, above it one of the first generated
// addresses.
std::string addressOf(uint8_t b) {
  return b < 128 ? alphabet()[b % alphabet().size()] : generated(b - 128u);
}

// Amounts: small ones (0 is refused), around the validator minimum,
// thousands, and near 2^64, where totals and mints overflow.
uint64_t amountOf(uint8_t b) {
  if (b < 64) return b;
  if (b < 128) return 968 + (b - 64u);  // around the validator minimum
  if (b < 192) return (b - 127u) * 1000;
  const unsigned k = b - 192u;
  return k < 32 ? maxUnits - k : uint64_t{1} << k;
}

// The two types the registry tells apart, texts close to them, and others;
// a long one lets a page of delegations reach its text limit in under a
// thousand records.
std::string_view typeOf(uint8_t b) {
  static const std::string longType = "pledge-" + std::string(1000, 'P');
  static const std::string_view types[] = {
      "validator", "delegator", "", "Validator", "pledge", "a-stake-type-past-the-inline-buffer",
      longType,    "delegator"};
  return types[b % std::size(types)];
}

// Page sizes: 0 to 47, thousands, and the largest.
size_t limitOf(uint8_t b) {
  if (b < 240) return b % 48u;
  if (b < 255) return 1000u * (b - 239u);
  return maxLimit;
}

// Offsets into a list of `n`: from its start, in steps across a chunk's
// end, around its own end, and the largest.
uint64_t offsetOf(uint8_t b, uint64_t n) {
  if (b < 64) return b;
  if (b < 192) return (b - 64u) * 16u;
  if (b < 255) return n + (b - 192u) - std::min<uint64_t>(n, 8);
  return maxUnits;
}

uint64_t saturatingSum(const std::vector<Reward>& rewards) {
  uint64_t sum = 0;
  for (const Reward& r : rewards) sum = sum > maxUnits - r.Amount ? maxUnits : sum + r.Amount;
  return sum;
}

bool sameRewards(const std::vector<Reward>& got, const std::vector<Reward>& want) {
  return std::equal(got.begin(), got.end(), want.begin(), want.end(),
                    [](const Reward& a, const Reward& b) {
                      return a.Address == b.Address && a.Amount == b.Amount && a.Epoch == b.Epoch;
                    });
}

bool sameStake(const consensus::Stake& a, const consensus::Stake& b) {
  return a.Address == b.Address && a.Amount == b.Amount && a.Type == b.Type && a.Target == b.Target;
}

// What a page may copy: records up to the one that brings the texts to
// pageTextBytes.
template <class It, class Size>
It pageEnd(It from, It to, size_t limit, Size textOf) {
  size_t text = 0;
  for (size_t n = 0; from != to && n < limit && text < consensus::pageTextBytes; ++from, ++n) {
    text += textOf(*from);
  }
  return from;
}

size_t copyText(const consensus::Stake& s) {
  return s.Address.size() + s.Type.size() + s.Target.size();
}

struct ModelValidator {
  uint64_t total = 0;
  bool active = false;
  std::vector<consensus::Stake> copies;
};

struct Refused {};

class Harness {
 public:
  explicit Harness(uint64_t initialSupply)
      : token(token::NewToken("Fuzz", "FZ", 18, initialSupply)), supply(initialSupply) {}

  // One operation, then the checks of the records it may have changed: the
  // counts, its address and the validator that address counts towards.
  void Step(Reader& in) {
    const uint8_t op = in.byte() % 13;
    const uint8_t first = in.byte();
    const std::string address = addressOf(first);
    std::string other = address;
    switch (op) {
      case 0:
      case 1:
      case 2: {
        other = addressOf(in.byte());
        const uint64_t amount = amountOf(in.byte());
        const std::string_view type = op == 0   ? "validator"
                                      : op == 1 ? "delegator"
                                                : typeOf(in.byte());
        stake(address, other, amount, type);
        break;
      }
      case 3:
        other = creditedBy(address);
        unstake(address, amountOf(in.byte()));
        break;
      case 4: {  // around the whole of the record
        const uint8_t b = in.byte();
        auto it = stakes.find(address);
        uint64_t amount = it == stakes.end() ? b : it->second.Amount;
        if (b % 3 == 0 && amount > 0) --amount;
        if (b % 3 == 2 && amount < maxUnits) ++amount;
        other = creditedBy(address);
        unstake(address, amount);
        break;
      }
      case 5:
        claim(address);
        break;
      case 6:
        claimRefused(address);
        break;
      case 7:
        distribute(static_cast<int8_t>(first));
        break;
      case 8: {
        const std::optional<std::string> after = first == 0 ? std::nullopt : std::optional(address);
        checkPage(after, limitOf(in.byte()));
        break;
      }
      case 9:
        walkPages(1 + first % 40u);
        break;
      case 10: {
        const uint8_t offset = in.byte();
        readDelegationPage(address, offset, limitOf(in.byte()));
        break;
      }
      case 11:
        other = bulk(first, in);
        break;
      default:
        break;
    }
    checkCounts();
    checkAccount(address);
    if (other != address) checkAccount(other);
  }

  // Everything the registry holds, against the model.
  void CheckAll() {
    checkCounts();
    walkPages(7);
    walkPages(maxLimit);
    std::set<std::string, std::less<>> addresses(alphabet().begin(), alphabet().end());
    for (const auto& entry : stakes) addresses.insert(entry.first);
    for (const auto& entry : validators) addresses.insert(entry.first);
    for (const auto& entry : pending) addresses.insert(entry.first);
    for (const std::string& address : addresses) checkAccount(address);
    for (const auto& [address, validator] : validators) {
      for (uint64_t offset = 0; offset < validator.copies.size();) {
        const size_t held = checkDelegationPage(address, offset, 1000);
        FUZZ_CHECK(held > 0);
        offset += held;
      }
    }
    checkSnapshots();
  }

 private:
  // The model's stake: the error the registry must answer, the model
  // changed as the registry must change.
  std::string modelStake(const std::string& address, const std::string& target, uint64_t amount,
                         std::string_view type) {
    if (amount == 0) return "stake amount must be positive";
    const consensus::Stake record{address, amount, std::string(type), target};
    if (type == "validator") {
      if (amount < consensus::minValidatorStake) return "minimum validator stake is 1000 VoderA";
      putStake(record);
      ModelValidator& v = validators[address];
      setTotal(v, amount, true);
      v.copies.clear();
      return "";
    }
    auto v = validators.find(target);
    if (v == validators.end()) {
      putStake(record);
      return "validator not found";
    }
    if (v->second.total > maxUnits - amount) return "stake amount causes total stake overflow";
    v->second.copies.push_back(record);
    putStake(record);
    setTotal(v->second, v->second.total + amount, v->second.active);
    return "";
  }

  std::string modelUnstake(const std::string& address, uint64_t amount) {
    auto s = stakes.find(address);
    if (s == stakes.end() || s->second.Amount < amount) return "insufficient stake";
    const bool delegation = s->second.Type == "delegator";
    auto v = validators.find(delegation ? s->second.Target : address);
    if (v == validators.end()) return "insufficient stake";
    s->second.Amount -= amount;
    const uint64_t total = v->second.total - std::min(amount, v->second.total);
    setTotal(v->second, total, v->second.active && (delegation || total > 0));
    if (s->second.Amount == 0) stakes.erase(s);
    return "";
  }

  // A record replaces the address's earlier one.
  void putStake(const consensus::Stake& record) {
    stakes.erase(record.Address);
    stakes.emplace(record.Address, record);
  }

  void setTotal(ModelValidator& v, uint64_t total, bool active) {
    stakeSum = stakeSum - v.total + total;
    if (v.active && !active) --activeCount;
    if (!v.active && active) ++activeCount;
    v.total = total;
    v.active = active;
  }

  void stake(const std::string& address, const std::string& target, uint64_t amount,
             std::string_view type) {
    const base::Error err = registry.StakeTokens(address, target, amount, type);
    const std::string want = modelStake(address, target, amount, type);
    FUZZ_CHECK(err.message() == want);
    FUZZ_CHECK(err.ok() == want.empty());
  }

  void unstake(const std::string& address, uint64_t amount) {
    const base::Error err = registry.UnstakeTokens(address, amount);
    const std::string want = modelUnstake(address, amount);
    FUZZ_CHECK(err.message() == want);
    FUZZ_CHECK(err.ok() == want.empty());
  }

  void claim(const std::string& address) {
    auto entry = pending.find(address);
    if (entry != pending.end() && !spend(rewards.size())) return;
    base::Result<std::vector<Reward>> got = registry.ClaimRewards(address);
    if (entry == pending.end()) {
      FUZZ_CHECK(!got.ok());
      FUZZ_CHECK(got.error().message() == "no rewards available");
    } else {
      FUZZ_CHECK(got.ok());
      FUZZ_CHECK(sameRewards(got.value(), entry->second));
      std::erase_if(rewards, [&](const Reward& r) { return r.Address == address; });
      pending.erase(entry);
    }
  }

  // A claim whose answer cannot be made: it is offered what is pending and
  // then changes nothing.
  void claimRefused(const std::string& address) {
    auto entry = pending.find(address);
    if (entry != pending.end() && !spend(rewards.size())) return;
    std::optional<std::vector<Reward>> offered;
    try {
      base::Result<std::vector<Reward>> got =
          registry.ClaimRewards(address, [&](const std::vector<Reward>& claimed) {
            offered = claimed;
            throw Refused{};
          });
      FUZZ_CHECK(entry == pending.end());
      FUZZ_CHECK(!got.ok());
      FUZZ_CHECK(!offered);
    } catch (const Refused&) {
      FUZZ_CHECK(entry != pending.end());
      FUZZ_CHECK(sameRewards(*offered, entry->second));
    }
  }

  void distribute(int64_t epoch) {
    // For each address, what it may be paid for: the roles it holds and the
    // stake they count.
    struct Payee {
      size_t roles = 0;
      Wide counted = 0;
      size_t paid = 0;
      Wide sum = 0;
    };
    std::unordered_map<std::string, Payee> payees;
    size_t work = rewards.size() + validators.size();
    for (const auto& [address, v] : validators) {
      Payee& own = payees[address];
      ++own.roles;
      own.counted += v.total;
      for (const consensus::Stake& copy : v.copies) {
        Payee& p = payees[copy.Address];
        ++p.roles;
        p.counted += copy.Amount;
      }
      work += v.copies.size();
    }
    if (!spend(work)) return;

    const std::vector<Reward> paid = registry.DistributeRewards(epoch, *token);
    if (stakeSum == 0) FUZZ_CHECK(paid.empty());
    for (const Reward& r : paid) {
      FUZZ_CHECK(r.Epoch == epoch);
      FUZZ_CHECK(r.Amount > 0);
      auto p = payees.find(r.Address);
      FUZZ_CHECK(p != payees.end());
      ++p->second.paid;
      p->second.sum += r.Amount;
      mint(r.Address, r.Amount);
      rewards.push_back(r);
      pending[r.Address].push_back(r);
    }
    for (const auto& [address, p] : payees) {
      FUZZ_CHECK(p.paid <= p.roles);
      FUZZ_CHECK(p.sum * Wide{20} <= p.counted);  // the inflation rate, 5 %
      if (p.paid > 0) {
        FUZZ_CHECK(token->BalanceOf(address) == balances[address]);
        checkAccount(address);
      }
    }
    FUZZ_CHECK(token->TotalSupply() == supply);
    lastEpoch = epoch;
    checkCounts();
  }

  // The token's rule: a valid address, and room in its balance and in the
  // supply.
  void mint(const std::string& address, uint64_t amount) {
    uint64_t& balance = balances[address];
    if (token::validateAddress(address) && balance <= maxUnits - amount &&
        supply <= maxUnits - amount) {
      balance += amount;
      supply += amount;
      ++minted;
    } else {
      ++failedMints;
    }
  }

  // A run of steps for generated addresses, mostly a short one; 2048 steps
  // in all for one input keep it fast. The mode picks the step, and for
  // delegations their type (mode 1: "delegator"). The counts are checked
  // after each step, the records at the end; returns the address the steps
  // named besides their own.
  std::string bulk(uint8_t mode, Reader& in) {
    const uint32_t start = in.byte() * 64u;
    const uint8_t size = in.byte();
    const uint32_t count =
        std::min<uint32_t>(size < 240 ? 1 + size % 16u : 128u * (size - 239u), bulkLeft);
    const uint8_t arg = in.byte();
    bulkLeft -= count;
    std::string target = addressOf(arg);
    for (uint32_t i = start; i < start + count; ++i) {
      const std::string address = generated(i);
      switch (mode % 4) {
        case 0:
          stake(address, target, consensus::minValidatorStake + i % 7, "validator");
          break;
        case 1:
          stake(address, target, amountOf(arg) + i % 3,
                typeOf(static_cast<uint8_t>((mode >> 2) + 1)));
          break;
        case 2: {
          auto s = stakes.find(address);
          unstake(address, s == stakes.end() ? 1 : s->second.Amount);
          break;
        }
        default:
          claim(address);
          break;
      }
      checkCounts();
    }
    return target;
  }

  bool spend(size_t work) {
    if (work > logBudget) return false;
    logBudget -= work;
    return true;
  }

  // The validator whose total a withdrawal of `address` adjusts.
  std::string creditedBy(const std::string& address) const {
    const auto s = stakes.find(address);
    return s != stakes.end() && s->second.Type == "delegator" ? s->second.Target : address;
  }

  void checkCounts() const {
    const consensus::RegistryCounts c = registry.Counts();
    FUZZ_CHECK(c.Validators == validators.size());
    FUZZ_CHECK(c.ActiveValidators == activeCount);
    FUZZ_CHECK(c.Stakes == stakes.size());
    FUZZ_CHECK(c.UnclaimedRewards == rewards.size());
    FUZZ_CHECK(c.TotalStake == (stakeSum > maxUnits ? maxUnits : static_cast<uint64_t>(stakeSum)));
    FUZZ_CHECK(c.LastEpoch == lastEpoch);
    FUZZ_CHECK(c.RewardsMinted == minted);
    FUZZ_CHECK(c.FailedMints == failedMints);
  }

  static void checkSummary(const consensus::ValidatorSummary& got, const std::string& address,
                           const ModelValidator& want) {
    FUZZ_CHECK(got.Address == address);
    FUZZ_CHECK(got.TotalStake == want.total);
    FUZZ_CHECK(got.Delegators == want.copies.size());
    FUZZ_CHECK(got.Commission == consensus::validatorCommission);
    FUZZ_CHECK(got.Active == want.active);
  }

  void checkAccount(const std::string& address) const {
    const consensus::Account got = registry.AccountView(address);
    const auto s = stakes.find(address);
    FUZZ_CHECK(got.StakeRecord.has_value() == (s != stakes.end()));
    if (got.StakeRecord) FUZZ_CHECK(sameStake(*got.StakeRecord, s->second));
    const auto v = validators.find(address);
    FUZZ_CHECK(got.ValidatorRecord.has_value() == (v != validators.end()));
    if (got.ValidatorRecord) checkSummary(*got.ValidatorRecord, address, v->second);
    const auto p = pending.find(address);
    const std::vector<Reward> none;
    const std::vector<Reward>& want = p == pending.end() ? none : p->second;
    FUZZ_CHECK(sameRewards(got.PendingRewards, want));
    FUZZ_CHECK(got.PendingTotal == saturatingSum(want));
  }

  // One page against the model's; returns it.
  consensus::ValidatorList checkPage(const std::optional<std::string>& after, size_t limit) const {
    consensus::ValidatorList got = registry.ValidatorPage(
        after ? std::optional<std::string_view>(*after) : std::nullopt, limit);
    const auto from = after ? validators.upper_bound(*after) : validators.begin();
    const auto to = pageEnd(from, validators.end(), limit,
                            [](const auto& entry) { return entry.first.size(); });
    FUZZ_CHECK(got.Validators.size() == static_cast<size_t>(std::distance(from, to)));
    size_t i = 0;
    for (auto it = from; it != to; ++it) checkSummary(got.Validators[i++], it->first, it->second);
    FUZZ_CHECK(got.More == (to != validators.end()));
    return got;
  }

  // Pages of `limit`, each after the last of the one before, until one says
  // no more follow: every validator once, in byte order.
  void walkPages(size_t limit) const {
    std::vector<std::string> seen;
    std::optional<std::string> after;
    for (;;) {
      const consensus::ValidatorList page = checkPage(after, limit);
      for (const consensus::ValidatorSummary& v : page.Validators) seen.push_back(v.Address);
      if (!page.More) break;
      FUZZ_CHECK(!page.Validators.empty());
      after = page.Validators.back().Address;
    }
    FUZZ_CHECK(seen.size() == validators.size());
    FUZZ_CHECK(
        std::equal(seen.begin(), seen.end(), validators.begin(), validators.end(),
                   [](const std::string& a, const auto& entry) { return a == entry.first; }));
  }

  // One page of a validator's delegations against the model's; returns how
  // many it held.
  size_t checkDelegationPage(const std::string& validator, uint64_t offset, size_t limit) const {
    const base::Result<consensus::DelegationList> got =
        registry.DelegationPage(validator, offset, limit);
    const auto v = validators.find(validator);
    if (v == validators.end()) {
      FUZZ_CHECK(!got.ok());
      FUZZ_CHECK(got.error().message() == "validator not found");
      return 0;
    }
    FUZZ_CHECK(got.ok());
    const std::vector<consensus::Stake>& copies = v->second.copies;
    const consensus::DelegationList& page = got.value();
    FUZZ_CHECK(page.Total == copies.size());
    const auto from = copies.begin() + static_cast<std::ptrdiff_t>(std::min(offset, page.Total));
    const auto to = pageEnd(from, copies.end(), limit, copyText);
    FUZZ_CHECK(std::equal(page.Delegations.begin(), page.Delegations.end(), from, to, sameStake));
    return page.Delegations.size();
  }

  void readDelegationPage(const std::string& validator, uint8_t offset, size_t limit) const {
    const auto v = validators.find(validator);
    const uint64_t n = v == validators.end() ? 0 : v->second.copies.size();
    (void)checkDelegationPage(validator, offsetOf(offset, n), limit);
  }

  void checkSnapshots() const {
    const auto gotValidators = registry.ValidatorsSnapshot();
    FUZZ_CHECK(gotValidators.size() == validators.size());
    Wide sum = 0;
    uint64_t active = 0;
    for (const auto& [address, want] : validators) {
      const auto it = gotValidators.find(address);
      FUZZ_CHECK(it != gotValidators.end());
      const consensus::Validator& got = it->second;
      FUZZ_CHECK(got.Address == address);
      FUZZ_CHECK(got.TotalStake == want.total);
      FUZZ_CHECK(got.Active == want.active);
      FUZZ_CHECK(got.Commission == consensus::validatorCommission);
      FUZZ_CHECK(got.LastActive == 0);
      FUZZ_CHECK(std::equal(got.Delegators.begin(), got.Delegators.end(), want.copies.begin(),
                            want.copies.end(), sameStake));
      sum += want.total;
      if (want.active) ++active;
    }
    // The model's running totals, which the counts were checked against.
    FUZZ_CHECK(sum == stakeSum);
    FUZZ_CHECK(active == activeCount);

    const auto gotStakes = registry.StakesSnapshot();
    FUZZ_CHECK(gotStakes.size() == stakes.size());
    for (const auto& [address, want] : stakes) {
      const auto it = gotStakes.find(address);
      FUZZ_CHECK(it != gotStakes.end());
      FUZZ_CHECK(sameStake(it->second, want));
    }
    FUZZ_CHECK(sameRewards(registry.RewardsSnapshot(), rewards));
  }

  consensus::Registry registry;
  std::unique_ptr<token::Token> token;

  // The model.
  std::unordered_map<std::string, consensus::Stake> stakes;
  std::map<std::string, ModelValidator, std::less<>> validators;
  std::vector<Reward> rewards;  // unclaimed, in the registry's order
  std::unordered_map<std::string, std::vector<Reward>> pending;  // the same, by address
  Wide stakeSum = 0;
  uint64_t activeCount = 0;
  int64_t lastEpoch = 0;
  std::unordered_map<std::string, uint64_t> balances;
  uint64_t supply;
  uint64_t minted = 0;
  uint64_t failedMints = 0;

  size_t logBudget = 8192;  // rewards logged by claims and distributions
  uint32_t bulkLeft = 2048;
};

// Below 128 a small supply; above it one that leaves room for 2^k - 1 units
// more, so that mints fail once the room is taken.
uint64_t supplyOf(uint8_t b) { return b < 128 ? b : maxUnits - ((uint64_t{1} << (b & 63u)) - 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = [] {
    base::SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)silenced;
  Reader in(data, size);
  Harness harness(supplyOf(in.byte()));
  while (!in.empty()) harness.Step(in);
  harness.CheckAll();
  return 0;
}
