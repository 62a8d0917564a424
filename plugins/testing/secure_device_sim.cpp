/*
 * Plays an HTTPS device, and optionally its UDP search responder, inside the test process. TestCa
 * signs a fresh certificate for each simulator. Serve() reads one request per TLS connection and
 * passes it to Handle(), which records it and picks the reply: a scripted one first, then the
 * built-in login, session and token rules. ServeProbes() answers search datagrams on a second
 * thread and records them in the same list. lock_ guards the requests, scripted replies and
 * sessions that these threads share with the test, and both threads poll stop_ so that the
 * destructor can join them.
 */
#include "plugins/testing/secure_device_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace plugins::testing {
namespace {

using Json = nlohmann::ordered_json;

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Writes the key unencrypted, since no cipher is passed. BIO_get_mem_data only points into the
// BIO's own buffer, so the text is copied to a string before BIO_free.
std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The context names both certificates because values such as "hash" and "keyid" are computed from
// their keys and extensions. The subject's public key must therefore be set first, and the
// signature must come after the last extension. X509_add_ext stores a copy, so the extension is
// freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds an unsigned certificate valid from an hour ago until 30 days ahead. With a null issuer it
// names itself as issuer, which is how the authority is made. The caller adds extensions, signs,
// and frees the result.
X509* NewCert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1,
                             -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  return cert;
  (void)issuer_key;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be as plain char.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A scripted status outside this list still gets a valid status line: 500 goes out as "500
// Status".
std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Gives 64 upper-case digits, high half of each byte first: 0x3f becomes "3F". The login compares
// this text exactly, so the letter case matters.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[32];
  unsigned int n = 32;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// Makes a self-signed authority, which is why the certificate is passed as its own issuer. Its
// subject key identifier must exist before Issue() runs, as issued certificates refer to it. The
// anchor file goes into `directory`, which must already exist.
TestCa::TestCa(const std::string& directory) {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "keld test authority", nullptr, key, 1);
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, key, EVP_sha256());
  key_ = key;
  cert_ = cert;
  anchor_file_ = directory + "/anchors.pem";
  std::ofstream(anchor_file_) << Pem(cert);
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

void TestCa::Issue(const std::vector<std::string>& addresses, std::string* cert_pem, std::string* key_pem,
                   bool expired) const {
  // Shared by all authorities in the process and atomic, so certificates issued from several
  // threads get distinct serials. The increment comes first, so the first one is 101.
  static std::atomic<long> serial{100};
  auto* issuer = static_cast<X509*>(cert_);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "secure device", issuer, static_cast<EVP_PKEY*>(key_), ++serial);
  // Replaces the dates set by NewCert with a window that opened two hours ago and closed one hour
  // ago. This has to precede the signature, which covers the dates.
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert), -7200);
    X509_gmtime_adj(X509_getm_notAfter(cert), -3600);
  }
  std::string names;
  for (const auto& a : addresses) names += (names.empty() ? "IP:" : ",IP:") + a;
  AddExtension(cert, issuer, NID_subject_alt_name, names.c_str());
  AddExtension(cert, issuer, NID_basic_constraints, "CA:FALSE");
  AddExtension(cert, issuer, NID_authority_key_identifier, "keyid");
  // Signed last with the authority's key, because a later change to any field or extension would
  // invalidate the signature.
  X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256());
  *cert_pem = Pem(cert);
  *key_pem = Pem(key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Sets up TLS completely before opening the listener, and the listener before its thread, since
// Serve() uses both without checking them. On a socket failure error_ is set and the constructor
// returns normally, so a test has to look at the error before relying on the device.
SecureDeviceSim::SecureDeviceSim(const TestCa& ca, SecureDeviceConfig config) : config_(std::move(config)) {
  std::string cert_pem, key_pem;
  ca.Issue({config_.address}, &cert_pem, &key_pem, config_.expired_certificate);
  // A client that gave up closes first; writing to it must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The two modes do not overlap: either nothing below TLS 1.3 is accepted, or nothing above TLS
  // 1.2.
  if (config_.tls13_only) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  } else {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  }
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and key, so the local ones can be
  // freed below.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The pin of the device's public key as libcurl takes it: "sha256//" and
  // the Base64 of the SHA-256 of the DER SubjectPublicKeyInfo.
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free
  // afterwards.
  int der_length = i2d_PUBKEY(key, &der);
  if (der_length > 0) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_length = 0;
    EVP_Digest(der, static_cast<std::size_t>(der_length), digest, &digest_length, EVP_sha256(), nullptr);
    // Base64 gives 4 characters for every 3 bytes begun, plus a terminating zero. The 32-byte
    // digest here becomes 44 characters.
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int base64_length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_length));
    key_pin_ = "sha256//" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(base64_length));
  }
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  ctx_ = ctx;

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets a new simulator bind the same address and port while connections of an earlier one are
  // still in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(config_.port);
  inet_pton(AF_INET, config_.address.c_str(), &where.sin_addr);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener_, 64) != 0) {
    error_ = "cannot listen on " + config_.address;
    return;
  }
  // The socket is already listening, so a client that connects before the thread reaches accept
  // waits in the backlog instead of being refused.
  thread_ = std::thread([this] { Serve(); });
  if (config_.udp_probe) {
    probe_socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    where.sin_port = htons(29168);
    // `where` still holds the HTTPS address. A separate bind address replaces it for the probe
    // socket only, while the reply goes on reporting config_.address.
    if (!config_.probe_bind.empty()) inet_pton(AF_INET, config_.probe_bind.c_str(), &where.sin_addr);
    if (::bind(probe_socket_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      error_ = "cannot bind the probe port on " + config_.address;
      return;
    }
    probe_thread_ = std::thread([this] { ServeProbes(); });
  }
}

// Answers each accepted search datagram with one binary head followed by JSON. It reads config_
// without the lock and takes lock_ only to record the request.
void SecureDeviceSim::ServeProbes() {
  while (!stop_) {
    pollfd p{probe_socket_, POLLIN, 0};
    // The 50 ms limit bounds how long the thread can sleep before it looks at stop_ again.
    if (::poll(&p, 1, 50) <= 0) continue;
    std::uint8_t in[4200];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(probe_socket_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Also covers a failed receive, where n is -1. Ignored datagrams are not recorded.
    if (n < 8 || in[0] != 1) continue;
    // Laid out from the reply table: kind, status, length, id, apid, hwid, MAC, JSON.
    Json body = {{"model", config_.model}, {"ip1", config_.address}, {"mac1", config_.mac1}};
    // An empty mac2 makes this a one-LAN device: both second-LAN fields are left out of the JSON,
    // not sent empty.
    if (!config_.mac2.empty()) {
      body["ip2"] = config_.lan2;
      body["mac2"] = config_.mac2;
    }
    std::string text = body.dump();
    // The head takes 20 bytes and starts as zeros, so status and id stay 0 unless written below.
    std::vector<std::uint8_t> out(20 + text.size(), 0);
    out[0] = 0x81;
    // The length counts head and JSON together, high byte first: 300 bytes go out as 01 2C.
    out[2] = static_cast<std::uint8_t>(out.size() >> 8);
    out[3] = static_cast<std::uint8_t>(out.size());
    std::uint32_t apid = 0x80000001;
    std::uint16_t hwid = 0x1234;
    // Copied in host byte order, unlike the length: on a little-endian host the apid leaves as 01
    // 00 00 80 and the hwid as 34 12.
    std::memcpy(&out[8], &apid, 4);
    std::memcpy(&out[12], &hwid, 2);
    unsigned int m[6] = {};
    std::sscanf(config_.mac1.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    for (int i = 0; i < 6; ++i) out[14 + i] = static_cast<std::uint8_t>(m[i]);
    std::memcpy(&out[20], text.data(), text.size());
    // The stray datagram differs from the real reply only in the last byte of the id, 1 instead of
    // 0. It goes out first, so a client has to skip it and keep waiting.
    if (config_.udp_stray_first) {
      std::vector<std::uint8_t> stray = out;
      stray[7] = 1;
      ::sendto(probe_socket_, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
    {
      // Recorded before the reply is sent, so a test whose client has its answer finds the request
      // in Requests().
      std::lock_guard lock(lock_);
      requests_.push_back(
          {"UDP", "29168", {}, std::string(reinterpret_cast<char*>(in), static_cast<std::size_t>(n))});
    }
    ::sendto(probe_socket_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

// The threads use the sockets and the TLS context, so both are joined before anything is closed or
// freed. A join can take longer than one poll interval when a client is connected but silent, up
// to the receive timeout set in Serve().
SecureDeviceSim::~SecureDeviceSim() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (probe_thread_.joinable()) probe_thread_.join();
  if (listener_ >= 0) ::close(listener_);
  if (probe_socket_ >= 0) ::close(probe_socket_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// The key is the method, a space and the exact path, query included, as in "GET /a?b=1". A
// scripted reply comes before the built-in endpoints and their session checks, stays in force for
// repeated requests, and replaces an earlier one for the same key.
void SecureDeviceSim::SetReply(const std::string& method, const std::string& path, SecureReply reply) {
  std::lock_guard lock(lock_);
  replies_[method + " " + path] = std::move(reply);
}

// Returns a copy, so the caller can examine it while the threads go on recording.
std::vector<SecureRequest> SecureDeviceSim::Requests() {
  std::lock_guard lock(lock_);
  return requests_;
}

// Forgets only the recorded requests; sessions and scripted replies remain.
void SecureDeviceSim::ClearRequests() {
  std::lock_guard lock(lock_);
  requests_.clear();
}

// Handles connections strictly one after another, so a delayed or dripped reply also holds up the
// next client, which waits in the backlog.
void SecureDeviceSim::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without a receive timeout a client that connects and sends nothing would block the handshake
    // or a read forever, and with it the destructor's join.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A small receive buffer makes the pauses between reads felt by the sender; a large one would
    // absorb much of an upload at once.
    if (config_.read_pause_ms > 0) {
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char chunk[4096];
      std::size_t head_end = std::string::npos;
      std::size_t need = 0;
      // Collects bytes until the head and the announced body are both present. With the blank line
      // at offset 100 and Content-Length 20, `need` is 100 + 4 + 20 = 124. The test for
      // completeness precedes the read, so no further read is made once everything has arrived.
      while (true) {
        if (head_end == std::string::npos) {
          head_end = data.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            std::string head = Lower(data.substr(0, head_end));
            auto at = head.find("content-length:");
            // 15 is the length of "content-length:", and stoul skips the space after it. Without
            // the header the body counts as empty.
            need = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
          }
        }
        if (head_end != std::string::npos && data.size() >= need) break;
        int n = SSL_read(ssl, chunk, sizeof chunk);
        // Gives up on a closed or timed-out connection, on more than 4 MiB of unfinished request,
        // or on shutdown.
        if (n <= 0 || data.size() > (1u << 22) || stop_) break;
        data.append(chunk, static_cast<std::size_t>(n));
        if (config_.read_pause_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(config_.read_pause_ms));
        }
      }
      // An unfinished request is neither recorded nor answered; the connection just closes.
      if (head_end != std::string::npos && data.size() >= need) {
        SecureRequest request;
        std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // For "GET /x HTTP/1.1" the spaces are at 3 and 6, which gives the method "GET" and the
        // path "/x".
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        request.method = first.substr(0, sp1);
        request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // A request line without headers has no line break in `head`, so starting at its end skips
        // the loop.
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          std::size_t end = head.find("\r\n", pos);
          if (end == std::string::npos) end = head.size();
          std::string line = head.substr(pos, end - pos);
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // Names are stored in lower case because Handle() looks them up that way. When a
            // header is repeated, the last value wins.
            request.headers[Lower(line.substr(0, colon))] = value;
          }
          pos = end + 2;
        }
        request.body = data.substr(head_end + 4, need - head_end - 4);
        auto content_type = request.headers.find("content-type");
        // The result is ignored on purpose: for a JSON body the parse fails and leaves the parts
        // empty.
        if (content_type != request.headers.end()) ParseMultipart(content_type->second, request.body, &request.parts);
        std::string set_cookie;
        SecureReply reply = Handle(request, &set_cookie);
        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) + "\r\n";
        out += "Content-Type: application/json\r\nConnection: close\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
        if (!set_cookie.empty()) out += "Set-Cookie: " + set_cookie + "\r\n";
        for (const auto& cookie : reply.cookies) out += "Set-Cookie: " + cookie + "\r\n";
        out += "\r\n" + reply.body;
        // Handle() has already released lock_, so the test can still script replies or read
        // requests during this wait.
        if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        // Sends the reply one byte at a time. If a write fails while `i` is still before the end
        // of the blank line, the client left without a whole head, and cut_heads_ counts it; a
        // failure within the body is not counted.
        if (reply.drip_ms > 0) {
          std::size_t head = out.find("\r\n\r\n") + 4;
          for (std::size_t i = 0; i < out.size() && !stop_; ++i) {
            if (SSL_write(ssl, out.data() + i, 1) != 1) {
              if (i < head) ++cut_heads_;
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.drip_ms));
          }
        } else {
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        }
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

// Decides in a fixed order: scripted reply, API information, login, login page, then session,
// token, logout and 404. lock_ is held throughout, which also protects sessions_.
SecureReply SecureDeviceSim::Handle(const SecureRequest& request, std::string* set_cookie) {
  std::lock_guard lock(lock_);
  requests_.push_back(request);
  auto fixed = replies_.find(request.method + " " + request.path);
  if (fixed != replies_.end()) return fixed->second;

  const std::string& prefix = config_.api_prefix;
  // Builds the common error shape, such as {"data":{},"error":{"code":1002,"message":"not logged
  // in"}}.
  auto error = [](int status, int code, const char* message) {
    Json body;
    body["data"] = Json::object();
    body["error"] = {{"code", code}, {"message", message}};
    return SecureReply{status, body.dump()};
  };
  // This path is fixed and ignores the configured prefix, and it needs no session.
  if (request.method == "GET" && request.path == "/api/v1/sdsci/api-info") {
    Json body;
    body["data"]["apiInfo"] = {{"currentVersion", config_.current_version},
                               {"availableVersion", {"/api/v1", config_.current_version}},
                               {"deprecatedVersion", Json::array()}};
    body["data"]["deviceInfo"] = {{"configProtocol", config_.config_protocol},
                                  {"productType", "serial"},
                                  {"modelName", config_.model},
                                  {"ipv4Address_Lan1", config_.address},
                                  {"macAddress_Lan1", config_.mac1},
                                  {"ipv4Address_Lan2", config_.lan2},
                                  {"macAddress_Lan2", config_.mac2}};
    return {200, body.dump()};
  }
  if (request.method == "POST" && request.path == prefix + "/rest-server/login") {
    // With exceptions turned off, malformed JSON gives a value that is not an object, so it ends
    // as a refused login.
    Json body = Json::parse(request.body, nullptr, false);
    // The prefix selects the password form: with an empty prefix the client must send the
    // upper-case hex SHA-256, otherwise the password itself.
    std::string expected = prefix.empty() ? Sha256Hex(config_.password) : config_.password;
    if (!body.is_object() || body.value("account_name", "") != config_.account ||
        body.value("account_password", "") != expected) {
      Json reply = Json::parse(error(401, 1001, "wrong account or password").body);
      reply["error"]["login_failure_message"] = "Login failed";
      reply["error"]["reach_max_session"] = false;
      return {401, reply.dump()};
    }
    std::string sid = "sid" + std::to_string(sessions_.size() + 1);
    sessions_.push_back(sid);
    *set_cookie = "session=" + sid + "; Path=/; Secure; HttpOnly";
    Json reply;
    reply["data"] = {{"account_id", 1},
                     {"account_name", config_.account},
                     {"is_lifetime_expired", false},
                     {"permissions", {{"OVERVIEW", "ro"}, {"SECURITY", "rwx"}}},
                     {"groups", {{"id", 3}, {"name", "admin"}}},
                     {"x_xsrf_token", config_.token}};
    return {200, reply.dump()};
  }
  // Everything else asks for the session cookie, and writes for the token.
  auto cookie = request.headers.find("cookie");
  // Searches inside the whole header value, since a client may send other cookies along with the
  // session.
  bool known = cookie != request.headers.end() &&
               std::any_of(sessions_.begin(), sessions_.end(), [&](const std::string& sid) {
                 return cookie->second.find("session=" + sid) != std::string::npos;
               });
  // Placed before the session check, so the page can be read without logging in.
  if (request.method == "GET" && request.path == prefix + "/rest-server/login-page") {
    Json reply;
    reply["data"] = {{"should_set_default_account", false},
                     {"login_message", "Welcome"},
                     {"login_failure_message", "Go away"},
                     {"server_name", "ts-lab"},
                     {"reach_max_session", false},
                     {"password_policy",
                      {{"strength",
                        {{"password_min_len", 8},
                         {"enable_one_digit", true},
                         {"enable_mixed_case_letters", true},
                         {"enable_special_character", false}}},
                       {"lifetime", {{"enable_lifetime", true}, {"lifetime_timeout", 90}}}}}};
    return {200, reply.dump()};
  }
  if (!known) return error(401, 1002, "not logged in");
  // A write without a session has already got 401 above; 403 means the session was found but the
  // token was missing or different.
  if (request.method != "GET") {
    auto token = request.headers.find("x-xsrf-token");
    if (token == request.headers.end() || token->second != config_.token)
      return error(403, 1003, "bad token");
  }
  // Reached only when `known` is true, so `cookie` points at a real header here.
  if (request.method == "POST" && request.path == prefix + "/rest-server/logout") {
    // Only the session of the cookie ends.
    std::erase_if(sessions_, [&](const std::string& sid) {
      return cookie->second.find("session=" + sid) != std::string::npos;
    });
    return {200, Json{{"data", {{"message", "logged out"}}}}.dump()};
  }
  // Unknown paths get 404 only within a session; without one they end at the 401 above.
  return error(404, 1004, "no such endpoint");
}

namespace {

// The value of `key` ("name", "filename", "boundary") among the parameters
// of a header value: quoted (backslash escapes) or a plain token.
bool Parameter(const std::string& value, const std::string& key, std::string* out) {
  std::size_t pos = 0;
  // Starts at the first semicolon, so the leading value, such as form-data, is never taken for a
  // parameter.
  while ((pos = value.find(';', pos)) != std::string::npos) {
    ++pos;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    // Compares from the start of the parameter and includes the equals sign, so "name" does not
    // match inside "filename=". Only the header's text is lowered, so `key` must be given in lower
    // case.
    if (Lower(value.substr(pos, key.size() + 1)) != key + "=") continue;
    pos += key.size() + 1;
    out->clear();
    if (pos < value.size() && value[pos] == '"') {
      for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        out->push_back(value[pos]);
      }
      // False when the closing quote is missing, although `out` then already holds the text read
      // so far.
      return pos < value.size();
    }
    std::size_t end = value.find(';', pos);
    *out = value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return true;
  }
  return false;
}

}  // namespace

// Works all or nothing: parts gather in `read` and reach the caller only at the closing delimiter.
// After any failure `parts` is empty.
bool ParseMultipart(const std::string& content_type, const std::string& body, std::vector<SecurePart>* parts) {
  parts->clear();
  std::string boundary;
  if (!Parameter(content_type, "boundary", &boundary) || boundary.empty()) return false;
  const std::string delimiter = "--" + boundary;
  // The first delimiter may open the body; every later one follows a CRLF.
  std::size_t pos = body.compare(0, delimiter.size(), delimiter) == 0 ? 0 : body.find("\r\n" + delimiter);
  if (pos == std::string::npos) return false;
  // Steps past the delimiter, and past the CRLF before it unless the delimiter opened the body.
  // From here on `pos` stands just after a delimiter at the top of each round.
  pos += pos == 0 ? delimiter.size() : delimiter.size() + 2;
  std::vector<SecurePart> read;
  while (true) {
    // Two dashes after a delimiter close the body, and a CRLF starts another part; anything else
    // is malformed.
    if (body.compare(pos, 2, "--") == 0) {
      *parts = std::move(read);
      return true;
    }
    if (body.compare(pos, 2, "\r\n") != 0) return false;
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return false;
    SecurePart part;
    std::string head = body.substr(pos, head_end - pos);
    // The last line has no CRLF, so its `line_end` is head.size() and the next start lies 2 beyond
    // it, which ends the loop.
    for (std::size_t line_start = 0; line_start <= head.size();) {
      std::size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = head.size();
      std::string line = head.substr(line_start, line_end - line_start);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = Lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "content-disposition") {
          part.disposition = Lower(value.substr(0, value.find(';')));
          Parameter(value, "name", &part.name);
          // Kept apart from the name itself, so that filename="" can be told from a part with no
          // filename.
          part.has_filename = Parameter(value, "filename", &part.filename);
        } else if (name == "content-type") {
          part.content_type = value;
        }
      }
      line_start = line_end + 2;
    }
    // One part without a Content-Disposition rejects the whole body.
    if (part.disposition.empty()) return false;
    std::size_t content = head_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, not to the content. Content "abc"
    // followed by two CRLFs and the delimiter is kept as "abc" with one CRLF.
    std::size_t next = body.find("\r\n" + delimiter, content);
    if (next == std::string::npos) return false;
    part.content = body.substr(content, next - content);
    read.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
}

// Builds the records of one announcement: the service points to the instance, the instance carries
// the TXT data, and a fixed host name carries the addresses. No SRV record links instance and
// host.
std::vector<common::mdns::Record> SecureMdnsRecords(const SecureMdnsDevice& d) {
  namespace mdns = common::mdns;
  // The parse result is used unchecked, so d.service must be a valid name.
  mdns::Name service = *mdns::ParseName(d.service + ".local");
  mdns::Name instance = service;
  // Inserted as a single label, so dots or spaces in the instance name do not split it.
  instance.insert(instance.begin(), d.instance);
  mdns::Name host = {"device", "local"};
  mdns::Record ptr{.name = service, .type = mdns::kTypePTR, .rrclass = mdns::kClassIN, .ttl = 120};
  ptr.target = instance;
  mdns::Record txt{.name = instance, .type = mdns::kTypeTXT, .rrclass = mdns::kClassIN, .ttl = 120};
  // The last two entries cover the edge cases of TXT parsing: a key with an empty value, and a key
  // with no equals sign.
  txt.txt = {"mac=" + d.mac,
             "productType=" + d.product_type,
             "configProtocol=" + d.config_protocol,
             "ipv4Address_Lan1=" + d.ip1,
             "macAddress_Lan1=" + d.mac1,
             "ipv4Address_Lan2=" + d.ip2,
             "macAddress_Lan2=" + d.mac2,
             "novalue=",
             "plain"};
  txt.section = 2;
  mdns::Record aaaa{.name = host, .type = mdns::kTypeAAAA, .rrclass = mdns::kClassIN, .ttl = 120};
  aaaa.address6 = d.ipv6;
  aaaa.section = 2;
  mdns::Record a{.name = host, .type = mdns::kTypeA, .rrclass = mdns::kClassIN, .ttl = 120};
  // This address comes from d.answered, not from the ip1 in the TXT data, so a test can make the
  // two differ.
  inet_pton(AF_INET, d.answered.c_str(), a.address.data());
  a.section = 2;
  return {ptr, txt, aaaa, a};
}

}  // namespace plugins::testing
