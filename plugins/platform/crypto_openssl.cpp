#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "plugins/platform/crypto.hpp"

namespace plugins::platform {

void Md5(std::span<const std::uint8_t> data, std::uint8_t digest[16]) {
  unsigned int n = 16;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
}

void SecureZero(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace plugins::platform
