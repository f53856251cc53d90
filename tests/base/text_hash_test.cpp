#include "base/text_hash.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {

using Key = std::array<unsigned char, 16>;

// OpenSSL's SipHash with one compression and three finalization rounds.
uint64_t OpensslSipHash13(const Key& key, std::string_view text) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int compression = 1, finalization = 3;
  size_t size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &compression),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &finalization),
                               OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_END};
  unsigned char out[8] = {};
  size_t outLength = 0;
  const bool ok =
      EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
      EVP_MAC_final(ctx, out, &outLength, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok && outLength == 8);
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= uint64_t{out[i]} << (8 * i);
  return value;
}

TEST(TextHashTest, IsSipHash13) {
  std::mt19937_64 random(7);
  Key counting{}, drawn{};
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<unsigned char>(i);
  for (unsigned char& byte : drawn) byte = static_cast<unsigned char>(random());
  std::string text;
  // Every length of a last word, over several whole words; bytes of every value.
  for (size_t length = 0; length <= 40; ++length) {
    for (const Key& key : {counting, drawn}) {
      EXPECT_EQ(base::SipHash13(key, text), OpensslSipHash13(key, text)) << "length " << length;
    }
    text.push_back(static_cast<char>(random()));
  }
}

// libstdc++'s std::hash of a string on 64 bits runs each 8-byte word w
// through mix(w) = shiftMix(w * m) * m, XORs it into the state and
// multiplies the state by m. mix can be inverted, so for any first word of
// a 16-byte text the second can be solved for that leaves the state, and
// the hash, as another text's: texts with one hash can be made at will.
// These are the printable ones of them, the kind a client can send.
std::vector<std::string> TextsWithOneStdHash(size_t count) {
  const uint64_t m = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  uint64_t mInverse = m;  // Newton's iteration for the inverse of an odd number mod 2^64
  for (int i = 0; i < 5; ++i) mInverse *= 2 - m * mInverse;
  const auto shiftMix = [](uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  const auto mix = [&](uint64_t w) { return shiftMix(w * m) * m; };
  const auto unmix = [&](uint64_t v) { return shiftMix(v * mInverse) * mInverse; };
  const auto printable = [](uint64_t w) {
    for (int i = 0; i < 8; ++i) {
      const auto c = static_cast<unsigned char>(w >> (8 * i));
      if (c < '!' || c > '~' || c == '"' || c == '\\') return false;
    }
    return true;
  };
  std::mt19937_64 random(11);
  const auto printableWord = [&] {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w |= uint64_t{'0' + random() % 75} << (8 * i);  // '0'..'z'
    return w;
  };
  const auto text = [](uint64_t first, uint64_t second) {
    std::string t(16, '\0');
    std::memcpy(t.data(), &first, 8);
    std::memcpy(t.data() + 8, &second, 8);
    return t;
  };
  const uint64_t start = 0xc70f6907 ^ (16 * m);  // libstdc++'s seed, and the length
  const uint64_t a = printableWord(), b = printableWord();
  const uint64_t state = (start ^ mix(a)) * m ^ mix(b);
  std::vector<std::string> texts{text(a, b)};
  while (texts.size() < count) {
    const uint64_t first = printableWord();
    const uint64_t second = unmix(state ^ (start ^ mix(first)) * m);
    if (printable(second)) texts.push_back(text(first, second));
  }
  return texts;
}

// The maps place an address by the top 26 bits of its hash (shard and tag):
// texts made to share std::hash's value must get as many places as any.
TEST(TextHashTest, TextsMadeToCollideUnderAnUnkeyedHashDoNotCollide) {
  const std::vector<std::string> texts = TextsWithOneStdHash(400);
  std::set<size_t> stdHashes, places;
  for (const std::string& t : texts) {
    stdHashes.insert(std::hash<std::string_view>{}(t));
    places.insert(base::HashText(t) >> 38);
  }
  ASSERT_EQ(stdHashes.size(), 1u) << "the texts no longer share one std::hash value";
  // Two of 400 draws of 26 bits share a value once in about 840 runs.
  EXPECT_GE(places.size(), texts.size() - 1);
}

}  // namespace
