/*
 * Pins down how a transaction is written as text, hashed, signed and verified. The results build
 * on each other: CanonicalText gives the JSON, CalculateHash its SHA-256 as 64 hex characters, and
 * those characters are what the signature covers. Most tests take the same fixed transaction,
 * change one thing and look at which of these results move. The signature layout is also checked
 * against OpenSSL directly, through helpers that convert between the raw 64 bytes and DER, so a
 * mistake shared by Sign and Verify would still show.
 */
#include "chain/transaction.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "crypto/crypto.h"
#include "tests/crypto/node_keys.h"

namespace {

using testkeys::NodeKeys;

// Builds a fresh object with fixed values on each call, so a test may change its copy freely and
// two calls hash alike. ID, Fee, Data and Signature are not set here.
chain::Transaction sample() {
  chain::Transaction tx;
  tx.Type = "OTC_TRANSFER";
  tx.From = "A";
  tx.To = "B";
  tx.Amount = 100;
  tx.Token = "QMZ";
  tx.Nonce = 1;
  tx.Timestamp = 99;
  return tx;
}

// One change to each of the seven fields the canonical text holds.
struct Change {
  // Only a label for failure messages; the change itself is in apply.
  const char* field;
  std::function<void(chain::Transaction&)> apply;
};
// Each value stays close to the one in sample(): one letter's case, a trailing space, a flipped
// sign. A hash that folded case, trimmed text or dropped the sign would therefore be caught. A
// field added to the canonical text needs an entry here, or the hash and signature tests will not
// cover it.
const std::vector<Change> canonicalChanges = {
    {"type", [](chain::Transaction& tx) { tx.Type = "OTC_TRANSFEr"; }},
    {"from", [](chain::Transaction& tx) { tx.From = "A "; }},
    {"to", [](chain::Transaction& tx) { tx.To = "C"; }},
    {"amount", [](chain::Transaction& tx) { tx.Amount = 101; }},
    {"token", [](chain::Transaction& tx) { tx.Token = "QMR"; }},
    {"nonce", [](chain::Transaction& tx) { tx.Nonce = 2; }},
    {"timestamp", [](chain::Transaction& tx) { tx.Timestamp = -99; }},
};

TEST(TransactionTest, CanonicalTextIsCompactJsonInFieldOrder) {
  struct Case {
    const char* name;
    std::function<void(chain::Transaction&)> apply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"example", [](chain::Transaction&) {},
       R"({"type":"OTC_TRANSFER","from":"A","to":"B","amount":100,"token":"QMZ","nonce":1,"timestamp":99})"},
      {"negative timestamp", [](chain::Transaction& tx) { tx.Timestamp = -5; },
       R"({"type":"OTC_TRANSFER","from":"A","to":"B","amount":100,"token":"QMZ","nonce":1,"timestamp":-5})"},
      {"extreme numbers",
       [](chain::Transaction& tx) {
         // Both limits lie far beyond 2^53, so a writer that passed them through a double would
         // round the digits. The lowest int64_t also has no positive counterpart, which breaks
         // code that negates first and prints the sign separately.
         tx.Amount = std::numeric_limits<uint64_t>::max();
         tx.Nonce = 0;
         tx.Timestamp = std::numeric_limits<int64_t>::min();
       },
       R"({"type":"OTC_TRANSFER","from":"A","to":"B","amount":18446744073709551615,"token":"QMZ","nonce":0,"timestamp":-9223372036854775808})"},
      {"escaped texts",
       [](chain::Transaction& tx) {
         tx.From = "<>&\"\\\x1b\n";
         tx.To = "";
       },
       R"({"type":"OTC_TRANSFER","from":"\u003c\u003e\u0026\"\\\u001b\n","to":"","amount":100,"token":"QMZ","nonce":1,"timestamp":99})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain::Transaction tx = sample();
    c.apply(tx);
    EXPECT_EQ(tx.CanonicalText(), c.text);
  }
}

TEST(TransactionTest, HashCoversExactlyTheCanonicalFields) {
  const std::string base = sample().CalculateHash();
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second, separately built object must give the same hash, so nothing such as the time of the
  // call may enter it.
  EXPECT_EQ(sample().CalculateHash(), base);
  for (const Change& change : canonicalChanges) {
    chain::Transaction tx = sample();
    change.apply(tx);
    EXPECT_NE(tx.CalculateHash(), base) << change.field;
  }
  // These four fields are outside the canonical text, so setting all of them at once must leave
  // the hash as it was.
  chain::Transaction tx = sample();
  tx.ID = "other";
  tx.Fee = 7;
  tx.Data = "memo";
  tx.Signature = "sig";
  EXPECT_EQ(tx.CalculateHash(), base);
}

// The digest of the documented example text, computed with sha256sum.
TEST(TransactionTest, HashIsSha256OfTheCanonicalTextInLowerCaseHex) {
  chain::Transaction tx = sample();
  // The digest below belongs to exactly this text. Asserting the text first makes a change of
  // format fail here, not as a puzzling hash mismatch.
  ASSERT_EQ(
      tx.CanonicalText(),
      R"({"type":"OTC_TRANSFER","from":"A","to":"B","amount":100,"token":"QMZ","nonce":1,"timestamp":99})");
  EXPECT_EQ(tx.CalculateHash(), "90f5bf2db1ce6a2c5ed16b82da8048a897ba99a3c2711bb4c7f125ecbe6c7488");
}

TEST(TransactionTest, NewTransactionFillsDefaultsAndItsId) {
  // The clock is read on both sides of the call because the creation time cannot be known exactly.
  // With whole seconds the two bounds may be equal, hence the inclusive comparisons.
  auto before = std::chrono::system_clock::now();
  chain::Transaction tx = chain::NewTransaction("OTC_TRANSFER", "A", "B", 100);
  auto after = std::chrono::system_clock::now();
  auto seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_EQ(tx.Type, "OTC_TRANSFER");
  EXPECT_EQ(tx.From, "A");
  EXPECT_EQ(tx.To, "B");
  EXPECT_EQ(tx.Amount, 100u);
  EXPECT_EQ(tx.Token, "QMZ");
  EXPECT_EQ(tx.Fee, 0u);
  EXPECT_EQ(tx.Nonce, 0u);
  EXPECT_TRUE(tx.Signature.empty());
  EXPECT_TRUE(tx.Data.empty());
  EXPECT_GE(tx.Timestamp, seconds(before));
  EXPECT_LE(tx.Timestamp, seconds(after));
  EXPECT_EQ(tx.ID, tx.CalculateHash());
}

TEST(TransactionTest, SignedTransactionVerifiesOnlyUnchangedAndUnderItsKey) {
  NodeKeys keys = testkeys::newNodeKeys();
  NodeKeys other = testkeys::newNodeKeys();
  // About one signature half in 256 has a zero top byte and must still fill its 32 bytes.
  // Repeating with different nonces gives such halves a chance to turn up.
  for (int i = 0; i < 50; ++i) {
    chain::Transaction tx = sample();
    tx.Nonce = static_cast<uint64_t>(i);
    ASSERT_TRUE(tx.Sign(keys.privateKey).ok());
    ASSERT_EQ(tx.Signature.size(), 64u);
    ASSERT_TRUE(tx.Verify(&keys.publicKey)) << i;
  }

  chain::Transaction signedTx = sample();
  ASSERT_TRUE(signedTx.Sign(keys.privateKey).ok());
  EXPECT_FALSE(signedTx.Verify(&other.publicKey));
  // A missing key must give a plain false, not a crash.
  EXPECT_FALSE(signedTx.Verify(nullptr));
  for (const Change& change : canonicalChanges) {
    chain::Transaction tx = signedTx;
    change.apply(tx);
    EXPECT_FALSE(tx.Verify(&keys.publicKey)) << change.field;
  }
  // Fee and Data are not signed, so changing them after signing leaves the signature valid.
  chain::Transaction feeChanged = signedTx;
  feeChanged.Fee = 5;
  feeChanged.Data = "memo";
  EXPECT_TRUE(feeChanged.Verify(&keys.publicKey));
}

// OpenSSL's DER form of the signature (r, s), each half read as an unsigned
// big-endian number.
std::string derSignature(std::string_view r, std::string_view s) {
  auto number = [](std::string_view half) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(half.data()),
                     static_cast<int>(half.size()), nullptr);
  };
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free below releases them too;
  // freeing them separately would be a double free.
  ECDSA_SIG_set0(sig, number(r), number(s));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is copied and
  // then released with OPENSSL_free.
  unsigned char* der = nullptr;
  int size = i2d_ECDSA_SIG(sig, &der);
  std::string out = size > 0 ? std::string(reinterpret_cast<char*>(der), size_t(size)) : "";
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// EVP_PKEY_verify does no hashing of its own, so `message` must be the very bytes that were
// signed. It returns 0 for a mismatch and a negative number for an error; comparing with 1 turns
// both into false.
bool opensslVerifies(EVP_PKEY* key, std::string_view message, std::string_view der) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  bool valid =
      ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
      EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                      reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return valid;
}

// OpenSSL's own signature of `message`, as r then s, each 32 bytes
// big-endian; empty if OpenSSL fails.
std::string opensslSignatureHalves(EVP_PKEY* key, std::string_view message) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  // Two 32-byte numbers need at most 2 + 2 * (2 + 33) = 72 bytes in DER, so 128 is ample. derLen
  // goes in as the capacity and comes back as the length used.
  unsigned char der[128];
  size_t derLen = sizeof der;
  std::string out;
  if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
      EVP_PKEY_sign(ctx, der, &derLen, reinterpret_cast<const unsigned char*>(message.data()),
                    message.size()) == 1) {
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate one.
    const unsigned char* in = der;
    if (ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(derLen))) {
      const BIGNUM* r = nullptr;
      const BIGNUM* s = nullptr;
      // r and s still belong to sig and must be read before it is freed.
      ECDSA_SIG_get0(sig, &r, &s);
      out.assign(64, '\0');
      auto* bytes = reinterpret_cast<unsigned char*>(out.data());
      // The padded form keeps leading zeros. Without it a short r would leave its bytes at the
      // wrong offsets within its half.
      if (BN_bn2binpad(r, bytes, 32) != 32 || BN_bn2binpad(s, bytes + 32, 32) != 32) out.clear();
      ECDSA_SIG_free(sig);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The signature's layout, checked with OpenSSL alone rather than through
// the node's own verification: r then s, 32 bytes each, big-endian, signing
// the 64 characters of the hash. Both directions: the node's signature
// verifies under OpenSSL once written as DER (and not with its halves
// swapped), and OpenSSL's own signature of the same text, laid out so,
// passes Verify.
TEST(TransactionTest, SignatureIsRThenSEachThirtyTwoBytesBigEndian) {
  NodeKeys keys = testkeys::newNodeKeys();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    chain::Transaction tx = sample();
    tx.Nonce = static_cast<uint64_t>(i);
    ASSERT_TRUE(tx.Sign(keys.privateKey).ok());
    ASSERT_EQ(tx.Signature.size(), 64u);
    const std::string hash = tx.CalculateHash();
    const std::string_view r = std::string_view(tx.Signature).substr(0, 32);
    const std::string_view s = std::string_view(tx.Signature).substr(32);
    EXPECT_TRUE(opensslVerifies(keys.publicKey.get(), hash, derSignature(r, s)));
    EXPECT_FALSE(opensslVerifies(keys.publicKey.get(), hash, derSignature(s, r)));

    // Only the signature is replaced, so the copy still hashes to the text OpenSSL signed.
    chain::Transaction byOpenssl = tx;
    byOpenssl.Signature = opensslSignatureHalves(keys.privateKey.get(), hash);
    ASSERT_EQ(byOpenssl.Signature.size(), 64u);
    EXPECT_TRUE(byOpenssl.Verify(&keys.publicKey));
  }
}

TEST(TransactionTest, MalformedSignatureBytesAreFalse) {
  NodeKeys keys = testkeys::newNodeKeys();
  chain::Transaction signedTx = sample();
  ASSERT_TRUE(signedTx.Sign(keys.privateKey).ok());
  const std::string good = signedTx.Signature;
  // The first piece contains zero bytes, so its length is given; without it the string would end
  // at the first of them. The pieces add up to 8 + 8 + 16 = 32 bytes, the size of one half.
  const std::string order = std::string("\xff\xff\xff\xff\x00\x00\x00\x00", 8) +
                            std::string(8, '\xff') +
                            "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51";
  struct Case {
    const char* name;
    std::string signature;
  };
  // The first six have a wrong length or arbitrary content. The last two keep one good half and
  // put the other just outside the valid range, which runs from 1 to order - 1.
  const std::vector<Case> cases = {
      {"unsigned", ""},
      {"one byte", "\x01"},
      {"odd length", good + "\x01"},
      {"one byte short", good.substr(0, 63)},
      {"garbage", std::string(64, 'x')},
      {"huge", std::string(1 << 20, '\x7f')},
      {"r = 0", std::string(32, '\0') + good.substr(32)},
      {"s = order", good.substr(0, 32) + order},
  };
  for (const Case& c : cases) {
    chain::Transaction tx = signedTx;
    tx.Signature = c.signature;
    EXPECT_FALSE(tx.Verify(&keys.publicKey)) << c.name;
  }
}

TEST(TransactionTest, FailedSignLeavesSignatureUnchanged) {
  chain::Transaction tx = sample();
  tx.Signature = "previous";
  // A key object that holds no key makes signing fail, which must be reported without touching the
  // old signature.
  crypto::PrivateKey noKey(nullptr);
  base::Error error = tx.Sign(noKey);
  EXPECT_FALSE(error.ok());
  EXPECT_FALSE(error.message().empty());
  EXPECT_EQ(tx.Signature, "previous");
}

// The node's start-up self-check: the ID is fixed at creation with nonce 0,
// the signature covers the transaction as it is when signed, with nonce 1.
TEST(TransactionTest, NonceSetAfterCreationIsSignedButNotInTheId) {
  auto pair = crypto::GenerateKeyPair();
  ASSERT_TRUE(pair.ok());
  // A reference into pair, which lives until the end of the test.
  const std::string& address = pair.value().publicKeyText;
  chain::Transaction tx = chain::NewTransaction("OTC_TRANSFER", address, "recipient_address", 100);
  const std::string idAtCreation = tx.ID;
  tx.Nonce = 1;
  ASSERT_TRUE(tx.Sign(pair.value().privateKey).ok());
  auto key = crypto::ParsePublicKey(address);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(tx.Verify(&key.value()));

  EXPECT_EQ(tx.ID, idAtCreation);
  EXPECT_NE(tx.ID, tx.CalculateHash());
  // Putting the nonce back restores the hash the ID was made from, but the signature was made with
  // nonce 1 and no longer fits.
  chain::Transaction nonceZero = tx;
  nonceZero.Nonce = 0;
  EXPECT_EQ(nonceZero.CalculateHash(), tx.ID);
  EXPECT_FALSE(nonceZero.Verify(&key.value()));
}

}  // namespace
