#pragma once

#include <expected>
#include <string>

#include "hub/pkg/common/openssl_handles.hpp"

namespace hub::common {

struct RSAKeypair {
  EvpPkeyPtr RSAPrivateKey;
  std::string PublicKeyPEM;   // "RSA PUBLIC KEY" block, PKCS#1
  std::string PrivateKeyPEM;  // "RSA PRIVATE KEY" block, PKCS#1
};

// A new 2048-bit RSA key (two primes, exponent 65537) from the system's
// cryptographic random source, with both halves written as PKCS#1 PEM.
std::expected<RSAKeypair, std::string> CreateRSAKeyPair();

}  // namespace hub::common
