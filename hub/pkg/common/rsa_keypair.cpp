/*
 * Generates an RSA key and writes it out twice as PEM, once with its private half and once with
 * the public half alone. Both texts come from the one key object that is returned beside them, so
 * the three belong together. The caller gets the complete set or an error text.
 */
#include "hub/pkg/common/rsa_keypair.hpp"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>

namespace hub::common {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* ctx) const noexcept { OSSL_ENCODER_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

EvpPkeyPtr GenerateKey() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // The order matters: the null test guards the calls after it, and keygen_init must come before
  // the size and prime count can be set.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1) {
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return EvpPkeyPtr(key);
}

// `selection` picks the private or the public half; "type-specific" is PKCS#1.
std::optional<std::string> EncodePKCS1(const EVP_PKEY* key, int selection) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr));
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  // One test covers a failed context, a failed BIO and a failed encoding; the owners free whatever
  // was made.
  if (!ctx || !bio || OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1) {
    return std::nullopt;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) {
    return std::nullopt;
  }
  // `data` points into the BIO's own buffer, which goes away on return, so the text is copied out
  // first.
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

std::expected<RSAKeypair, std::string> CreateRSAKeyPair() {
  RSAKeypair pair;
  pair.RSAPrivateKey = GenerateKey();
  if (!pair.RSAPrivateKey) {
    ERR_clear_error();
    return std::unexpected(std::string("failed to generate RSA key"));
  }
  // EVP_PKEY_KEYPAIR yields an RSA PRIVATE KEY block, EVP_PKEY_PUBLIC_KEY an RSA PUBLIC KEY block.
  auto private_pem = EncodePKCS1(pair.RSAPrivateKey.get(), EVP_PKEY_KEYPAIR);
  auto public_pem = EncodePKCS1(pair.RSAPrivateKey.get(), EVP_PKEY_PUBLIC_KEY);
  // Both encodings are checked before either is stored, so half a pair is never returned.
  if (!private_pem || !public_pem) {
    ERR_clear_error();
    return std::unexpected(std::string("failed to encode RSA key"));
  }
  pair.PrivateKeyPEM = std::move(*private_pem);
  pair.PublicKeyPEM = std::move(*public_pem);
  return pair;
}

}  // namespace hub::common
