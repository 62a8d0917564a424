/*
 * Reads an RSA private key from PEM text: escaped line ends are restored, the first block is
 * decoded, and its bytes are tried as PKCS#1, then as PKCS#8. The block's label is not consulted;
 * the bytes alone decide. Both routes must pass IsRSAKeyPair before a key is returned.
 */
#include "hub/pkg/common/rsa_key.hpp"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>

#include "hub/pkg/common/pem.hpp"

namespace hub::common {

namespace {

struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* ctx) const noexcept { OSSL_DECODER_CTX_free(ctx); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const noexcept { PKCS8_PRIV_KEY_INFO_free(info); }
};

std::string ReplaceEscapedNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The four characters `a\nb` become three. The length test comes before the look ahead, so a
    // backslash at the very end is copied as it is.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool IsRSAKeyPair(const EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return false;
  }
  // "d" is the private exponent, which a public key lacks. The call allocates a copy when given a
  // null pointer, so the copy is wiped and freed here; freeing null does nothing.
  BIGNUM* d = nullptr;
  const bool has_private = EVP_PKEY_get_bn_param(key, "d", &d) == 1 && d != nullptr;
  BN_clear_free(d);
  return has_private;
}

// The DER RSAPrivateKey structure of PKCS#1.
EvpPkeyPtr ParsePKCS1(const std::vector<unsigned char>& der) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) {
    return nullptr;
  }
  const unsigned char* data = der.data();
  std::size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(ctx.get(), &data, &left);
  EvpPkeyPtr key(raw);
  // The decoder lowers `left` by what it consumed, so a rest means that bytes follow the key.
  if (ok != 1 || left != 0 || !key || !IsRSAKeyPair(key.get())) {
    return nullptr;
  }
  return key;
}

// The DER PrivateKeyInfo structure of PKCS#8, of any algorithm.
std::expected<EvpPkeyPtr, std::string> ParsePKCS8(const std::vector<unsigned char>& der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return std::unexpected("input too large");
  }
  const unsigned char* cursor = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) {
    return std::unexpected("malformed PKCS#8 structure");
  }
  // d2i moves `cursor` past the structure it read; stopping short of the end means extra bytes.
  if (cursor != der.data() + der.size()) {
    return std::unexpected("trailing data after PKCS#8 structure");
  }
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    return std::unexpected("unsupported or malformed PKCS#8 private key");
  }
  return key;
}

}  // namespace

std::expected<EvpPkeyPtr, std::string> ParseRSAPrivateKey(std::string_view pem) {
  auto block = DecodeFirstPEMBlock(ReplaceEscapedNewlines(pem));
  if (!block) {
    return std::unexpected(std::string("failed to decode the key string"));
  }
  if (auto key = ParsePKCS1(block->bytes)) {
    return key;
  }
  // Failing here is normal for a PKCS#8 key, so the errors of the first try are dropped before the
  // second.
  ERR_clear_error();
  auto key = ParsePKCS8(block->bytes);
  ERR_clear_error();
  if (!key) {
    // The reason is the one from PKCS#8, even when the block was meant as PKCS#1.
    return std::unexpected(std::string("failed to parse DER private key error: " + key.error()));
  }
  // PKCS#8 can carry other algorithms, so a key that parsed well may still be refused here.
  if (!IsRSAKeyPair(key->get())) {
    return std::unexpected(std::string("private key is not an RSA key"));
  }
  return std::move(*key);
}

}  // namespace hub::common
