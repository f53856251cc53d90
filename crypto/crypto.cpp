#include "crypto/crypto.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "base/hex.h"

namespace crypto {

void internal::PkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

namespace {

// Owning handles for the OpenSSL objects used below.
template <auto FreeFn>
struct Free {
  template <class T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using SpkiPtr = std::unique_ptr<X509_PUBKEY, Free<X509_PUBKEY_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;

// Empty views may carry a null data pointer, which some OpenSSL calls refuse.
const unsigned char* bytesOf(std::string_view s) {
  static const unsigned char noBytes = 0;
  return s.empty() ? &noBytes : reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Drains this thread's OpenSSL error queue into one readable text. Callers
// clear the queue before the calls whose failures they report, so nothing
// stale is included.
std::string queueText() {
  std::string text;
  char line[256];
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? std::string("unknown OpenSSL error") : text;
}

base::Error opensslError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, queueText()));
}

base::Error parseError(std::string_view why) {
  return base::Error(fmt::format("failed to parse public key: {}", why));
}

bool isEc(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "EC") == 1; }

// Byte length of the key's curve order: the width of r and of s.
size_t orderBytes(const EVP_PKEY* key) {
  int bits = EVP_PKEY_get_bits(key);
  return bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 0;
}

// The SubjectPublicKeyInfo DER of a key.
base::Result<std::string> spkiDer(EVP_PKEY* key) {
  ERR_clear_error();
  int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return opensslError("failed to encode public key");
  std::string der(static_cast<size_t>(size), '\0');
  unsigned char* out = bytesOf(der);
  if (i2d_PUBKEY(key, &out) != size) return opensslError("failed to encode public key");
  return der;
}

// An unsigned big-endian number in [1, 2^(8*maxBytes)); null for zero (an
// empty text included) or for a number wider than maxBytes, which can never
// be a valid signature half.
BnPtr signatureHalf(std::string_view bytes, size_t maxBytes) {
  size_t first = bytes.find_first_not_of('\0');
  if (first == std::string_view::npos) return nullptr;
  bytes.remove_prefix(first);
  if (bytes.size() > maxBytes) return nullptr;
  return BnPtr(BN_bin2bn(bytesOf(bytes), static_cast<int>(bytes.size()), nullptr));
}

}  // namespace

base::Result<Sha256Digest> Sha256(std::string_view data) {
  ERR_clear_error();
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytesOf(data), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return opensslError("failed to hash");
  }
  return digest;
}

base::Result<KeyPair> GenerateKeyPair() {
  ERR_clear_error();
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return opensslError("failed to generate key");
  // The node's keys are P-256. Named-curve parameters and an uncompressed
  // point are what the public-key text is defined as; both are OpenSSL's
  // defaults, set here so they stay so.
  char curve[] = "P-256";
  char pointFormat[] = "uncompressed";
  char encoding[] = "named_curve";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, pointFormat, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) {
    return opensslError("failed to generate key");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) return opensslError("failed to generate key");
  internal::PkeyPtr key(raw);

  auto der = spkiDer(key.get());
  if (!der.ok()) return der.error();
  return KeyPair{PrivateKey(std::move(key)), base::HexEncode(der.value())};
}

base::Result<PublicKey> ParsePublicKey(std::string_view pubKeyHex) {
  if (pubKeyHex.empty()) return base::Error("empty public key");
  auto decoded = base::HexDecode(pubKeyHex);
  if (!decoded.ok()) {
    return base::Error("failed to decode public key: " + decoded.error().message());
  }
  const std::string& der = decoded.value();

  ERR_clear_error();
  const unsigned char* in = bytesOf(der);
  SpkiPtr spki(d2i_X509_PUBKEY(nullptr, &in, static_cast<long>(der.size())));
  if (!spki) return parseError(queueText());
  auto used = static_cast<size_t>(in - bytesOf(der));
  if (used != der.size()) {
    return parseError(
        fmt::format("data after the structure ({} of {} bytes)", der.size() - used, der.size()));
  }
  // The reader also takes some BER forms (long-form lengths, for one); only
  // the one DER encoding of the structure is accepted.
  int size = i2d_X509_PUBKEY(spki.get(), nullptr);
  std::string again(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  unsigned char* out = bytesOf(again);
  if (size <= 0 || i2d_X509_PUBKEY(spki.get(), &out) != size || again != der) {
    return parseError("not in DER form");
  }

  // Fails for an algorithm or curve OpenSSL does not know and for a point
  // that is malformed or not on its curve.
  internal::PkeyPtr key(X509_PUBKEY_get(spki.get()));
  if (!key) return parseError(queueText());

  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* point = nullptr;
  int pointLen = 0;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, &point, &pointLen, &algor, spki.get()) != 1) {
    return parseError(queueText());
  }
  if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) {
    return base::Error("not an ECDSA public key");
  }
  // The EC algorithm on a curve OpenSSL reads as a key of another kind (SM2,
  // whose keys verify by a scheme of their own): a curve taken for no ECDSA.
  if (!isEc(key.get())) return parseError("the curve is not one for ECDSA keys");
  int paramType = 0;
  X509_ALGOR_get0(nullptr, &paramType, nullptr, algor);
  if (paramType != V_ASN1_OBJECT) return parseError("curve parameters do not name a curve");
  if (pointLen < 1 || point[0] != 0x04) return parseError("point is not in uncompressed form");
  // The structure can still carry what its re-encoding keeps but the key
  // does not (unused bits declared in the key's BIT STRING, for one); one key
  // has exactly one text, so the key's own encoding must be the input.
  auto canonical = spkiDer(key.get());
  if (!canonical.ok() || canonical.value() != der) return parseError("not the key's own encoding");
  return PublicKey(std::move(key));
}

base::Result<std::string> PublicKeyText(const PublicKey& key) {
  if (key.get() == nullptr) return base::Error("no public key");
  auto der = spkiDer(key.get());
  if (!der.ok()) return der.error();
  return base::HexEncode(der.value());
}

base::Result<std::string> SignEcdsa(const PrivateKey& key, std::string_view message) {
  if (!isEc(key.get())) return base::Error("not an ECDSA private key");
  ERR_clear_error();
  // No digest is set: the message itself is the value ECDSA signs, truncated
  // to the order's bit length.
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t derLen = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &derLen, bytesOf(message), message.size()) <= 0) {
    return opensslError("failed to sign");
  }
  std::string der(derLen, '\0');
  if (EVP_PKEY_sign(ctx.get(), bytesOf(der), &derLen, bytesOf(message), message.size()) <= 0) {
    return opensslError("failed to sign");
  }
  const unsigned char* in = bytesOf(der);
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(derLen)));
  if (!sig) return opensslError("failed to sign");

  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  size_t width = orderBytes(key.get());
  std::string out(2 * width, '\0');
  int w = static_cast<int>(width);
  if (width == 0 || BN_bn2binpad(r, bytesOf(out), w) != w ||
      BN_bn2binpad(s, bytesOf(out) + width, w) != w) {
    return opensslError("failed to sign");
  }
  return out;
}

bool VerifyEcdsa(const PublicKey& key, std::string_view message, std::string_view r,
                 std::string_view s) {
  if (!isEc(key.get())) return false;
  size_t width = orderBytes(key.get());
  BnPtr rNum = signatureHalf(r, width);
  BnPtr sNum = signatureHalf(s, width);
  if (!rNum || !sNum) return false;

  SigPtr sig(ECDSA_SIG_new());
  if (!sig) return false;
  // Takes ownership of both numbers; it fails only for a null one.
  ECDSA_SIG_set0(sig.get(), rNum.release(), sNum.release());
  int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return false;
  std::string der(static_cast<size_t>(size), '\0');
  unsigned char* out = bytesOf(der);
  if (i2d_ECDSA_SIG(sig.get(), &out) != size) return false;

  // OpenSSL rejects r or s not below the order here.
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  bool valid =
      ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
      EVP_PKEY_verify(ctx.get(), bytesOf(der), der.size(), bytesOf(message), message.size()) == 1;
  // A rejected signature leaves entries in the queue; nobody reports them.
  ERR_clear_error();
  return valid;
}

}  // namespace crypto
