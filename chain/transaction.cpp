/*
 * Builds transactions, derives their hash from a fixed JSON text, and signs and verifies that
 * hash. Creation, signing and verifying all go through CalculateHash, so they agree only while the
 * hashed fields stay unchanged. ID and Signature are left out of the text, so setting either does
 * not alter the hash.
 */
#include "chain/transaction.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/hex.h"
#include "base/json.h"

namespace chain {
namespace {

// SHA-256 of `text` as lower-case hex; empty only if it cannot be hashed,
// which Sign and Verify treat as a failure.
std::string sha256Hex(std::string_view text) {
  base::Result<crypto::Sha256Digest> digest = crypto::Sha256(text);
  if (!digest.ok()) return {};
  const crypto::Sha256Digest& bytes = digest.value();
  // Two hex digits per byte: the 32-byte digest becomes 64 characters.
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// Field order, spelling and spacing all feed the hash, so changing any of them changes the hash of
// existing transactions and their signatures stop matching.
std::string Transaction::CanonicalText() const {
  std::string out = "{\"type\":";
  base::AppendJsonString(out, Type);
  out += ",\"from\":";
  base::AppendJsonString(out, From);
  out += ",\"to\":";
  base::AppendJsonString(out, To);
  out += ",\"amount\":" + std::to_string(Amount);
  out += ",\"token\":";
  base::AppendJsonString(out, Token);
  out += ",\"nonce\":" + std::to_string(Nonce);
  out += ",\"timestamp\":" + std::to_string(Timestamp);
  out += '}';
  return out;
}

std::string Transaction::CalculateHash() const { return sha256Hex(CanonicalText()); }

base::Error Transaction::Sign(const crypto::PrivateKey& key) {
  std::string hash = CalculateHash();
  if (hash.empty()) return base::Error("failed to hash transaction");
  auto signature = crypto::SignEcdsa(key, hash);
  if (!signature.ok()) return signature.error();
  // Reached only on success; a failed signing leaves the earlier Signature in place.
  Signature = std::move(signature).value();
  return {};
}

bool Transaction::Verify(const crypto::PublicKey* key) const {
  if (Signature.empty() || key == nullptr) return false;
  std::string hash = CalculateHash();
  if (hash.empty()) return false;
  std::string_view signature = Signature;
  // The two halves are passed on separately: 128 characters split into 64 and 64.
  size_t half = signature.size() / 2;
  return crypto::VerifyEcdsa(*key, hash, signature.substr(0, half), signature.substr(half));
}

Transaction NewTransaction(TransactionType type, std::string from, std::string to,
                           uint64_t amount) {
  Transaction tx;
  tx.Type = std::move(type);
  tx.From = std::move(from);
  tx.To = std::move(to);
  tx.Amount = amount;
  tx.Token = "QMZ";
  tx.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Computed last because it covers the fields set above; changing one later leaves ID as it was.
  tx.ID = tx.CalculateHash();
  return tx;
}

}  // namespace chain
