/*
 * Checks the text form of public keys, which is the hex of their SubjectPublicKeyInfo DER.
 * Generated keys must have one exact layout, and parsing a key and writing it again must give the
 * lower-case text back. The rejection table edits valid text at fixed hex offsets, spells out
 * short DER or builds odd keys with OpenSSL, then compares the start of the error to see which
 * step refused: decoding, parsing or the check of the key type.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "tests/crypto/openssl_keys.h"

namespace {

// SEQUENCE, AlgorithmIdentifier {id-ecPublicKey, prime256v1}, BIT STRING
// header, then 04: the uncompressed point marker.
constexpr char p256Prefix[] =
    "3059301306072a8648ce3d020106082a8648ce3d030107034200"
    "04";

std::string generatedText() {
  auto pair = crypto::GenerateKeyPair();
  EXPECT_TRUE(pair.ok()) << pair.error().message();
  return pair.ok() ? pair.value().publicKeyText : std::string();
}

std::string textOf(const crypto::PublicKey& key) {
  auto text = crypto::PublicKeyText(key);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? text.value() : std::string();
}

TEST(GenerateKeyPairTest, TextIsUncompressedNamedCurveP256Spki) {
  std::string first;
  for (int i = 0; i < 20; ++i) {
    std::string text = generatedText();
    // 91 bytes in hex: 27 for the prefix with its 04 marker and 32 each for X and Y. The assertion
    // also keeps the substr(54) calls below within the text.
    ASSERT_EQ(text.size(), 182u);
    EXPECT_EQ(text.substr(0, 54), p256Prefix);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
    })) << text;
    if (i == 0) first = text;
    if (i > 0) {
      // Skips the fixed prefix, since only the point can differ between keys.
      EXPECT_NE(text.substr(54), first.substr(54));
    }
  }
}

TEST(ParsePublicKeyTest, GeneratedTextRoundTripsInEitherCase) {
  std::string text = generatedText();
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const std::string& input : {text, upper}) {
    auto key = crypto::ParsePublicKey(input);
    ASSERT_TRUE(key.ok()) << key.error().message();
    // Upper-case input comes back in lower case, so the generated text is the expected value for
    // both.
    EXPECT_EQ(textOf(key.value()), text);
  }
}

TEST(ParsePublicKeyTest, AcceptsEcdsaKeyOnAnotherKnownCurve) {
  auto p384 = testkeys::ecKey("P-384");
  ASSERT_TRUE(p384);
  std::string text = testkeys::spkiHex(p384.get());
  auto key = crypto::ParsePublicKey(text);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(textOf(key.value()), text);
}

// A P-256 key in the encodings the text form does not allow.
std::string p256Spki(const char* param, const char* value) {
  auto key = testkeys::ecKey("P-256");
  testkeys::setParam(key.get(), param, value);
  return testkeys::spkiHex(key.get());
}

// The valid text with the last byte of Y changed: the point leaves the curve.
std::string offCurveText() {
  std::string text = generatedText();
  // One X has at most two Y values on the curve, so a Y with only its last digit changed is not
  // expected to fit.
  text.back() = text.back() == '0' ? '1' : '0';
  return text;
}

TEST(ParsePublicKeyTest, RejectsWithTheStepThatFailed) {
  const std::string valid = generatedText();
  const std::string decode = "failed to decode public key: ";
  const std::string parse = "failed to parse public key: ";
  struct Case {
    const char* name;
    std::string input;
    std::string prefix;
  };
  // "g0" restores the length to 182, leaving the digit as the only error. 180 digits are 90 bytes,
  // where the header 30 59 announces 2 + 89 = 91. A length of 89 fits the short form, so DER
  // forbids writing it as 81 59. The Ed25519 and RSA keys are well-formed, so they get past
  // parsing and fail on the key type.
  const std::vector<Case> cases = {
      {"empty", "", "empty public key"},
      {"odd length", valid.substr(0, 181), decode},
      {"non-hex digit", valid.substr(0, 180) + "g0", decode},
      {"one hex digit", "a", decode},
      {"DER that is no SPKI", "020101", parse},
      {"empty SEQUENCE", "3000", parse},
      {"truncated SPKI", valid.substr(0, 180), parse},
      {"one byte after the SPKI", valid + "00", parse},
      {"long-form length (BER)", "308159" + valid.substr(4), parse},
      {"compressed point", p256Spki(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"),
       parse},
      {"explicit curve parameters", p256Spki(OSSL_PKEY_PARAM_EC_ENCODING, "explicit"), parse},
      {"point not on the curve", offCurveText(), parse},
      // Byte 26 is the key BIT STRING's count of unused bits, which must be 0.
      {"unused bits in the key", valid.substr(0, 52) + "01" + valid.substr(54), parse},
      {"point at infinity", "3019301306072a8648ce3d020106082a8648ce3d03010703020000", parse},
      {"unknown algorithm", "300b300506032a030403020000", parse},
      // The EC algorithm on the SM2 curve, which OpenSSL reads as a kind of
      // key of its own that verifies by another scheme than ECDSA.
      {"EC key on the SM2 curve", testkeys::spkiHex(testkeys::ecKey("SM2").get()), parse},
      {"Ed25519 key", testkeys::spkiHex(testkeys::ed25519Key().get()), "not an ECDSA public key"},
      {"RSA key", testkeys::spkiHex(testkeys::rsaKey().get()), "not an ECDSA public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // spkiHex returns an empty string when OpenSSL cannot encode a key; without this line that
    // would look like a wrong rejection. The std::string makes == compare text, not pointers.
    ASSERT_TRUE(c.name == std::string("empty") || !c.input.empty()) << "fixture not built";
    auto key = crypto::ParsePublicKey(c.input);
    ASSERT_FALSE(key.ok());
    const std::string& message = key.error().message();
    EXPECT_EQ(message.substr(0, c.prefix.size()), c.prefix) << message;
    // Formatted errors carry the reason after their prefix.
    if (c.prefix.back() == ' ') {
      // The prefix alone would pass the comparison above, so the length shows that a reason
      // follows.
      EXPECT_GT(message.size(), c.prefix.size()) << message;
    }
  }
}

TEST(PublicKeyTextTest, NullKeyIsAnError) {
  EXPECT_FALSE(crypto::PublicKeyText(crypto::PublicKey(nullptr)).ok());
}

}  // namespace
