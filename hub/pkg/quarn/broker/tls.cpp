/*
 * Builds the broker's server-side TLS context, with a certificate pair, pre-shared keys or both.
 * In PSK mode NewTLSConfig hangs the key lookup on the SSL_CTX, where PskServerCallback finds it
 * during a handshake. That callback can only return a key length, so Refuse leaves the reason on
 * the SSL object and TakePskFailure collects it afterwards. Both objects are owned by their
 * OpenSSL ex-data slots.
 */
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "hub/pkg/quarn/broker/broker_impl.hpp"

namespace hub::quarn::broker {

namespace {

struct PskState {
  PSKLookup lookup;
};

// OpenSSL calls this when an SSL_CTX is freed, also with null for a context that never had a
// lookup; deleting null does nothing.
void FreePskState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PskState*>(ptr); }
void FreeFailure(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

// The index must be reserved once per process. Initialization of a local static runs once, even
// with several threads.
int ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePskState);
  return index;
}

int FailureIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeFailure);
  return index;
}

unsigned int Refuse(SSL* ssl, std::string why) {
  // SSL_set_ex_data overwrites the pointer without freeing the old value, so an earlier reason is
  // deleted first.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, FailureIndex()));
  SSL_set_ex_data(ssl, FailureIndex(), new std::string(std::move(why)));
  // A key length of 0 tells OpenSSL that there is no key, and the handshake fails.
  return 0;
}

// Called by OpenSSL once per full handshake with the identity of the
// ClientKeyExchange. The key leaves no copy behind.
unsigned int PskServerCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLen) {
  auto* state = static_cast<PskState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
  if (state == nullptr || !state->lookup) return Refuse(ssl, "no PSK key lookup is set");
  std::string_view id = identity != nullptr ? identity : "";
  auto key = state->lookup(id);
  if (!key) return Refuse(ssl, key.error());
  if (key->empty()) {
    // The peer chooses the identity, so at most 128 bytes of it go into the text.
    return Refuse(ssl, fmt::format("no key for PSK identity \"{}\"", id.substr(0, 128)));
  }
  if (key->size() > maxLen) {
    OPENSSL_cleanse(key->data(), key->size());
    return Refuse(ssl, fmt::format("the key of PSK identity \"{}\" is too long", id.substr(0, 128)));
  }
  std::memcpy(psk, key->data(), key->size());
  auto size = static_cast<unsigned int>(key->size());
  // Unlike a plain memset, this wipe is not optimized away just before the key is destroyed.
  OPENSSL_cleanse(key->data(), key->size());
  return size;
}

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  // Takes the oldest queued error and drops the rest, so that they are not blamed on a later call
  // on this thread.
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string TakePskFailure(void* handle) {
  auto* ssl = static_cast<SSL*>(handle);
  auto* why = static_cast<std::string*>(SSL_get_ex_data(ssl, FailureIndex()));
  if (why == nullptr) return {};
  std::string text = std::move(*why);
  delete why;
  // Clearing the slot keeps FreeFailure from deleting the string again; a second call returns an
  // empty text.
  SSL_set_ex_data(ssl, FailureIndex(), nullptr);
  return text;
}

std::expected<boost::asio::ssl::context, Error> NewTLSConfig(const TLSInfo& info) {
  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // A session resumed by ticket or from the cache would skip the key lookup
  // and so outlive a key withdrawn since: every handshake is a full one.
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(native, 0);

  // With PSK the pair is optional. Without it the pair is required, and empty paths fail in the
  // load below.
  if (!info.CertFile.empty() || !info.KeyFile.empty() || !info.PSK) {
    if (SSL_CTX_use_certificate_chain_file(native, info.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(native, info.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(native) != 1) {
      return std::unexpected(
          Error{fmt::format("error parsing X509 certificate/key pair: {}", OpenSslError())});
    }
    if (SSL_CTX_get0_certificate(native) == nullptr) {
      return std::unexpected(Error{fmt::format("error parsing certificate: {}", OpenSslError())});
    }
  }

  if (info.PSK) {
    // With the minimum above, this pins PSK mode to exactly TLS 1.2.
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    // Plain PSK with AES-CBC only; 3DES and RC4 are not offered.
    if (SSL_CTX_set_cipher_list(native, "PSK-AES128-CBC-SHA:PSK-AES256-CBC-SHA") != 1) {
      return std::unexpected(Error{fmt::format("error setting the PSK cipher suites: {}", OpenSslError())});
    }
    // The context owns this state from here on and frees it through FreePskState.
    SSL_CTX_set_ex_data(native, ContextIndex(), new PskState{info.PSKGetKey});
    SSL_CTX_set_psk_server_callback(native, PskServerCallback);
  } else if (info.Verify) {
    // A client without a certificate is refused, not just one whose certificate fails the check.
    // This applies only outside PSK mode.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }

  if (!info.CaFile.empty()) {
    std::ifstream in(info.CaFile, std::ios::binary);
    if (!in) return std::unexpected(Error{fmt::format("open {}: {}", info.CaFile, std::strerror(errno))});
    std::ostringstream text;
    text << in.rdbuf();
    std::string pem = text.str();
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    // Reads one PEM block after another. The failed read that ends the loop leaves an error
    // queued, which is cleared below.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      // The store holds its own reference, so this one is released.
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) {
      X509_STORE_free(store);
      return std::unexpected(Error{"failed to parse root ca certificate"});
    }
    // Ownership of the store passes to the context; only the failure path above frees it by hand.
    SSL_CTX_set_cert_store(native, store);
  }
  return ctx;
}

}  // namespace hub::quarn::broker
