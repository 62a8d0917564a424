#pragma once

// The client certificate a registration request carries in the header
// "X-KVQ-mtls" (put there by the proxy that terminated the device's TLS):
// percent-decoded, parsed, and verified against the enrolment trust pool.

#include <ctime>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "hub/zorv/remote/service/dps/certificate.hpp"

namespace hub::remote::dps {

inline constexpr std::string_view kClientCertHeader = "X-KVQ-mtls";
// A PEM certificate chain is a few kilobytes; anything far larger is no certificate.
inline constexpr size_t kMaxClientCertHeader = 64 * 1024;

// The trust anchors of client certificates.
class TrustPool {
 public:
  TrustPool();
  ~TrustPool();
  TrustPool(const TrustPool&) = delete;
  TrustPool& operator=(const TrustPool&) = delete;

  // Adds every certificate of the PEM text; false when it held none.
  bool AppendCertsFromPEM(std::string_view pem);
  X509_STORE* Store() const { return store_; }

 private:
  X509_STORE* store_;
};

// Decodes a URL query component: percent escapes, "+" as a space. Nothing
// on a malformed escape.
std::expected<std::string, std::string> QueryUnescape(std::string_view text);

struct HeaderFailure {
  std::string message;  // the answer's text
  std::string detail;   // the verifier's reason, for the log only
};

// The verified certificate of the header's value, or null when the value is
// empty. Verified at `now` for TLS client authentication, with no
// intermediate certificates.
std::expected<CertPtr, HeaderFailure> CertificateFromHeader(std::string_view value, const TrustPool& pool,
                                                            std::time_t now);

// The subject's common name read as a UUID (canonical text), or the UUID
// parser's failure.
std::expected<std::string, std::string> EnrollmentIDOf(X509* cert);

}  // namespace hub::remote::dps
