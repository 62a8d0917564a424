#pragma once

// For the provisioning tests: certificates of the test's own.

#include <openssl/x509.h>

#include <chrono>
#include <string>

#include "hub/runtime/logging/capture_logger.hpp"
#include "hub/zorv/remote/service/dps/certificate.hpp"

namespace hub::remote::dps::testing {

struct Pair {
  CertPtr cert;
  KeyPtr key;
  std::string pem;
};

// A pair of files as cert.pem and privkey.pem in `dir`.
inline Pair LoadPair(const std::string& certText, const std::string& keyText) {
  Pair p;
  p.cert = std::move(*ParseCertificate(certText));
  p.key = std::move(*ParsePrivateKey(keyText));
  p.pem = CertificatePEM(p.cert.get());
  return p;
}

// A certificate for `cn` issued by `issuer`, valid from `notBefore` for `validity`.
inline std::string Issue(const Pair& issuer, const std::string& cn,
                         std::chrono::system_clock::time_point notBefore, std::chrono::seconds validity,
                         bool signature = true) {
  auto log = std::make_shared<logging::testing::CaptureLogger>();
  auto pair = NewKeyPair();
  auto der = IssueCertificate(
      log, cn, pair->key.get(),
      signature ? std::optional<PersonalSignature>(PersonalSignature{"S", "M"}) : std::nullopt,
      issuer.cert.get(), issuer.key.get(), notBefore, validity);
  return der ? CertificatePEM(*der) : std::string();
}

// Percent-encodes every byte but the unreserved ones, as a proxy does.
inline std::string PercentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace hub::remote::dps::testing
