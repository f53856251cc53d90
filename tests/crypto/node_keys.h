// Test helper: a fresh node key pair with its public key already parsed back
// from its text, the way the node's start-up uses it. Each call makes new keys.
#ifndef NODE_TESTS_CRYPTO_NODE_KEYS_H_
#define NODE_TESTS_CRYPTO_NODE_KEYS_H_

#include <utility>

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace testkeys {

struct NodeKeys {
  crypto::PrivateKey privateKey;
  crypto::PublicKey publicKey;
};

inline NodeKeys newNodeKeys() {
  auto pair = crypto::GenerateKeyPair();
  EXPECT_TRUE(pair.ok());
  auto key = crypto::ParsePublicKey(pair.value().publicKeyText);
  EXPECT_TRUE(key.ok());
  return {std::move(pair.value().privateKey), std::move(key.value())};
}

}  // namespace testkeys

#endif  // NODE_TESTS_CRYPTO_NODE_KEYS_H_
