/*
 * Issues X.509 client certificates with OpenSSL and reads back their expiry. CreateCertificate
 * supplies the current time and the default validity to IssueCertificate, which fills in the
 * certificate, signs it last and returns DER bytes that CertificatePEM turns into text. Key
 * creation and PEM parsing are passed to the shared helpers, whose results are moved into this
 * package's owning handles. Failures come back as texts, in many cases with the reason taken from
 * OpenSSL's error queue.
 */
#include "hub/zorv/remote/service/dps/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "hub/pkg/common/cert.hpp"
#include "hub/pkg/common/pem.hpp"
#include "hub/pkg/common/psk.hpp"
#include "hub/pkg/common/rsa_key.hpp"
#include "hub/pkg/common/rsa_keypair.hpp"

namespace hub::remote::dps {

namespace {

// The fixed part of every subject the hub issues.
constexpr const char* kCountry = "TW";
constexpr const char* kLocality = "Taipei";
constexpr const char* kStreet = "Zorv Road 1";
constexpr const char* kOrganization = "Zorv Inc.";
constexpr const char* kOrganizationalUnit = "Software Service";

// One overload for each OpenSSL type lets a single Ptr template pick the matching free function. A
// type needs its own overload here before Ptr can hold it.
struct Deleter {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(AUTHORITY_KEYID* p) const { AUTHORITY_KEYID_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Deleter>;

// Reports the oldest queued error, usually the root cause, and empties the rest so that a later
// failure on this thread does not report a stale reason. With an empty queue the result is just
// `what`.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The -1 appends at the end and the 0 starts a new name component, so the order of the calls is
// the order of the subject. With MBSTRING_UTF8 OpenSSL picks the string type and applies its
// length limits; with V_ASN1_UTF8STRING the bytes are stored as they are under that type.
bool AddText(X509_NAME* name, int nid, int type, std::string_view value) {
  return X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

}  // namespace

// Defined here because the header includes only the OpenSSL type declarations, not the free
// functions.
void X509Free::operator()(X509* cert) const noexcept { X509_free(cert); }
void PKeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

std::expected<KeyPair, std::string> NewKeyPair() {
  auto pair = common::CreateRSAKeyPair();
  if (!pair) return std::unexpected(pair.error());
  // release() hands the key over, so exactly one owner frees it.
  return KeyPair{KeyPtr(pair->RSAPrivateKey.release()), std::move(pair->PrivateKeyPEM)};
}

std::expected<CertPtr, std::string> ParseCertificate(std::string_view pem) {
  auto cert = common::ParseCertFromPEM(pem);
  if (!cert) return std::unexpected(cert.error());
  return CertPtr(cert->release());
}

std::expected<KeyPtr, std::string> ParsePrivateKey(std::string_view pem) {
  auto key = common::ParseRSAPrivateKey(pem);
  if (!key) return std::unexpected(key.error());
  return KeyPtr(key->release());
}

std::string NewPSK() { return common::CreatePSK(); }

std::string UnescapeLineEnds(std::string_view text) { return common::UnescapeLineEnds(text); }

// Each value passes through the JSON library for quoting and escaping, so a serial number SN"1 is
// written as "SN\"1".
std::string PersonalSignatureJSON(const PersonalSignature& s) {
  // Members in this order, which a JSON object of the library would sort.
  return "{\"serial_number\":" + nlohmann::json(s.SerialNumber).dump() +
         ",\"model_name\":" + nlohmann::json(s.ModelName).dump() + "}";
}

std::expected<std::vector<std::uint8_t>, std::string> IssueCertificate(
    const logging::LoggerPtr& log, std::string_view commonName, EVP_PKEY* key,
    const std::optional<PersonalSignature>& signature, X509* issuer, EVP_PKEY* issuerKey,
    std::chrono::system_clock::time_point notBefore, std::chrono::seconds validity) {
  // `key` belongs to the new certificate's holder and only its public half is used; `issuerKey`
  // makes the signature.
  if (key == nullptr || issuer == nullptr || issuerKey == nullptr) {
    return std::unexpected(std::string("x509: missing key or issuer"));
  }
  // A serial number below 2^128 from the secure random source.
  unsigned char serialBytes[16];
  // Stays null if the random source or either conversion fails, so the one check below covers them
  // all.
  Ptr<ASN1_INTEGER> serial;
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
    log->Warn("should not happen error:", OpenSSLError("random source failed"));
  } else {
    // The bytes are read as an unsigned big-endian number, so a high first bit does not make the
    // serial negative.
    Ptr<BIGNUM> bn(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    if (bn) serial.reset(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  }
  if (!serial) return std::unexpected(std::string("x509: no serial number given"));

  Ptr<X509> cert(X509_new());
  if (!cert) return std::unexpected(OpenSSLError("x509: out of memory"));
  // Extensions, added further down, exist only in version 3.
  X509_set_version(cert.get(), X509_VERSION_3);
  // Stores a copy, so `serial` still owns and frees its own value.
  X509_set_serialNumber(cert.get(), serial.get());
  // Both ends are counted from this one value, so the span is exactly the validity: 24 * 365 hours
  // give 31536000 seconds.
  const auto from = std::chrono::system_clock::to_time_t(notBefore);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), from + static_cast<time_t>(validity.count())) ==
          nullptr) {
    return std::unexpected(OpenSSLError("x509: cannot set the validity"));
  }

  // Points into the certificate, so the entries are added in place and the name must not be freed.
  // The chain stops at the first failing entry. OpenSSL limits a common name to 64 characters,
  // which a 36-character id fits.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  bool named = AddText(subject, NID_countryName, MBSTRING_UTF8, kCountry) &&
               AddText(subject, NID_localityName, MBSTRING_UTF8, kLocality) &&
               AddText(subject, NID_streetAddress, MBSTRING_UTF8, kStreet) &&
               AddText(subject, NID_organizationName, MBSTRING_UTF8, kOrganization) &&
               AddText(subject, NID_organizationalUnitName, MBSTRING_UTF8, kOrganizationalUnit) &&
               AddText(subject, NID_commonName, MBSTRING_UTF8, commonName);
  // Added after the common name, so the signature is the last entry of the subject when there is
  // one.
  if (named && signature) {
    named = AddText(subject, NID_personalSignature, V_ASN1_UTF8STRING, PersonalSignatureJSON(*signature));
  }
  if (!named) return std::unexpected(OpenSSLError("x509: cannot build the subject"));
  // Verifiers find the issuer by matching this name with the issuer's subject, so it is copied and
  // not rebuilt from the constants.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return std::unexpected(OpenSSLError("x509: cannot set issuer or key"));
  }

  Ptr<BASIC_CONSTRAINTS> bc(BASIC_CONSTRAINTS_new());
  Ptr<EXTENDED_KEY_USAGE> eku(sk_ASN1_OBJECT_new_null());
  // The push returns the new number of elements, so zero or less means failure.
  if (!bc || !eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) <= 0) {
    return std::unexpected(OpenSSLError("x509: out of memory"));
  }
  bc->ca = 0;
  // The 1 marks the basic constraints critical: a verifier that cannot process them must reject
  // the certificate. The extended key usage is added with 0, not critical.
  if (X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) != 1 ||
      X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(OpenSSLError("x509: cannot add extensions"));
  }
  // An issuer without a subject key identifier has nothing to refer to, so the extension is then
  // left out and issuing goes on.
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(issuer); ski != nullptr) {
    Ptr<AUTHORITY_KEYID> akid(AUTHORITY_KEYID_new());
    // The identifier belongs to the issuer, and freeing `akid` frees its keyid too, so it needs
    // its own copy.
    if (!akid || (akid->keyid = ASN1_OCTET_STRING_dup(ski)) == nullptr ||
        X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return std::unexpected(OpenSSLError("x509: cannot add the authority key identifier"));
    }
  }
  // The signature covers everything set above, so any new field or extension has to be added
  // before this call. Success returns the signature's size, not 1.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) {
    return std::unexpected(OpenSSLError("x509: signing failed"));
  }
  // The first call only measures. The second writes and moves its pointer past the end, hence the
  // separate `out`.
  int size = i2d_X509(cert.get(), nullptr);
  if (size <= 0) return std::unexpected(OpenSSLError("x509: cannot encode"));
  std::vector<std::uint8_t> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

std::expected<std::vector<std::uint8_t>, std::string> CreateCertificate(
    const logging::LoggerPtr& log, std::string_view commonName, EVP_PKEY* key,
    const std::optional<PersonalSignature>& signature, X509* issuer, EVP_PKEY* issuerKey) {
  return IssueCertificate(log, commonName, key, signature, issuer, issuerKey,
                          std::chrono::system_clock::now(), kCertificateValidity);
}

std::string CertificatePEM(const std::vector<std::uint8_t>& der) {
  const unsigned char* in = der.data();
  // Bytes that do not parse as a certificate give an empty text, not an error.
  Ptr<X509> cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!cert) return {};
  return CertificatePEM(cert.get());
}

std::string CertificatePEM(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The buffer belongs to the BIO, so the text is copied out before `bio` is freed on return.
  return std::string(data, static_cast<size_t>(size));
}

std::expected<std::chrono::system_clock::time_point, std::string> getExpiredAtTime(
    const logging::LoggerPtr& log, std::string_view pem) {
  auto block = common::DecodeFirstPEMBlock(pem);
  if (!block) {
    log->Warn("Failed to parse certificate PEM.");
    return std::unexpected(std::string("failed to parse certificate PEM"));
  }
  const unsigned char* in = block->bytes.data();
  Ptr<X509> cert(d2i_X509(nullptr, &in, static_cast<long>(block->bytes.size())));
  // Parsing moves `in` to the end of what it read. Bytes left over after the certificate therefore
  // count as malformed too.
  if (!cert || in != block->bytes.data() + block->bytes.size()) {
    std::string error = OpenSSLError("x509: malformed certificate");
    log->Warn("Error parsing certificate:", error);
    return std::unexpected(error);
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    std::string error = OpenSSLError("x509: malformed validity");
    log->Warn("Error parsing certificate:", error);
    return std::unexpected(error);
  }
  // The broken-down time is UTC, which timegm expects; mktime would shift it by the local offset,
  // by eight hours in UTC+8.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace hub::remote::dps
