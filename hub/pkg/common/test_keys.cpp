#include "hub/pkg/common/test_keys.hpp"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace hub::common::testing {

namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string Drain(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string Encode(const EVP_PKEY* key, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", structure, nullptr),
      &OSSL_ENCODER_CTX_free);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!ctx || OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1) {
    throw std::runtime_error("cannot encode test key");
  }
  return Drain(bio.get());
}

}  // namespace

EvpPkeyPtr NewRsaKey() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  if (!key) {
    throw std::runtime_error("cannot make test RSA key");
  }
  return key;
}

EvpPkeyPtr NewEcKey() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    throw std::runtime_error("cannot make test EC key");
  }
  return key;
}

std::string Pkcs1PrivatePem(const EVP_PKEY* key) { return Encode(key, "type-specific"); }

std::string Pkcs8PrivatePem(const EVP_PKEY* key) { return Encode(key, "PrivateKeyInfo"); }

X509Ptr SelfSignedCert(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    throw std::runtime_error("cannot make test certificate");
  }
  return cert;
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) {
    throw std::runtime_error("cannot write test certificate");
  }
  return Drain(bio.get());
}

std::string CommonName(X509* cert) {
  char buffer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string PemOf(const std::string& type, const std::string& bytes) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio(bio.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<long>(bytes.size())) <= 0) {
    throw std::runtime_error("cannot write test PEM block");
  }
  return Drain(bio.get());
}

}  // namespace hub::common::testing
