/*
 * Turns a header's value into a verified X.509 certificate, and that certificate into an enrolment
 * id. CertificateFromHeader undoes the percent escapes, parses the PEM text and has OpenSSL check
 * it against the anchors that a TrustPool gathered beforehand; EnrollmentIDOf then reads the
 * subject. Failures come back as values, and OpenSSL's per-thread error queue is cleared where
 * calls made here may have filled it.
 */
#include "hub/zorv/remote/service/dps/mtls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::remote::dps {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

}  // namespace

TrustPool::TrustPool() : store_(X509_STORE_new()) {}
TrustPool::~TrustPool() { X509_STORE_free(store_); }

bool TrustPool::AppendCertsFromPEM(std::string_view pem) {
  if (store_ == nullptr) return false;
  const std::string text = UnescapeLineEnds(pem);
  // The BIO reads the bytes of `text` in place, so `text` must live until BIO_free.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return false;
  int added = 0;
  // The reader returns null at the end of the text and at a block it can't parse alike, so a
  // broken block ends the loop; the certificates before it stay in the store and count as added.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store_, cert) == 1) ++added;
    // The store took its own reference, so this one is released whether or not the certificate was
    // added.
    X509_free(cert);
  }
  BIO_free(bio);
  // Even a good text ends with a "no start line" error, which a later OpenSSL call on this thread
  // could take for its own.
  ERR_clear_error();
  return added > 0;
}

std::expected<std::string, std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie within the text: "%4" has size 2, and 0 + 2 >= 2 refuses it. "%41"
      // passes and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::unexpected(std::string("invalid URL escape"));
      int hi = HexDigit(text[i + 1]);
      int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid URL escape"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<CertPtr, HeaderFailure> CertificateFromHeader(std::string_view value, const TrustPool& pool,
                                                            std::time_t now) {
  if (value.empty()) return CertPtr();
  if (value.size() > kMaxClientCertHeader) {
    return std::unexpected(HeaderFailure{"Invalid client certificate provided. (decode error)", ""});
  }
  auto pem = QueryUnescape(value);
  if (!pem) return std::unexpected(HeaderFailure{"Invalid client certificate provided. (decode error)", ""});
  auto cert = ParseCertificate(*pem);
  if (!cert) return std::unexpected(HeaderFailure{"Invalid client certificate provided. (parse error))", ""});

  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), pool.Store(), cert->get(), nullptr) != 1) {
    ERR_clear_error();
    return std::unexpected(
        HeaderFailure{"Invalid client certificate provided. (verify error)", "no verifier"});
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  // Every certificate of the pool is a trust anchor of its own: the
  // enrolment CA need not lead to the root.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // Validity dates are judged at the caller's `now` and not at the system clock, so a test can
  // choose the moment.
  X509_STORE_CTX_set_time(ctx.get(), 0, now);
  const int ok = X509_verify_cert(ctx.get());
  if (ok != 1) {
    std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return std::unexpected(HeaderFailure{"Invalid client certificate provided. (verify error)", reason});
  }
  return std::move(*cert);
}

std::expected<std::string, std::string> EnrollmentIDOf(X509* cert) {
  std::string cn;
  X509_NAME* subject = X509_get_subject_name(cert);
  // The search starts after index -1, so the first common name counts when the subject has
  // several; without one, `cn` stays empty and goes to the parser like that.
  int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int size = ASN1_STRING_to_UTF8(&utf8, data);
    if (size >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(size));
    OPENSSL_free(utf8);
    ERR_clear_error();
  }
  return device::schema::ParseUUID(cn);
}

}  // namespace hub::remote::dps
