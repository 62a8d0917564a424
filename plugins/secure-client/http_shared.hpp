#pragma once
// What the two forms of the HTTPS exchanges share (http.cpp on libcurl,
// http_winhttp.cpp on WinHTTP): settings, cookie jars, deadlines and the
// checks of the arguments and replies. Internal to the secure client.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/secure-client/http.hpp"

namespace plugins::secure::http_shared {

inline constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/99.0.4844.51 Safari/537.36";
inline constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
// Connection set-up of a JSON request, at most.
inline constexpr long kConnectTimeoutMs = 3000;

// One exchange at a time, except for the callers that ask to skip it.
std::mutex& RequestLock();

// The settings file's values over the defaults; a refused file is reported
// (its reason, never its contents) and leaves the defaults.
HttpSettings LoadSettings();

// The host (and port) of a URL with or without a scheme. A URL whose text
// before its first '/' holds '@' or a backslash gives that whole text: URL readers
// differ on where such a host ends (WinHTTP's reads "h?@other" as the host
// "other"), so it must match no other URL's host.
std::string HostOf(std::string_view url);
bool ArgumentsValid(const char* url, int follow, const char* scheme);
// Paths whose replies need not start with the data member.
bool Exempt(const char* url);

// The end of an exchange that may take `timeout_ms`: never past the calling
// thread's deadline.
std::chrono::steady_clock::time_point ExchangeEnd(long timeout_ms);

// The cookie lines (Netscape format: domain, tail match, path, secure,
// expiry, name, value) the current owner keeps for `host`.
std::vector<std::string> CookiesOf(const std::string& host);
// Keeps `lines`, the host's whole jar after an exchange, within the bounds:
// cookies kept before go first. An empty list drops the jar.
void StoreCookies(const std::string& host, std::vector<std::string> lines);
// Domain, path and name of a cookie line: what makes a cookie the same one.
std::string CookieKey(std::string_view line);

// The value part of a configuration upload (`value_form` 1: the number,
// 2: true/false, else empty).
std::string UploadValue(int value, int value_form);
// Both uploads: a file part, named "system_config_file" with a value part
// "update_network_setting" when `value` is given, else unnamed.
int Upload(const char* url, int follow, const char* scheme, const char* header1, const char* header2,
           const char* path, const char* value, char* reply, std::size_t reply_size, std::int32_t* status);

}  // namespace plugins::secure::http_shared
