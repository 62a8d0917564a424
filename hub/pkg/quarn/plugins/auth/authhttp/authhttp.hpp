#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hub/pkg/quarn/broker/config.hpp"
#include "hub/pkg/quarn/logger/logger.hpp"

namespace hub::quarn::authhttp {

// Where the plug-in asks; read from http.json.
struct Config {
  std::string AuthURL;   // "auth": asked by CheckConnect
  std::string ACLURL;    // "acl": asked by CheckACL
  std::string SuperURL;  // "super": read, asked by no check
};

// Reads http.json: keys matched without regard to letter case (an exact
// match first), unknown keys ignored. Errors: "Read config file error: " or
// "Unmarshal config file error: " followed by the cause.
std::expected<Config, std::string> LoadConfig(const std::string& path);

// One remembered positive answer; the password only as its SHA-256 digest.
struct authCache {
  std::string action;
  std::string username;
  std::string clientID;
  std::string password;  // digest, empty for topic answers
  std::string topic;
};

// The answers the service gave, one per user name, each for 5 minutes.
class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Cache(Clock now = {});
  void Set(const std::string& username, authCache entry);
  std::optional<authCache> Get(const std::string& username);

 private:
  static constexpr std::chrono::minutes kLifetime{5};
  static constexpr std::chrono::minutes kPurgeEvery{10};
  Clock now_;
  std::mutex mu_;  // guards the members below
  std::map<std::string, std::pair<authCache, std::chrono::steady_clock::time_point>, std::less<>> entries_;
  std::chrono::steady_clock::time_point nextPurge_;
};

// Asks an HTTP service whether a client may connect (POST of a form to
// AuthURL) and whether it may publish or subscribe (GET of ACLURL); status
// 200 allows, anything else denies, and a service that cannot be reached
// denies. Safe from many threads; a check waits for its answer on the
// caller's thread, at most 100 s.
class authHTTP final : public broker::Auth {
 public:
  authHTTP(Config config, logger::LoggerPtr log, Cache::Clock now = {});
  ~authHTTP() override;
  bool CheckConnect(std::string_view clientID, std::string_view username, std::string_view password) override;
  bool CheckACL(std::string_view action, std::string_view clientID, std::string_view username,
                std::string_view ip, std::string_view topic) override;
  bool MayBlock() const override { return true; }

  struct Client;

 private:
  const Config config_;
  logger::LoggerPtr log_;
  Cache cache_;
  std::unique_ptr<Client> client_;
};

// The plug-in as the broker configuration names it: reads
// "./plugins/auth/authhttp/http.json"; a file that cannot be read or parsed
// ends the process with a fatal log line.
std::shared_ptr<broker::Auth> Init();

// application/x-www-form-urlencoded text of the pairs, keys sorted.
std::string EncodeForm(std::multimap<std::string, std::string> values);
// The URL with its query extended by `extra` and written again, keys sorted.
std::expected<std::string, std::string> WithQuery(std::string_view url,
                                                  const std::multimap<std::string, std::string>& extra);

}  // namespace hub::quarn::authhttp
