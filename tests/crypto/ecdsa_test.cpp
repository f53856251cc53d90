/*
 * Signs messages with ECDSA keys and checks which signatures verify. A signature is r followed by
 * s, each padded to the byte width of the curve's order, so sign returns one string and verify
 * cuts it in the middle. The message is not hashed first: its leading bytes serve directly as the
 * digest, which is why the tests use hash-like text. Negative cases change the key, the message or
 * the halves and expect a plain false from verification.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "base/hex.h"
#include "crypto/crypto.h"
#include "tests/crypto/node_keys.h"
#include "tests/crypto/openssl_keys.h"

namespace {

// The order n of P-256.
constexpr char p256Order[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// A 64-character message, shaped like the hash texts the node signs.
const std::string hashLikeMessage =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

using testkeys::NodeKeys;

// A failed signing is recorded as a test failure and comes back as an empty string, so no missing
// value is read.
std::string sign(const crypto::PrivateKey& key, const std::string& message) {
  auto signature = crypto::SignEcdsa(key, message);
  EXPECT_TRUE(signature.ok()) << signature.error().message();
  return signature.ok() ? signature.value() : std::string();
}

// Cutting at half the length serves both curves used here: 64 bytes give 32 and 32, 96 give 48 and
// 48.
bool verify(const crypto::PublicKey& key, const std::string& message, const std::string& rs) {
  size_t half = rs.size() / 2;
  return crypto::VerifyEcdsa(key, message, rs.substr(0, half), rs.substr(half));
}

std::string bytesFromHex(const std::string& hex) { return base::HexDecode(hex).value(); }

// `half` + n as big-endian bytes: equal to `half` modulo n, but not below n.
std::string plusOrder(const std::string& half) {
  BIGNUM* sum = BN_bin2bn(reinterpret_cast<const unsigned char*>(half.data()),
                          static_cast<int>(half.size()), nullptr);
  // Null makes BN_hex2bn allocate the number, so it has to be freed below.
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, p256Order);
  BN_add(sum, sum, order);
  // Sized from the sum, since adding n can carry past 256 bits into a 33rd byte.
  std::string out(static_cast<size_t>(BN_num_bytes(sum)), '\0');
  BN_bn2bin(sum, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(order);
  BN_free(sum);
  return out;
}

TEST(SignEcdsaTest, SignaturesAreOrderWidthHalvesThatVerify) {
  NodeKeys keys = testkeys::newNodeKeys();
  // Enough signings that some r or s is short and needs its padding.
  for (int i = 0; i < 300; ++i) {
    std::string message = hashLikeMessage.substr(0, 60) + std::to_string(1000 + i);
    std::string rs = sign(keys.privateKey, message);
    // A half starts with a zero byte about once in 256, so 600 halves should hold two or three
    // that would come out short without padding.
    ASSERT_EQ(rs.size(), 64u);
    ASSERT_TRUE(verify(keys.publicKey, message, rs)) << i;
  }

  auto p384 = testkeys::ecKey("P-384");
  // Must come before the move below, which leaves p384 empty.
  auto p384Public = crypto::ParsePublicKey(testkeys::spkiHex(p384.get()));
  ASSERT_TRUE(p384Public.ok());
  crypto::PrivateKey p384Private(std::move(p384));
  std::string rs = sign(p384Private, hashLikeMessage);
  EXPECT_EQ(rs.size(), 96u);
  EXPECT_TRUE(verify(p384Public.value(), hashLikeMessage, rs));
}

TEST(SignEcdsaTest, OnlyTheLeftmostOrderBitsOfTheMessageCount) {
  NodeKeys keys = testkeys::newNodeKeys();
  std::string rs = sign(keys.privateKey, hashLikeMessage);
  std::string tailChanged = hashLikeMessage.substr(0, 32) + std::string(32, 'x');
  std::string byte31Changed = hashLikeMessage;
  // Index 31 is the last byte that counts for a 256-bit order, and the swap picks a different
  // character whatever stood there.
  byte31Changed[31] = byte31Changed[31] == '0' ? '1' : '0';
  EXPECT_TRUE(verify(keys.publicKey, tailChanged, rs));
  EXPECT_TRUE(verify(keys.publicKey, hashLikeMessage.substr(0, 32), rs));
  EXPECT_FALSE(verify(keys.publicKey, byte31Changed, rs));
}

TEST(VerifyEcdsaTest, ReadsHalvesAsNumbersBelowTheOrder) {
  NodeKeys keys = testkeys::newNodeKeys();
  std::string rs = sign(keys.privateKey, hashLikeMessage);
  const std::string r = rs.substr(0, 32);
  const std::string s = rs.substr(32);
  const std::string order = bytesFromHex(p256Order);
  struct Case {
    const char* name;
    std::string r;
    std::string s;
    bool valid;
  };
  // Leading zeros leave a number unchanged, so they are accepted even in large counts. Valid
  // values run from 1 to n - 1; r + n equals r modulo n and would pass if it were reduced instead
  // of refused.
  const std::vector<Case> cases = {
      {"as signed", r, s, true},
      {"leading zero bytes", std::string(1, '\0') + r, std::string(5, '\0') + s, true},
      {"100000 leading zero bytes", std::string(100000, '\0') + r, s, true},
      {"empty r", "", s, false},
      {"empty s", r, "", false},
      {"r = 0", std::string(32, '\0'), s, false},
      {"s = 0", r, std::string(1, '\0'), false},
      {"r = n", order, s, false},
      {"s = n", r, order, false},
      {"r + n", plusOrder(r), s, false},
      {"s + n", r, plusOrder(s), false},
      {"huge r", std::string(100000, '\xff'), s, false},
      {"halves swapped", s, r, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::VerifyEcdsa(keys.publicKey, hashLikeMessage, c.r, c.s), c.valid);
  }
}

TEST(VerifyEcdsaTest, RejectsOtherKeysAndNonEcdsaKeys) {
  NodeKeys keys = testkeys::newNodeKeys();
  NodeKeys other = testkeys::newNodeKeys();
  std::string rs = sign(keys.privateKey, hashLikeMessage);
  EXPECT_FALSE(verify(other.publicKey, hashLikeMessage, rs));

  auto ed25519 = testkeys::ed25519Key();
  // A duplicate, because the original is moved into the private key below.
  crypto::PublicKey edPublic(crypto::internal::PkeyPtr(EVP_PKEY_dup(ed25519.get())));
  EXPECT_FALSE(verify(edPublic, hashLikeMessage, rs));
  EXPECT_FALSE(verify(crypto::PublicKey(nullptr), hashLikeMessage, rs));

  auto notEcdsa = crypto::SignEcdsa(crypto::PrivateKey(std::move(ed25519)), hashLikeMessage);
  ASSERT_FALSE(notEcdsa.ok());
  EXPECT_EQ(notEcdsa.error().message(), "not an ECDSA private key");
  EXPECT_FALSE(crypto::SignEcdsa(crypto::PrivateKey(nullptr), hashLikeMessage).ok());
}

TEST(SignEcdsaTest, OneKeyServesSeveralThreads) {
  NodeKeys keys = testkeys::newNodeKeys();
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized, so no lock is needed;
  // the counts are read after the joins.
  std::vector<int> verified(4, 0);
  for (size_t t = 0; t < verified.size(); ++t) {
    threads.emplace_back([&keys, &verified, t] {
      for (int i = 0; i < 25; ++i) {
        auto rs = crypto::SignEcdsa(keys.privateKey, hashLikeMessage);
        // The size is tested first because substr(32) throws on a string shorter than 32.
        if (rs.ok() && rs.value().size() == 64 &&
            crypto::VerifyEcdsa(keys.publicKey, hashLikeMessage, rs.value().substr(0, 32),
                                rs.value().substr(32))) {
          ++verified[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : verified) EXPECT_EQ(count, 25);
}

}  // namespace
