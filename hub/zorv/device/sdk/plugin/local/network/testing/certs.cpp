/*
 * Makes short-lived certificates and keys for the tests, handed out as PEM text. MakeCA builds an
 * authority, TestCA::Issue reads that authority back from its PEM to sign a certificate for one
 * address, and SelfSigned makes one that no authority vouches for. A certificate from NewCert is
 * unfinished: the caller sets the issuer, adds the extensions and signs last, since the signature
 * covers everything before it. The failures checked here are thrown as std::runtime_error.
 */
#include "hub/zorv/device/sdk/plugin/local/network/testing/certs.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "hub/pkg/common/test_keys.hpp"

namespace hub::device::network::testing {

namespace {

using hub::common::EvpPkeyPtr;
using hub::common::X509Ptr;

// The value uses OpenSSL's configuration syntax, as in "critical,CA:TRUE". For an authority, cert
// and issuer are the same object.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) throw std::runtime_error("cannot add extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_EXTENSION_free(ext);
}

X509Ptr NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 stands for X.509 v3, which extensions need. The validity starts 60 seconds in the
  // past, so a small clock difference does no harm, and ends after an hour.
  if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    throw std::runtime_error("cannot make test certificate");
  }
  return cert;
}

X509Ptr ReadCert(const std::string& pem) {
  // The BIO reads straight from the string without a copy, so the text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw std::runtime_error("cannot read test certificate");
  return cert;
}

EvpPkeyPtr ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("cannot read test key");
  return key;
}

}  // namespace

TestCA MakeCA() {
  auto key = hub::common::testing::NewEcKey();
  auto cert = NewCert(key.get(), "keld test authority", 1);
  // An authority is its own issuer; the marks below let OpenSSL accept it as a signer of other
  // certificates.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // X509_sign returns the size of the signature, so only 0 is a failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  return TestCA{{hub::common::testing::CertPem(cert.get()), hub::common::testing::Pkcs8PrivatePem(key.get())}};
}

KeyPair TestCA::Issue(const std::string& ip) const {
  auto caCert = ReadCert(pair.certPem);
  auto caKey = ReadKey(pair.keyPem);
  auto key = hub::common::testing::NewEcKey();
  // Shared by all authorities and counted up before use, so the first certificate gets 101 and no
  // two get the same number.
  static long serial = 100;
  auto cert = NewCert(key.get(), "device " + ip, ++serial);
  // Has to equal the authority's subject, by which OpenSSL finds the issuer when it builds the
  // chain.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  // The address check reads this entry and not the common name, so the ip given here decides which
  // device address verifies.
  AddExtension(cert.get(), caCert.get(), NID_subject_alt_name, ("IP:" + ip).c_str());
  AddExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  return KeyPair{hub::common::testing::CertPem(cert.get()), hub::common::testing::Pkcs8PrivatePem(key.get())};
}

// Its own key signs it and no authority stands behind it, so a request accepts it only when the
// trust lists it.
KeyPair SelfSigned() {
  auto key = hub::common::testing::NewEcKey();
  auto cert = hub::common::testing::SelfSignedCert(key.get(), "switch");
  return KeyPair{hub::common::testing::CertPem(cert.get()), hub::common::testing::Pkcs8PrivatePem(key.get())};
}

}  // namespace hub::device::network::testing
