#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "hub/runtime/env/env.hpp"
#include "hub/runtime/httpserver/httpserver.hpp"

namespace hub::httpserver {

namespace {

namespace fs = std::filesystem;

// The free function is part of the type, so the deleter holds no state and early returns release
// the OpenSSL objects.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string OpenSSLError(std::string_view what) {
  // Takes the oldest entry, which is the first failure noted; the later ones are discarded.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, text, sizeof(text));
  return std::string(what) + ": " + text;
}

Cert ReadCert(const fs::path& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  // Null covers both a file that can't be opened and one without a readable certificate; Usable
  // treats them alike.
  if (!bio) return nullptr;
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key ReadKey(const fs::path& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Whether the pair on disk can serve: both readable and the key the certificate's.
bool Usable(const fs::path& certPath, const fs::path& keyPath) {
  Cert cert = ReadCert(certPath);
  Key key = cert ? ReadKey(keyPath) : nullptr;
  bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  // A missing or mismatched file is a normal answer here, so the errors it left must not show up
  // in a message from MakePair.
  ERR_clear_error();
  return ok;
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, as it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not it worked; -1 appends it.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::expected<void, std::string> WriteKey(const fs::path& path, EVP_PKEY* key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open " + path.string() + ": " + std::generic_category().message(errno));
  // An older file keeps its mode on truncation: the key is the owner's alone.
  if (::fchmod(fd, 0600) != 0) {
    // close may change errno, so the reason is saved first.
    int err = errno;
    ::close(fd);
    return std::unexpected("chmod " + path.string() + ": " + std::generic_category().message(err));
  }
  // With BIO_CLOSE the BIO owns the descriptor and closes it on every return below; only when no
  // BIO was made is it closed by hand.
  Bio bio(BIO_new_fd(fd, BIO_CLOSE));
  if (!bio) {
    ::close(fd);
    return std::unexpected(OpenSSLError("write " + path.string()));
  }
  // The traditional form of an RSA key is PKCS #1, "RSA PRIVATE KEY".
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      BIO_flush(bio.get()) != 1) {
    return std::unexpected(OpenSSLError("write " + path.string()));
  }
  return {};
}

std::expected<void, std::string> WriteCert(const fs::path& path, X509* cert) {
  // The umask narrows this mode, to 0644 with a umask of 022; a certificate is public, unlike the
  // key.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("open " + path.string() + ": " + std::generic_category().message(errno));
  Bio bio(BIO_new_fd(fd, BIO_CLOSE));
  if (!bio) {
    ::close(fd);
    return std::unexpected(OpenSSLError("write " + path.string()));
  }
  if (PEM_write_bio_X509(bio.get(), cert) != 1 || BIO_flush(bio.get()) != 1) {
    return std::unexpected(OpenSSLError("write " + path.string()));
  }
  return {};
}

std::expected<void, std::string> MakePair(const fs::path& certPath, const fs::path& keyPath) {
  Key key(EVP_RSA_gen(2048));
  if (!key) return std::unexpected(OpenSSLError("generate RSA key"));
  Cert cert(X509_new());
  if (!cert) return std::unexpected(OpenSSLError("make certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // One year from now: 365 times 86,400 is 31,536,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 60 * 60);
  // This points into the certificate, so the entry is added in place. The issuer is copied from it
  // only afterwards, which makes the two names equal.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("ZORV Inc."), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return std::unexpected(OpenSSLError("make certificate"));
  }
  if (!AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1")) {
    return std::unexpected(OpenSSLError("certificate extensions"));
  }
  // The signature covers the names, dates, key and extensions, so it comes after all of them. The
  // call returns the signature's length, and 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return std::unexpected(OpenSSLError("sign certificate"));
  // If the key can't be written after this, the new certificate lacks its matching key, so Usable
  // rejects the pair and the next call makes another.
  if (auto r = WriteCert(certPath, cert.get()); !r) return r;
  return WriteKey(keyPath, key.get());
}

}  // namespace

fs::path CertFile() { return env::RootDir().DefaultDir.Path() / "server.crt"; }
fs::path KeyFile() { return env::RootDir().DefaultDir.Path() / "server.key"; }

std::expected<void, std::string> ensureTLSCertExists(const fs::path& certPath, const fs::path& keyPath) {
  std::error_code ec;
  fs::path dir = certPath.parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("mkdir " + dir.string() + ": " + ec.message());
    // create_directories follows the umask, so the mode is set explicitly, on the innermost
    // directory.
    fs::permissions(dir, fs::perms(env::kDirMode), ec);
  }
  // A file that can't be examined counts as missing, which leads to a new pair.
  if (fs::exists(certPath, ec) && Usable(certPath, keyPath)) return {};
  return MakePair(certPath, keyPath);
}

}  // namespace hub::httpserver
