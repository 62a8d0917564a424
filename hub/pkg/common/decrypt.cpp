/*
 * Decrypts base64 text with AES in ECB mode and strips the padding counted by the last byte. Text,
 * key size and data length are checked in that order before OpenSSL is called, and the first
 * failure decides the message. The output buffer is wiped before it is given up on a failure, and
 * so are the dropped padding bytes.
 */
#include "hub/pkg/common/decrypt.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "hub/pkg/common/base64.hpp"

namespace hub::common {

namespace {

constexpr std::size_t kBlockSize = 16;
// EVP takes int lengths; whole blocks below that bound are fed at a time.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Lets unique_ptr free the context on every return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* CipherForKey(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> DecryptData(std::span<const std::uint8_t> key,
                                                                  std::string_view text) {
  auto data = DecodeBase64Std(text);
  if (!data) {
    return std::unexpected(data.error());
  }
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) {
    return std::unexpected(std::string("invalid AES key size " + std::to_string(key.size())));
  }
  // Refusing empty data also makes the later plain.back() valid, and whole blocks mean OpenSSL has
  // no partial block to hold back.
  if (data->empty() || data->size() % kBlockSize != 0) {
    return std::unexpected(std::string("encrypted data is not a non-empty multiple of 16 bytes"));
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // OpenSSL's own padding is turned off, since it would check each padding byte and keep back the
  // last block until a final call.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("failed to set up AES decryption"));
  }
  std::vector<std::uint8_t> plain(data->size());
  // A chunk is a multiple of 16, so each update must write as much as it reads. Data of 1048592
  // bytes takes two rounds, 1048576 and then 16.
  for (std::size_t offset = 0; offset < data->size(); offset += kChunk) {
    const std::size_t size = std::min(kChunk, data->size() - offset);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data() + offset, &written, data->data() + offset,
                          static_cast<int>(size)) != 1 ||
        static_cast<std::size_t>(written) != size) {
      ERR_clear_error();
      OPENSSL_cleanse(plain.data(), plain.size());
      return std::unexpected(std::string("AES decryption failed"));
    }
  }

  // 16 bytes ending in 3 leave 13. A 0 drops nothing, and a count equal to the length gives an
  // empty result.
  const std::size_t pad = plain.back();
  if (pad > plain.size()) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(std::string("unpad error"));
  }
  // Wiped before the resize, which only shortens the vector and would leave the bytes in its
  // buffer.
  OPENSSL_cleanse(plain.data() + plain.size() - pad, pad);
  plain.resize(plain.size() - pad);
  return plain;
}

}  // namespace hub::common
