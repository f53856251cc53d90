// chain::Transaction: the chain's transaction record, its canonical hash and
// its ECDSA signature.
//
// A Transaction is a plain value with no internal locking: share a const one
// freely, but change it from one thread at a time.
#ifndef NODE_CHAIN_TRANSACTION_H_
#define NODE_CHAIN_TRANSACTION_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "crypto/crypto.h"

namespace chain {

// Kind of transaction; the node uses "OTC_TRANSFER".
using TransactionType = std::string;

struct Transaction {
  std::string ID;  // CalculateHash() at creation; not recomputed later
  TransactionType Type;
  std::string From;
  std::string To;
  uint64_t Amount = 0;
  std::string Token;  // "QMZ" for every new transaction
  uint64_t Fee = 0;
  uint64_t Nonce = 0;
  std::string Signature;  // r then s, 32 bytes each for P-256; empty until signed
  std::string Data;
  int64_t Timestamp = 0;  // seconds since the Unix epoch, at creation

  // {"type":..,"from":..,"to":..,"amount":..,"token":..,"nonce":..,"timestamp":..}
  // of the current fields, without white space.
  std::string CanonicalText() const;

  // SHA-256 of CanonicalText() as 64 lower-case hex digits.
  std::string CalculateHash() const;

  // Signs the 64 characters of CalculateHash() (their ASCII bytes) and stores
  // the signature. On error Signature is left unchanged.
  [[nodiscard]] base::Error Sign(const crypto::PrivateKey& key);

  // True when Signature is a valid signature of CalculateHash() under `key`.
  // False for every problem, a missing key or signature included.
  bool Verify(const crypto::PublicKey* key) const;
};

// A transaction with token "QMZ", fee and nonce 0, the current time and its ID.
Transaction NewTransaction(TransactionType type, std::string from, std::string to, uint64_t amount);

}  // namespace chain

#endif  // NODE_CHAIN_TRANSACTION_H_
