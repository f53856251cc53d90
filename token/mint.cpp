#include <limits>
#include <mutex>

#include "base/log.h"
#include "token/token.h"

namespace token {

base::Error Token::Mint(std::string_view to, uint64_t amount) {
  base::Logf("Minting {} tokens to {}", amount, to);
  auto fail = [](const char* message) {
    base::Error err(message);
    base::Logf("Mint failed: {}", err.message());
    return err;
  };
  if (!validateAddress(to)) return fail("invalid address");
  if (amount == 0) return fail("amount must be > 0");

  constexpr uint64_t maxAmount = std::numeric_limits<uint64_t>::max();
  std::unique_lock lock(mu);
  auto it = balances.find(to);
  uint64_t balance = it == balances.end() ? 0 : it->second;
  if (balance > maxAmount - amount) return fail("mint amount causes balance overflow");
  if (totalSupply > maxAmount - amount) return fail("mint amount causes total supply overflow");

  // Whatever may fail to allocate comes before the balance changes, or is
  // undone: out of memory, a mint throws and changes nothing. The log
  // entries of the change are made first (an address to escape, or a long
  // one, takes memory) and written once it is done. The event is on the
  // list before the balance moves, which no reader can see while the lock
  // is held.
  Event event{.Type = "Mint", .From = "", .To = std::string(to), .Amount = amount};
  base::LogBatch log;
  log.Logf("Mint successful: Balances[{}]={}, TotalSupply={}", to, balance + amount,
           totalSupply + amount);
  log.Logf("Event emitted for mint: {}", EventText(event));
  emitEvent(std::move(event));
  if (it == balances.end()) {
    try {
      it = balances.emplace(std::string(to), 0).first;
    } catch (...) {
      events.pop_back();
      throw;
    }
  }
  it->second = balance + amount;
  totalSupply += amount;
  log.WriteReleasing(lock);
  return {};
}

}  // namespace token
