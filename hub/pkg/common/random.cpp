/*
 * Draws raw bytes, spells them as hexadecimal and wipes them; a failed draw returns before
 * anything is encoded.
 */
#include "hub/pkg/common/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

namespace hub::common {

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) {
    // 0xa5 gives 'a', then '5'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

}  // namespace hub::common
