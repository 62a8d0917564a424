#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/log.hpp"

// What nodeward is configured with: environment variables (a `.env` file in
// the working directory is loaded first), the certificate files under
// cert/, and one logger per component.
namespace nodeward::common {

using Logger = ::common::log::Logger;

// A logger of its own (not shared with any other call): text lines on
// standard error (or `writer`), info level, debug when `debug` is set.
Logger CreateLogger(bool debug, ::common::log::Writer writer = ::common::log::StderrWriter());

// Decimal text with an optional sign, as a whole; nothing when it does not
// parse or does not fit 64 bits.
std::optional<std::int64_t> ParseInt(std::string_view text);

inline constexpr std::int64_t kDefaultQueuePoolSize = 4000;

struct Settings {
  bool debug = false;
  std::string brokerDomain;
  std::string brokerPort;
  std::string username;
  std::string clientId;
  std::int64_t connectTimeoutSeconds = 30;
  std::int64_t keepaliveSeconds = 30;
  std::int64_t pingTimeoutSeconds = 10;
  std::int64_t queuePoolSize = kDefaultQueuePoolSize;
};

// Reads the settings from the environment. Values that do not parse take
// their defaults silently; a negative queue size takes the default with a
// warning (a negative capacity cannot be made).
Settings ReadSettings(const Logger& log);

// The REST port: 8000 when the variable does not parse, with a warning.
std::int64_t ReadApiPort(const Logger& log);

// The certificate files of the broker connection, relative to `dir`.
struct Certificates {
  bool caRead = false;
  bool keyPairLoaded = false;
  std::filesystem::path caFile;  // cert/minica.pem
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  // "tls" when both the authorities and the key pair can be used, else "tcp".
  std::string Scheme() const { return caRead && keyPairLoaded ? "tls" : "tcp"; }
};

// Loads the files and logs a warning for each that cannot be used; never
// fails (the connection falls back to plain TCP).
Certificates LoadCertificates(const std::filesystem::path& dir, const Logger& log);

// "%s://%s:%s".
std::string BrokerAddress(std::string_view scheme, std::string_view domain, std::string_view port);

}  // namespace nodeward::common
