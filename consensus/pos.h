// consensus: the stake registry (validators, stakes), the epoch reward
// distribution and reward claims.
//
// Thread-safe: a Registry keeps Validators, Stakes and Rewards behind one
// mutex that each operation holds from start to end, so every operation sees
// and leaves the three consistent as a whole. DistributeRewards mints on the
// token while holding it; the lock order is registry, then token, then the
// log's, and nothing takes them the other way. A claim writes its log entries
// after it lets the registry go (base::LogBatch); the distribution, once per
// epoch, writes each entry as it goes. The reads (ValidatorPage, AccountView,
// DelegationPage) hold the lock for O(log n) work plus the size of their
// answer, never for a walk over every record, so they cannot stall writers.
//
// Out of memory: a stake, a claim or a distribution whose allocation fails
// throws std::bad_alloc and leaves every record as it was, so the records
// never hold half of an operation (a distribution's shares minted before
// the failure stay minted). UnstakeTokens allocates only its error's text,
// before it changes anything.
#ifndef NODE_CONSENSUS_POS_H_
#define NODE_CONSENSUS_POS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/address_index.h"
#include "base/address_map.h"
#include "base/chunked_list.h"
#include "base/error.h"
#include "token/token.h"

namespace consensus {

// The registry's records name their address once, as their key, and it
// never changes once the record is made.
struct Stake {
  const std::string Address;
  uint64_t Amount = 0;
  // "validator" marks a validator's own stake; staking treats any other type
  // as a delegation, unstaking only "delegator".
  std::string Type{};
  // The validator delegated to; stored but never read for a validator stake.
  std::string Target{};
};

struct Validator {
  const std::string Address;
  uint64_t TotalStake = 0;  // own stake plus delegations
  // Copies, in the order they were made. One validator may be given
  // millions, so the list grows in chunks instead of moving them all.
  base::ChunkedList<Stake> Delegators{};
  double Commission = 0;
  bool Active = false;
  int64_t LastActive = 0;
};

struct Reward {
  std::string Address;
  uint64_t Amount = 0;
  int64_t Epoch = 0;
};

// New units per epoch, as a fraction of the total stake.
inline constexpr double inflationRate = 0.05;
// Every validator's commission.
inline constexpr double validatorCommission = 0.1;
// The least a validator may stake.
inline constexpr uint64_t minValidatorStake = 1000;

// The registry's sizes and totals, kept up to date by every operation so
// that reading them costs no scan.
struct RegistryCounts {
  uint64_t Validators = 0;        // validator records (never removed)
  uint64_t ActiveValidators = 0;  // of those, the ones marked Active
  uint64_t Stakes = 0;            // stake records
  uint64_t UnclaimedRewards = 0;  // reward records not yet claimed
  // The sum of the validators' totals, stopping at 2^64 - 1 as the
  // distribution's sum does.
  uint64_t TotalStake = 0;
  int64_t LastEpoch = 0;       // the last epoch paid; 0 before any distribution
  uint64_t RewardsMinted = 0;  // shares the distributions minted
  uint64_t FailedMints = 0;    // shares recorded although their mint failed
};

// A validator record as the reads hand it out: its delegation list is
// counted, not copied.
struct ValidatorSummary {
  std::string Address;
  uint64_t TotalStake = 0;
  uint64_t Delegators = 0;  // delegation copies on record
  double Commission = 0;
  bool Active = false;
};

// A page stops early, after the record that brings the texts it has copied
// (addresses, and a delegation's type and target) to this many bytes. One
// record's texts may be as long as a request body, and a page of a thousand
// such would copy a gigabyte under the lock and answer with more; a page of
// a thousand ordinary records holds a few dozen KiB. A page that is not the
// last holds at least one record.
inline constexpr size_t pageTextBytes = 1024 * 1024;

// One page of validators in byte order of address.
struct ValidatorList {
  std::vector<ValidatorSummary> Validators;
  bool More = false;  // another validator follows the page's last one
};

// What the registry holds for one address.
struct Account {
  std::optional<Stake> StakeRecord;
  std::optional<ValidatorSummary> ValidatorRecord;
  // Its unclaimed rewards in the registry's order, and their sum, stopping
  // at 2^64 - 1.
  std::vector<Reward> PendingRewards;
  uint64_t PendingTotal = 0;
};

// One page of a validator's delegation copies, in the order they were made.
struct DelegationList {
  std::vector<Stake> Delegations;
  uint64_t Total = 0;  // the length of the whole list
};

// {Address:abc Amount:45 Epoch:1}
std::string RewardText(const Reward& reward);
// [{...} {...}], [] when empty.
std::string RewardListText(const std::vector<Reward>& rewards);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Records a stake. Fails with "stake amount must be positive", "minimum
  // validator stake is 1000 VoderA", "validator not found" (the stake record
  // stays) or "stake amount causes total stake overflow" (nothing changes).
  [[nodiscard]] base::Error StakeTokens(std::string_view address, std::string_view target,
                                        uint64_t amount, std::string_view stakeType);

  // Withdraws stake from the address's record and from the validator it
  // counts towards: the delegation's target for type "delegator", otherwise
  // the address's own validator record. Fails with "insufficient stake",
  // changing nothing, when the record holds less than `amount` or that
  // validator record does not exist. A validator's total stops at 0.
  [[nodiscard]] base::Error UnstakeTokens(std::string_view address, uint64_t amount);

  // Pays one epoch: mints each validator's and delegator's share on `token`,
  // appends the rewards to Rewards and returns those of this call. A share
  // whose mint fails is still recorded. The sum of all totals stops at
  // 2^64 - 1; a share that is no finite number in [0, 2^64) (0/0 when every
  // total is 0) counts as 0 and is neither minted nor recorded.
  std::vector<Reward> DistributeRewards(int64_t epoch, token::Token& token);

  // Hands out and removes every unclaimed reward of `address`; fails with
  // "no rewards available" when it has none. `prepare`, when given, is
  // called with the rewards about to be handed out, under the lock and
  // before any record changes: a caller makes its answer there, so that no
  // claim is carried out whose answer could not be made. If it throws, the
  // claim changes and logs nothing.
  [[nodiscard]] base::Result<std::vector<Reward>> ClaimRewards(
      std::string_view address,
      const std::function<void(const std::vector<Reward>&)>& prepare = nullptr);

  // The registry's counts, read under the lock in constant time.
  RegistryCounts Counts() const;

  // At most `limit` validators whose addresses come strictly after `after`
  // in byte order (no `after`: from the first), fewer where their addresses
  // reach pageTextBytes, and whether more follow.
  ValidatorList ValidatorPage(std::optional<std::string_view> after, size_t limit) const;

  // The stake record, validator record and unclaimed rewards of `address`.
  // The work under the lock grows with that address's rewards only.
  Account AccountView(std::string_view address) const;

  // At most `limit` delegation copies of `validator` from position `offset`
  // (past the end: none), fewer where their texts reach pageTextBytes;
  // fails with "validator not found".
  [[nodiscard]] base::Result<DelegationList> DelegationPage(std::string_view validator,
                                                            uint64_t offset, size_t limit) const;

  // Copies of the collections, taken under the lock (tests, diagnostics).
  std::unordered_map<std::string, Validator> ValidatorsSnapshot() const;
  std::unordered_map<std::string, Stake> StakesSnapshot() const;
  std::vector<Reward> RewardsSnapshot() const;

 private:
  // Stores the stake record of `address`, overwriting an earlier one in
  // place. When an allocation fails it throws and changes nothing. Called
  // with mu held.
  void storeStake(const base::AddressKey& address, std::string_view target, uint64_t amount,
                  std::string_view stakeType);
  // Sets a validator's total and Active flag, keeping the counts in step.
  // Called with mu held.
  void setValidatorTotal(Validator& validator, uint64_t total, bool active);

  // Makes `validator` (`isNew`: just made, not yet in the index) a fresh
  // validator of total `amount` with no delegators and hands back the
  // delegator list it had, so the caller can free it after unlocking.
  // Allocates nothing: for a new validator, validatorOrder.Reserve() must
  // have been called. Called with mu held.
  base::ChunkedList<Stake> resetValidator(Validator& validator, bool isNew, uint64_t amount);

  // The unclaimed rewards of one address, in the order they sit in Rewards,
  // without the address repeated.
  struct RewardShare {
    uint64_t Amount = 0;
    int64_t Epoch = 0;
  };
  struct PendingRewards {
    const std::string Address;
    std::vector<RewardShare> Shares{};
  };

  // The summary of a stored validator. Called with mu held.
  static ValidatorSummary summaryOf(const Validator& validator);

  mutable std::mutex mu;
  base::AddressMap<Validator> Validators;  // guarded by mu; stored ones never removed
  // Guarded by mu: every validator, by address. The map's records never
  // move, and a validator once stored is never removed, so the index's
  // pointers stay valid.
  base::AddressIndex<Validator> validatorOrder;
  base::AddressMap<Stake> Stakes;  // guarded by mu; at most one per address
  std::vector<Reward> Rewards;     // guarded by mu, oldest first
  // Guarded by mu: Rewards grouped by address, an entry for each address
  // with at least one reward there.
  base::AddressMap<PendingRewards> pending;
  // Guarded by mu: the exact sum of every validator's TotalStake (it cannot
  // overflow 128 bits: fewer than 2^64 records of at most 2^64 - 1 each),
  // the number of active validators and the last epoch paid.
  __extension__ unsigned __int128 stakeSum = 0;
  uint64_t activeValidators = 0;
  int64_t lastEpoch = 0;
  uint64_t rewardsMinted = 0;  // guarded by mu
  uint64_t failedMints = 0;    // guarded by mu
};

// The process-wide registry that the start-up, the API and the reward task
// share, created empty on first use.
Registry& DefaultRegistry();

}  // namespace consensus

#endif  // NODE_CONSENSUS_POS_H_
