// Fuzz target: the public-key text parser. An input whose first byte is NUL
// holds raw DER after that byte and is hex-encoded first, so mutations reach
// the DER reader directly; any other input is the text itself.
//
// Properties: ParsePublicKey never crashes; every failure message starts
// with one of the four fixed prefixes; a key that parses writes back as the
// input in lower case, and the upper-case input parses to the same key.
#include <string>
#include <string_view>

#include "base/hex.h"
#include "crypto/crypto.h"
#include "fuzz/check.h"

namespace {

constexpr std::string_view failurePrefixes[] = {
    "empty public key",
    "failed to decode public key: ", "failed to parse public key: ", "not an ECDSA public key"};

// `text` with its ASCII letters in one case.
std::string inCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text of a freshly generated key parses back to that key: checked once.
bool generatedKeyRoundTrips() {
  auto pair = crypto::GenerateKeyPair();
  FUZZ_CHECK(pair.ok());
  auto key = crypto::ParsePublicKey(pair.value().publicKeyText);
  FUZZ_CHECK(key.ok());
  auto text = crypto::PublicKeyText(key.value());
  FUZZ_CHECK(text.ok() && text.value() == pair.value().publicKeyText);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool roundTrip = generatedKeyRoundTrips();
  FUZZ_CHECK(roundTrip);

  std::string_view raw = fuzz::AsText(data, size);
  const std::string text =
      !raw.empty() && raw[0] == '\0' ? base::HexEncode(raw.substr(1)) : std::string(raw);

  auto key = crypto::ParsePublicKey(text);
  if (!key.ok()) {
    const std::string& message = key.error().message();
    bool known = false;
    for (std::string_view prefix : failurePrefixes) known = known || message.starts_with(prefix);
    FUZZ_CHECK(known);
    return 0;
  }
  auto written = crypto::PublicKeyText(key.value());
  FUZZ_CHECK(written.ok());
  FUZZ_CHECK(written.value() == inCase(text, false));
  auto upper = crypto::ParsePublicKey(inCase(text, true));
  FUZZ_CHECK(upper.ok());
  auto upperWritten = crypto::PublicKeyText(upper.value());
  FUZZ_CHECK(upperWritten.ok() && upperWritten.value() == written.value());
  return 0;
}
