// token::Token: the node's one fungible token, its balances, total supply and
// event list. Minting is the only way units come into existence.
//
// Thread-safe: every Token guards its supply, balances and events with its own
// reader-writer lock `mu`. Mint holds it exclusively from its overflow checks
// to its return, so the success and event lines of one mint are never split by
// those of another; TotalSupply and the other readers hold it shared.
#ifndef NODE_TOKEN_TOKEN_H_
#define NODE_TOKEN_TOKEN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/text_hash.h"

namespace token {

// Kind of event; Mint writes "Mint".
using EventType = std::string;

struct Event {
  EventType Type;
  std::string From;  // empty for a mint
  std::string To;
  uint64_t Amount = 0;
};

// The text form of an event, {Type:Mint From: To:abc Amount:45}.
std::string EventText(const Event& event);

// The longest address the token accepts, in bytes.
inline constexpr size_t maxAddressBytes = 255;

class Token {
 public:
  Token(std::string name, std::string symbol, uint8_t decimals, uint64_t initialSupply);
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  std::string Name;
  std::string Symbol;
  uint8_t Decimals;

  // Credits `amount` new units to `to` and logs the call. Fails with "invalid
  // address" (empty, or longer than 255 bytes), "amount must be > 0", "mint
  // amount causes balance overflow" or "mint amount causes total supply
  // overflow", in that order of checking; a failed mint changes nothing.
  // Out of memory it throws std::bad_alloc, and changes nothing either.
  [[nodiscard]] base::Error Mint(std::string_view to, uint64_t amount);

  // Sum of all units ever minted plus the initial supply.
  uint64_t TotalSupply() const;
  // Balance of `address`; 0 for an address never credited.
  uint64_t BalanceOf(std::string_view address) const;
  // A copy of every event emitted, oldest first.
  std::vector<Event> Events() const;

 private:
  // Appends to `events`; called with `mu` held exclusively.
  void emitEvent(Event event);

  uint64_t totalSupply;  // guarded by mu
  // Keyed by address with the keyed hash (base::TextHash), which takes a
  // string_view too: a lookup by a view copies nothing.
  std::unordered_map<std::string, uint64_t, base::TextHash, std::equal_to<>>
      balances;  // guarded by mu
  // Allowances per owner and spender; kept with the ledger, though no
  // operation of the node reads or changes them.
  std::unordered_map<std::string, std::unordered_map<std::string, uint64_t>> allowances;
  mutable std::shared_mutex mu;
  std::vector<Event> events;  // guarded by mu
};

// A new token with no balances and no events. The initial supply becomes the
// starting total supply and is credited to no address.
std::unique_ptr<Token> NewToken(std::string name, std::string symbol, uint8_t decimals,
                                uint64_t initialSupply);

// True when `address` is 1 to 255 bytes long.
bool validateAddress(std::string_view address);

}  // namespace token

#endif  // NODE_TOKEN_TOKEN_H_
