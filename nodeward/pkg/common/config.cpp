/*
 * Collects what the host needs at start-up from environment variables and PEM files. Nothing here
 * stops the program: a missing or malformed number falls back to a default, and certificate
 * trouble is logged and left in the returned flags for the caller to act on. Text settings are
 * taken as they are, and unset ones become empty strings.
 */
#include "nodeward/pkg/common/config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nodeward::common {

Logger CreateLogger(bool debug, ::common::log::Writer writer) {
  Logger log(debug ? ::common::log::Level::Debug : ::common::log::Level::Info, std::move(writer));
  log.Debug("Logger initialized");
  return log;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  // The sign is taken off by hand because from_chars rejects a leading plus and, for unsigned
  // targets, a minus; "+-5" therefore still fails.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The whole text must be used up, so "12x" fails, as does a number above the unsigned 64-bit
  // range.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The negative range reaches one further: 9223372036854775808 has no positive int64 to negate,
    // so it maps straight to INT64_MIN.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Unset, empty and malformed all give the fallback, without a log line.
std::int64_t EnvInt(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  return ParseInt(v).value_or(fallback);
}

// The text a failed read reports: "open <file>: <reason>".
std::string OpenError(const std::filesystem::path& file, int err) {
  return "open " + file.string() + ": " + std::strerror(err);
}

std::optional<std::string> ReadText(const std::filesystem::path& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = OpenError(file, errno ? errno : ENOENT);
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    error = "read " + file.string() + ": input/output error";
    return std::nullopt;
  }
  // An empty file gives an empty string, not an error.
  return s.str();
}

std::string OpenSslError(std::string_view fallback) {
  // Takes the earliest queued error and drops the rest, so that a later failure is not reported
  // with a stale cause.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Whether the PEM chain and the PEM key form one usable pair.
std::optional<std::string> CheckKeyPair(const std::string& certPem, const std::string& keyPem) {
  // The memory BIO reads the string in place without copying it, so certPem must outlive it.
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  // Reads the first certificate of the chain, the one the key must belong to.
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!cert) return "tls: failed to find any PEM data in certificate input (" + OpenSslError("no certificate") + ")";
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  // No pass phrase is ever supplied: without this callback OpenSSL asks for
  // one on the terminal, and start-up would wait there.
  pem_password_cb* noPassPhrase = [](char*, int, int, void*) { return -1; };
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, noPassPhrase, nullptr);
  BIO_free(kb);
  if (!key) {
    X509_free(cert);
    return "tls: failed to find any PEM data in key input (" + OpenSslError("no key") + ")";
  }
  bool match = X509_check_private_key(cert, key) == 1;
  // A mismatch leaves an entry in OpenSSL's per-thread error queue, which a later TLS call could
  // take for its own.
  ERR_clear_error();
  EVP_PKEY_free(key);
  X509_free(cert);
  if (!match) return std::string("tls: private key does not match public key");
  return std::nullopt;
}

}  // namespace

Settings ReadSettings(const Logger& log) {
  Settings s;
  s.debug = Env("DEBUG") == "true";
  s.username = Env("NODEWARD_BROKER_USERNAME");
  log.Infof("NODEWARD_BROKER_USERNAME={}", s.username);
  s.brokerDomain = Env("NODEWARD_BROKER_DOMAIN");
  s.brokerPort = Env("NODEWARD_BROKER_PORT");
  s.clientId = Env("NODEWARD_BROKER_CLIENT_ID");
  s.connectTimeoutSeconds = EnvInt("MQTT_CONNECT_TIMEOUT", 30);
  s.keepaliveSeconds = EnvInt("MQTT_KEEPALIVE", 30);
  s.pingTimeoutSeconds = EnvInt("MQTT_PING_TIMEOUT", 10);
  s.queuePoolSize = EnvInt("NODEWARD_QUEUE_POOL_SIZE", kDefaultQueuePoolSize);
  // Zero is kept; -5, say, is replaced by the default.
  if (s.queuePoolSize < 0) {
    log.Warnf("NODEWARD_QUEUE_POOL_SIZE {} is negative, using {}", s.queuePoolSize, kDefaultQueuePoolSize);
    s.queuePoolSize = kDefaultQueuePoolSize;
  }
  return s;
}

std::int64_t ReadApiPort(const Logger& log) {
  const char* v = std::getenv("NODEWARD_API_PORT");
  std::string text = v ? v : "";
  // An unset variable counts as empty text, so it too is warned about and gives 8000.
  if (auto port = ParseInt(text)) return *port;
  log.Warnf("NODEWARD_API_PORT parsing error: strconv.Atoi: parsing \"{}\": invalid syntax", text);
  return 8000;
}

Certificates LoadCertificates(const std::filesystem::path& dir, const Logger& log) {
  Certificates c;
  c.caFile = dir / "cert/minica.pem";
  c.certFile = dir / "cert/cert.pem";
  c.keyFile = dir / "cert/key.pem";
  std::string error;
  // Only whether it reads: the connection loads the file itself.
  c.caRead = ReadText(c.caFile, error).has_value();
  if (!c.caRead) log.Warnf("Failed to road ca, error: {}", error);
  auto certPem = ReadText(c.certFile, error);
  std::optional<std::string> keyPem;
  // The key is read only once the certificate has been, so error keeps the first failure for the
  // warning below.
  if (certPem) keyPem = ReadText(c.keyFile, error);
  if (certPem && keyPem) {
    if (auto bad = CheckKeyPair(*certPem, *keyPem)) {
      error = *bad;
    } else {
      c.keyPairLoaded = true;
    }
  }
  if (!c.keyPairLoaded) log.Warnf("Failed to load certificate, error: {}", error);
  return c;
}

std::string BrokerAddress(std::string_view scheme, std::string_view domain, std::string_view port) {
  return fmt::format("{}://{}:{}", scheme, domain, port);
}

}  // namespace nodeward::common
