// crypto: SHA-256, the node's ECDSA P-256 keys, their public-key text and raw
// ECDSA signing and verification.
//
// Keys are immutable once made; a const key may be used from several threads
// at once. OpenSSL stays behind this header: callers see only these types.
#ifndef NODE_CRYPTO_CRYPTO_H_
#define NODE_CRYPTO_CRYPTO_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace crypto {

namespace internal {
struct PkeyFree {
  void operator()(evp_pkey_st* key) const;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;
}  // namespace internal

// An ECDSA private key with its public point.
class PrivateKey {
 public:
  explicit PrivateKey(internal::PkeyPtr key) : pkey(std::move(key)) {}
  evp_pkey_st* get() const { return pkey.get(); }

 private:
  internal::PkeyPtr pkey;
};

// An ECDSA public key.
class PublicKey {
 public:
  explicit PublicKey(internal::PkeyPtr key) : pkey(std::move(key)) {}
  evp_pkey_st* get() const { return pkey.get(); }

 private:
  internal::PkeyPtr pkey;
};

struct KeyPair {
  PrivateKey privateKey;
  // SubjectPublicKeyInfo DER as lower-case hex: 182 characters for P-256.
  std::string publicKeyText;
};

// The SHA-256 digest of `data`. Fails only when OpenSSL cannot hash (no
// provider offers SHA-256, or it runs out of memory).
using Sha256Digest = std::array<uint8_t, 32>;
[[nodiscard]] base::Result<Sha256Digest> Sha256(std::string_view data);

// A fresh P-256 key pair from the system's secure random source.
[[nodiscard]] base::Result<KeyPair> GenerateKeyPair();

// The public key a public-key text names. Fails with "empty public key",
// "failed to decode public key: ...", "failed to parse public key: ..." or
// "not an ECDSA public key".
[[nodiscard]] base::Result<PublicKey> ParsePublicKey(std::string_view pubKeyHex);

// The public-key text of a key: SubjectPublicKeyInfo DER as lower-case hex.
[[nodiscard]] base::Result<std::string> PublicKeyText(const PublicKey& key);

// ECDSA signature of `message` with a fresh random nonce; only the message's
// leftmost bits take part, as many as the curve order has. Returns r then s,
// each big-endian and left-padded to the order's byte length (64 bytes in all
// for P-256).
[[nodiscard]] base::Result<std::string> SignEcdsa(const PrivateKey& key, std::string_view message);

// True when (r, s), read as unsigned big-endian numbers, is a valid ECDSA
// signature of `message` under `key`, with the same truncation as SignEcdsa.
// Never fails otherwise: every problem is false.
bool VerifyEcdsa(const PublicKey& key, std::string_view message, std::string_view r,
                 std::string_view s);

}  // namespace crypto

#endif  // NODE_CRYPTO_CRYPTO_H_
