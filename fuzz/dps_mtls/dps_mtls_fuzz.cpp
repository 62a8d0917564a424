// Feeds arbitrary header values to the registration's certificate path
// (percent-decoding, PEM, X.509 parsing, verification and the common name as
// a UUID) against a trust pool of its own: nothing may crash or read outside
// the input, and a value passes only with a certificate of the pool's CA.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "hub/zorv/remote/service/dps/certificate.hpp"
#include "hub/zorv/remote/service/dps/mtls.hpp"

namespace {

using hub::remote::dps::TrustPool;

// A small self-signed CA made once (an EC key keeps the start quick).
const TrustPool& Pool() {
  static TrustPool* pool = [] {
    auto* p = new TrustPool();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = X509_new();
    X509_set_version(ca, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(ca), 1);
    X509_gmtime_adj(X509_getm_notBefore(ca), 0);
    X509_gmtime_adj(X509_getm_notAfter(ca), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(ca), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz CA"), -1, -1, 0);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    X509_set_pubkey(ca, key);
    X509_sign(ca, key, EVP_sha256());
    if (!p->AppendCertsFromPEM(hub::remote::dps::CertificatePEM(ca))) std::abort();
    X509_free(ca);
    EVP_PKEY_free(key);
    return p;
  }();
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = hub::remote::dps::QueryUnescape(in);
  if (decoded && decoded->size() > in.size()) std::abort();
  auto cert = hub::remote::dps::CertificateFromHeader(in, Pool(), std::time(nullptr));
  if (!cert) {
    if (cert.error().message.rfind("Invalid client certificate provided. (", 0) != 0) std::abort();
    return 0;
  }
  if (in.empty() != !*cert) std::abort();
  if (*cert) (void)hub::remote::dps::EnrollmentIDOf(cert->get());
  return 0;
}
