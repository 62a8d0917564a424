#pragma once
// The HTTPS exchanges of the secure client with a device's REST API: one
// JSON request into a caller's buffer, a download into a local file and two
// multipart uploads. URLs carry no scheme: the device address, then the path.
//
// Peers are always verified against the trust anchors of the library's
// settings; redirects are followed only on the same host; every exchange has
// a total time limit and a size bound; cookies live in memory, per session
// and device.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plugins::secure {

// Environment variable naming the settings file of the secure client.
inline constexpr char kSettingsVariable[] = "TESSVO_SECURE_SETTINGS";

struct HttpSettings {
  std::string ca_file;            // trust anchors (PEM bundle); empty: the system's
  std::string ca_path;            // directory of hashed PEM anchors; empty: none
  std::string pinned_public_key;  // "sha256//..." pins; empty: none
  long request_timeout_ms = 30000;
  long transfer_timeout_ms = 600000;
  std::int64_t max_download_bytes = 512ll << 20;
  int max_redirects = 5;
};

// Creates the request lock, reads the settings and starts libcurl; 1, or -1
// when libcurl cannot start.
int sdsc_HttpInit();
// The settings in force (read by sdsc_HttpInit, replaceable for the gateway).
HttpSettings sdsc_HttpSettings();
void sdsc_HttpSetSettings(const HttpSettings& settings);

enum HttpMethod { kGet = 0, kPost = 1, kPut = 2, kDelete = 3, kPatch = 4 };

// 1 exchanged (status in *status, reply copied terminated); -1 refused before
// sending; -2 transfer failed, reply too long for the buffer or, outside the
// three exempt paths, without the leading `{"data":`. `clear_cookies` 1
// drops the current session's cookies of this device after the exchange.
int sdsc_HttpRequest(int method, const char* url, int follow, const char* scheme, const char* header1,
                     const char* header2, const char* body, char* reply, std::size_t reply_size,
                     std::int32_t* status, int clear_cookies, int no_lock);

// GET into `path`; the file is removed again after a failed transfer or an
// error status. 1, -1 or -2.
int sdsc_HttpDownload(const char* url, int follow, const char* scheme, const char* path, std::int32_t* status);

int sdsc_HttpUploadFile(const char* url, int follow, const char* scheme, const char* header1,
                        const char* header2, const char* path, char* reply, std::size_t reply_size,
                        std::int32_t* status);
int sdsc_HttpUploadConfig(const char* url, int follow, const char* scheme, const char* header1,
                          const char* header2, const char* path, int value, char* reply,
                          std::size_t reply_size, std::int32_t* status, int value_form);

// An end time for every exchange of the calling thread (the probe workers of
// a search): an exchange gets at most the time left until then, and none
// starts after it (-2). The default time point removes it.
void sdsc_HttpSetThreadDeadline(std::chrono::steady_clock::time_point deadline);

// Devices choose the cookies they set and, through discovery, the hosts
// contacted; both are bounded. The jars go beyond the 512 sessions on two
// LANs each: the ones used longest ago give way. A jar holds more than
// libcurl takes from one reply (50), and cookies already kept go before new
// ones, so a device cannot push out the session cookie of its login.
inline constexpr std::size_t kCookieJars = 1024;
inline constexpr std::size_t kCookiesPerHost = 64;
inline constexpr std::size_t kCookieBytesPerHost = 32 * 1024;

// Cookies belong to a session: each session keeps its own per device host,
// so one session's login or logout leaves another's cookies alone. While
// one of these lives, the calling thread's exchanges use the session's
// cookies; outside any, cookies of no session.
class CookieOwner {
 public:
  explicit CookieOwner(const void* session);
  ~CookieOwner();
  CookieOwner(const CookieOwner&) = delete;
  CookieOwner& operator=(const CookieOwner&) = delete;

 private:
  std::uintptr_t previous_;
};
// Drops the cookies the current owner keeps for the host of `url` (tests
// and logout).
void sdsc_HttpDropCookies(const char* url);
// Drops every cookie of a session (its slot is attached or detached).
void sdsc_HttpDropSessionCookies(const void* session);
// The cookie lines the current owner keeps for the host of `url` (tests).
std::vector<std::string> sdsc_HttpKeptCookies(const char* url);

}  // namespace plugins::secure
