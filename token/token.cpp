/*
 * Builds tokens and checks address length. An initial supply raises only the total, with no
 * balance or event behind it, so the balances add up to the total minus that amount.
 */
#include "token/token.h"

namespace token {

Token::Token(std::string name, std::string symbol, uint8_t decimals, uint64_t initialSupply)
    : Name(std::move(name)),
      Symbol(std::move(symbol)),
      Decimals(decimals),
      totalSupply(initialSupply) {}

std::unique_ptr<Token> NewToken(std::string name, std::string symbol, uint8_t decimals,
                                uint64_t initialSupply) {
  return std::make_unique<Token>(std::move(name), std::move(symbol), decimals, initialSupply);
}

bool validateAddress(std::string_view address) {
  return !address.empty() && address.size() <= maxAddressBytes;
}

}  // namespace token
