/*
 * Fills a 32-byte buffer from OpenSSL's generator for private values, spells it out as hexadecimal
 * and wipes the buffer.
 */
#include "hub/pkg/common/psk.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace hub::common {

std::string CreatePSK() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    ERR_clear_error();
    throw std::runtime_error("random source failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string psk;
  psk.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // The high half comes first: 0x3f becomes '3', then 'f'.
    psk.push_back(kDigits[b >> 4]);
    psk.push_back(kDigits[b & 0x0f]);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return psk;
}

}  // namespace hub::common
