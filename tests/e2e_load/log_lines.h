// Reads the node's log back: the start-up mint, the epoch distribution, the
// claims and the token's mint lines, as the load suite checks them.
//
// A LogLines holds its own copy of the log; use it from one thread.
#ifndef NODE_TESTS_E2E_LOAD_LOG_LINES_H_
#define NODE_TESTS_E2E_LOAD_LOG_LINES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace e2e_load {

// (Address, Amount, Epoch) of one reward record.
using RewardKey = std::tuple<std::string, uint64_t, int64_t>;

// The records of a list printed as [{Address:a Amount:1 Epoch:1} ...];
// addresses must hold no blank.
std::vector<RewardKey> ParseRewardList(std::string_view text);

class LogLines {
 public:
  explicit LogLines(std::string log);

  // The messages, without their date and time, oldest first.
  const std::vector<std::string_view>& Messages() const { return messages; }

  // The address the start-up minted its 10000 units to.
  std::string NodeAddress() const;

  struct Payout {
    uint64_t totalStake = 0;
    std::map<std::string, uint64_t> validators;  // address to TotalStake
    std::vector<RewardKey> rewards;              // the "Epoch Rewards" list
  };
  // The first distribution in the log.
  Payout FirstPayout() const;

  // The list of the last "Remaining rewards after claim" line, as printed.
  std::string LastRemainingRewards() const;

  struct MintTally {
    size_t started = 0;    // "Minting ..." lines
    size_t succeeded = 0;  // "Mint successful: ..." lines
    size_t failed = 0;     // "Mint failed..." lines
    uint64_t mintedSum = 0;
    uint64_t lastTotalSupply = 0;
  };
  MintTally Mints() const;

 private:
  std::string text;
  std::vector<std::string_view> messages;
};

}  // namespace e2e_load

#endif  // NODE_TESTS_E2E_LOAD_LOG_LINES_H_
