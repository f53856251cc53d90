/*
 * Each query holds mu shared, so it waits for a running mint and never sees one half applied.
 */
#include <mutex>

#include "token/token.h"

namespace token {

uint64_t Token::TotalSupply() const {
  std::shared_lock lock(mu);
  return totalSupply;
}

uint64_t Token::BalanceOf(std::string_view address) const {
  std::shared_lock lock(mu);
  auto it = balances.find(address);
  return it == balances.end() ? 0 : it->second;
}

}  // namespace token
