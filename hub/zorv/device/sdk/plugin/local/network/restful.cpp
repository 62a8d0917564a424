/*
 * Sends one HTTPS request to a device through libcurl and turns each outcome into a status, a body
 * and, on failure, an error text. restfulApiRequest checks its arguments, sets up a new handle and
 * runs it. During the handshake curl calls SetUpTls, which gives OpenSSL the TlsCheck that
 * VerifyPeer reads; during the reply it calls OnBody, which fills the Sink. Both structs live on
 * the stack of the request, as curl keeps plain pointers to them. Requests share only curl's
 * global set-up, the OpenSSL slot number and the trust in force.
 */
#include "hub/zorv/device/sdk/plugin/local/network/restful.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

namespace hub::device::network {

namespace {

// The global set-up has to finish before the first handle is made; call_once makes parallel first
// requests wait for it.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the certificate check of one request needs; lives for the request.
struct TlsCheck {
  std::string address;
  // Holding a reference keeps this trust alive and unchanged for the request, even if SetTrust
  // installs another meanwhile.
  std::shared_ptr<const Trust> trust;
};

// Each call of SSL_CTX_get_ex_new_index reserves another slot, so the number is taken once;
// SetUpTls and VerifyPeer must use the same one.
int TlsCheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's verdict stands unless the device presents one of the trusted
// device certificates: then it stands in for the authorities and the name.
int VerifyPeer(int ok, X509_STORE_CTX* store) {
  // OpenSSL may call this several times in one handshake, for passed certificates and for each
  // failure, so a listed device has to pass every time.
  if (ok == 1) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  const auto* check = static_cast<const TlsCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TlsCheckIndex()));
  // This is the device's own certificate, not the one in the chain that failed, so listing an
  // issuer does not admit the devices below it. The pointer is borrowed and must not be freed.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (check == nullptr || leaf == nullptr || !check->trust || !check->trust->HasCertificates()) return 0;
  Sha256 digest{};
  unsigned int length = 0;
  if (X509_digest(leaf, EVP_sha256(), digest.data(), &length) != 1 || length != digest.size()) return 0;
  if (!check->trust->CertificateTrusted(digest)) return 0;
  // The recorded error would otherwise remain as the result of the verification, which curl reads
  // after the handshake.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// The address check moves into OpenSSL's chain verification, where a
// trusted device certificate may stand in for it (curl's own check could
// not be overruled), and VerifyPeer decides over every failure.
CURLcode SetUpTls(CURL*, void* sslctx, void* userptr) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* check = static_cast<TlsCheck*>(userptr);
  // Only the pointer is stored, so the TlsCheck must outlive the handshake.
  if (SSL_CTX_set_ex_data(ctx, TlsCheckIndex(), check) != 1) return CURLE_SSL_CERTPROBLEM;
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), check->address.c_str()) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyPeer);
  return CURLE_OK;
}

struct Sink {
  std::string body;
  size_t limit = 0;
  bool overflow = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* userptr) {
  auto* sink = static_cast<Sink*>(userptr);
  const size_t n = size * count;
  // A body of exactly the limit passes: with 1024, 1000 bytes and a chunk of 24 fit, a chunk of 25
  // does not. Returning 0 makes curl stop with CURLE_WRITE_ERROR, and the flag tells this case
  // from other write errors.
  if (sink->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool HasControlOrBlank(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Unlike the path, a token may hold blanks and tabs; a line break would end the header.
bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

RestfulReply Failed(long status, std::string text) {
  // The members are initialised from left to right, so the body is copied before the text is moved
  // into the error.
  RestfulReply reply{status, text, std::move(text)};
  return reply;
}

struct CurlFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

RestfulReply restfulApiRequest(int seconds, const std::string& method, const std::string& path,
                               const std::string& body, const std::string& address, const std::string& token,
                               const RequestOptions& options) {
  // Checks of what goes into the request line and headers: nothing from a
  // template or the vault may add a host, a header or a line.
  if (!ValidDeviceAddress(address)) return Failed(400, "invalid device address \"" + address + "\"");
  if (!IsToken(method)) return Failed(400, "invalid HTTP method \"" + method + "\"");
  if (path.empty() || path[0] != '/' || HasControlOrBlank(path)) {
    return Failed(400, "invalid device path \"" + path + "\"");
  }
  if (token.empty()) return Failed(400, "the device's https token is empty");
  if (HasControl(token)) return Failed(400, "the device's https token holds control characters");
  // To curl a limit of 0 means no limit at all.
  if (seconds <= 0) return Failed(400, "invalid time limit");

  InitCurl();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Failed(400, "cannot create an HTTPS client");
  TlsCheck check{address, options.trust ? options.trust : CurrentTrust()};
  Sink sink;
  sink.limit = options.maxBody;
  // Starts empty, so that an empty text afterwards means curl left no details.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto addHeader = [&](const std::string& h) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    // Appending returns the head of the list, usually the same pointer, or null with the old list
    // intact. The old pointer is therefore released first, as a plain reset would free the list
    // still in use.
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  const std::string url = "https://" + address + path;
  // "Expect:" without a value keeps curl from adding that header and waiting for a go-ahead before
  // it sends a larger body.
  const bool headersOk = addHeader("Content-Type: application/json") && addHeader("Authorization: " + token) &&
                         addHeader("Expect:");
  CURL* c = curl.get();
  CURLcode setup = headersOk ? CURLE_OK : CURLE_OUT_OF_MEMORY;
  // Keeps the first error and skips the settings after it, so one check at the end is enough.
  auto set = [&](CURLoption opt, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(seconds) * 1000L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 0L);  // done by SetUpTls
  set(CURLOPT_SSL_CTX_FUNCTION, &SetUpTls);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&check));
  if (!options.caFile.empty()) set(CURLOPT_CAINFO, options.caFile.c_str());
  set(CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without this curl would wait for the body that a HEAD reply announces but does not send.
  if (method == "HEAD") set(CURLOPT_NOBODY, 1L);
  // A POST or PUT without a body still gets its post fields, and so a length of 0. curl does not
  // copy the text; the caller's string has to last until the request ends.
  if (!body.empty() || (method != "GET" && method != "HEAD")) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.c_str());
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  if (setup != CURLE_OK) return Failed(400, std::string("cannot build the request: ") + curl_easy_strerror(setup));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Must come before the general handling of write errors below, which would lose the text about
    // the limit.
    if (rc == CURLE_WRITE_ERROR && sink.overflow) {
      return RestfulReply{500, "", "the device's reply exceeds " + std::to_string(options.maxBody) + " bytes"};
    }
    // The clock also counts: a transfer that breaks for another reason at or after the deadline is
    // reported as a timeout.
    if (rc == CURLE_OPERATION_TIMEDOUT || std::chrono::steady_clock::now() >= deadline) {
      return RestfulReply{408, "Request Timeout", "request timed out"};
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE ||
        rc == CURLE_BAD_CONTENT_ENCODING) {
      // The exchange got as far as the reply, whose body broke off.
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      // A status means the reply had begun, so a 200 cut off in its body becomes 500. Without one
      // the exchange itself failed, which is 400.
      if (status != 0) return RestfulReply{500, "", std::move(text)};
    }
    return Failed(400, std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 504) return RestfulReply{504, "Gateway Timeout", "gateway timed out"};
  if (status >= 200 && status <= 299) return RestfulReply{status, std::move(sink.body), std::nullopt};
  // An empty body would make an error without any text.
  std::string error = sink.body.empty() ? "the device answered with status " + std::to_string(status) : sink.body;
  return RestfulReply{status, std::move(sink.body), std::move(error)};
}

}  // namespace hub::device::network
