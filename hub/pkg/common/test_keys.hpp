#pragma once

// Key and certificate material made fresh by each test run, so no key is
// built into the sources.
#include <string>

#include "hub/pkg/common/openssl_handles.hpp"

namespace hub::common::testing {

// A small RSA key: fast to make, and size does not matter to the parsers.
EvpPkeyPtr NewRsaKey();
EvpPkeyPtr NewEcKey();

std::string Pkcs1PrivatePem(const EVP_PKEY* key);  // "RSA PRIVATE KEY"
std::string Pkcs8PrivatePem(const EVP_PKEY* key);  // "PRIVATE KEY"

// A self-signed certificate for `key` with the given common name.
X509Ptr SelfSignedCert(EVP_PKEY* key, const std::string& common_name);
std::string CertPem(X509* cert);
std::string CommonName(X509* cert);

// `text` with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// A PEM block of `type` around arbitrary bytes, 64 columns a line.
std::string PemOf(const std::string& type, const std::string& bytes);

}  // namespace hub::common::testing
