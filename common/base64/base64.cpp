/*
 * Encodes bytes with OpenSSL's block encoder into a string sized beforehand.
 */
#include "common/base64/base64.hpp"

#include <openssl/evp.h>

namespace common::base64 {

std::string Encode(std::span<const std::uint8_t> bytes) {
  // 4 bytes make two groups, so 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace common::base64
