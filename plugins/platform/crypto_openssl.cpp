/*
 * MD5, an incremental SHA-256 and single-block AES-128 on top of OpenSSL's EVP interface. Both AES
 * entry points go through one helper that builds a cipher context per call, so nothing is kept
 * between blocks; the SHA-256 object owns one digest context from construction to destruction. Md5
 * and Final write zeros when the digest fails, while a failed block call returns false and leaves
 * the block as it was.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "plugins/platform/crypto.hpp"

namespace plugins::platform {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool Block(const std::uint8_t key[16], std::uint8_t block[16], int encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt) != 1) {
    return false;
  }
  // With padding on, encrypting 16 bytes would give 32, and decrypting would expect padding at the
  // end of the block.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::uint8_t out[32];
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &n, block, 16) != 1 || EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1 ||
      n + tail != 16) {
    OPENSSL_cleanse(out, sizeof out);
    return false;
  }
  for (int i = 0; i < 16; ++i) block[i] = out[i];
  OPENSSL_cleanse(out, sizeof out);
  return true;
}

}  // namespace

void Md5(std::span<const std::uint8_t> data, std::uint8_t out[16]) {
  unsigned int n = 16;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr) != 1) {
    for (int i = 0; i < 16; ++i) out[i] = 0;
  }
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }
void Sha256::Update(std::span<const std::uint8_t> data) {
  if (context_) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size());
}
void Sha256::Final(std::uint8_t out[32]) {
  unsigned int n = 32;
  auto* ctx = static_cast<EVP_MD_CTX*>(context_);
  if (!ctx || EVP_DigestFinal_ex(ctx, out, &n) != 1) {
    for (int i = 0; i < 32; ++i) out[i] = 0;
  }
  // A finished context takes no more data until it is initialised again; this lets the object hash
  // another message.
  if (ctx) EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
}

bool Aes128EncryptBlock(const std::uint8_t key[16], std::uint8_t block[16]) { return Block(key, block, 1); }
bool Aes128DecryptBlock(const std::uint8_t key[16], std::uint8_t block[16]) { return Block(key, block, 0); }

void Wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace plugins::platform
