#pragma once

// The certificates the provisioning service issues: enrolment certificates
// (by the enrolment CA, with the device's personal signature) and connection
// certificates (by the connection CA), both for TLS client authentication.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/pkg/common/openssl_handles.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::remote::dps {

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
