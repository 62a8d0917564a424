#pragma once

// The certificates the provisioning service issues: enrolment certificates
// (by the enrolment CA, with the device's personal signature) and connection
// certificates (by the connection CA), both for TLS client authentication.

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/logging/logger.hpp"

namespace hub::remote::dps {

// Owning handles of the OpenSSL objects of this package. The shared helpers
// (hub/pkg/common) are reached only through the functions below, so that
// their namespace hub::common never hides the root `common` in the
// framework's headers that include this one.
struct X509Free {
  void operator()(X509* cert) const noexcept;
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A new RSA-2048 key and its PKCS#1 PEM ("RSA PRIVATE KEY").
struct KeyPair {
  KeyPtr key;
  std::string privateKeyPEM;
};
std::expected<KeyPair, std::string> NewKeyPair();
// The certificate of the first PEM block (escaped line ends accepted).
std::expected<CertPtr, std::string> ParseCertificate(std::string_view pem);
// An RSA key in PKCS#1 or PKCS#8 PEM.
std::expected<KeyPtr, std::string> ParsePrivateKey(std::string_view pem);
// A new pre-shared key: 64 lower-case hexadecimal characters.
std::string NewPSK();
// CR LF and backslash-n read as line ends.
std::string UnescapeLineEnds(std::string_view text);

// Carried as JSON in enrolment certificates: {"serial_number":..,"model_name":..}.
struct PersonalSignature {
  std::string SerialNumber;
  std::string ModelName;
};
std::string PersonalSignatureJSON(const PersonalSignature& s);

inline constexpr std::chrono::hours kCertificateValidity{24 * 365};

// A new certificate for `commonName` and the public half of `key`, signed by
// the issuer, valid from `notBefore` for `validity`; its DER bytes.
std::expected<std::vector<std::uint8_t>, std::string> IssueCertificate(
    const logging::LoggerPtr& log, std::string_view commonName, EVP_PKEY* key,
    const std::optional<PersonalSignature>& signature, X509* issuer, EVP_PKEY* issuerKey,
    std::chrono::system_clock::time_point notBefore, std::chrono::seconds validity);

// As IssueCertificate, valid for 365 days from now.
std::expected<std::vector<std::uint8_t>, std::string> CreateCertificate(
    const logging::LoggerPtr& log, std::string_view commonName, EVP_PKEY* key,
    const std::optional<PersonalSignature>& signature, X509* issuer, EVP_PKEY* issuerKey);

// One "CERTIFICATE" PEM block of DER bytes.
std::string CertificatePEM(const std::vector<std::uint8_t>& der);
std::string CertificatePEM(X509* cert);

// The not-after time of the certificate in the first PEM block of the text.
std::expected<std::chrono::system_clock::time_point, std::string> getExpiredAtTime(
    const logging::LoggerPtr& log, std::string_view pem);

}  // namespace hub::remote::dps
