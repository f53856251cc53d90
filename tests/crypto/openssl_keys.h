// Test helpers: keys made straight with OpenSSL, including kinds and
// encodings the node never produces itself. Each call makes a fresh key.
#ifndef NODE_TESTS_CRYPTO_OPENSSL_KEYS_H_
#define NODE_TESTS_CRYPTO_OPENSSL_KEYS_H_

#include <cstddef>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/hex.h"
#include "crypto/crypto.h"

namespace testkeys {

inline crypto::internal::PkeyPtr ecKey(const char* curve) {
  return crypto::internal::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

inline crypto::internal::PkeyPtr ed25519Key() {
  return crypto::internal::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

inline crypto::internal::PkeyPtr rsaKey() {
  return crypto::internal::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
}

// Sets one text parameter of an EC key, e.g. its point format or its
// parameter encoding, to change how i2d_PUBKEY writes it.
inline void setParam(EVP_PKEY* key, const char* name, const char* value) {
  EVP_PKEY_set_utf8_string_param(key, name, value);
}

// The SubjectPublicKeyInfo DER of a key as hex; empty if OpenSSL refuses.
inline std::string spkiHex(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key, &der);
  if (size <= 0) return {};
  std::string hex = base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(size)));
  OPENSSL_free(der);
  return hex;
}

}  // namespace testkeys

#endif  // NODE_TESTS_CRYPTO_OPENSSL_KEYS_H_
