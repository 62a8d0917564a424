#include "plugins/secure-client/http_shared.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "plugins/platform/settings.hpp"

namespace plugins::secure {
namespace {

// Settings and cookies are read and written briefly, never across I/O.
std::mutex state_lock;
HttpSettings settings;  // guarded by state_lock
// The cookies of one device host, and when they were last used.
struct Jar {
  std::vector<std::string> lines;
  std::uint64_t used = 0;
};
// (session, host) -> cookies; guarded by state_lock.
std::map<std::pair<std::uintptr_t, std::string>, Jar> jars;
std::uint64_t jar_uses = 0;  // guarded by state_lock

// The session whose exchanges this thread runs; 0: none.
thread_local std::uintptr_t cookie_owner = 0;

// End of every exchange of this thread (a probe worker's search deadline).
thread_local std::chrono::steady_clock::time_point thread_deadline{};

}  // namespace

namespace http_shared {

std::mutex& RequestLock() {
  static std::mutex lock;
  return lock;
}

HttpSettings LoadSettings() {
  HttpSettings loaded;
  auto file = platform::LoadSettings(kSettingsVariable);
  if (file) {
    loaded.ca_file = file->Text("ca_file", "");
    loaded.ca_path = file->Text("ca_path", "");
    loaded.pinned_public_key = file->Text("pinned_public_key", "");
    loaded.request_timeout_ms = static_cast<long>(file->Int("request_timeout_ms", loaded.request_timeout_ms));
    loaded.transfer_timeout_ms =
        static_cast<long>(file->Int("transfer_timeout_ms", loaded.transfer_timeout_ms));
    loaded.max_download_bytes = file->Int("max_download_bytes", loaded.max_download_bytes);
  } else {
    std::fprintf(stderr, "secure client settings refused: %s\n", file.error().c_str());
  }
  return loaded;
}

std::string HostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  std::string_view head = url.substr(0, url.find('/'));
  if (head.find_first_of("@\\") != std::string_view::npos) return std::string(head);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

bool ArgumentsValid(const char* url, int follow, const char* scheme) {
  if (url == nullptr || url[0] == '\0') return false;
  if (follow != 0 && follow != 1) return false;
  if (scheme == nullptr) return false;
  return std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
}

bool Exempt(const char* url) {
  return std::strstr(url, "/lldp/service-enable") != nullptr ||
         std::strstr(url, "/chkmmc/service") != nullptr ||
         std::strstr(url, "/syslog/reset-default") != nullptr;
}

std::chrono::steady_clock::time_point ExchangeEnd(long timeout_ms) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (thread_deadline != Clock::time_point{}) end = std::min(end, thread_deadline);
  return end;
}

std::vector<std::string> CookiesOf(const std::string& host) {
  std::lock_guard lock(state_lock);
  auto it = jars.find({cookie_owner, host});
  if (it == jars.end()) return {};
  it->second.used = ++jar_uses;
  return it->second.lines;
}

std::string CookieKey(std::string_view line) {
  std::string_view fields[7];
  for (auto& field : fields) {
    auto tab = line.find('\t');
    field = line.substr(0, tab);
    line = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
  }
  std::string key(fields[0]);
  key.append(1, '\t').append(fields[2]).append(1, '\t').append(fields[5]);
  return key;
}

void StoreCookies(const std::string& host, std::vector<std::string> lines) {
  std::lock_guard lock(state_lock);
  if (lines.empty()) {
    jars.erase({cookie_owner, host});
    return;
  }
  Jar& jar = jars[{cookie_owner, host}];
  // Cookies kept before go first, so new ones beyond the bound cannot push
  // out the session a login set.
  std::vector<std::string> kept;
  for (const auto& old : jar.lines) kept.push_back(CookieKey(old));
  std::stable_partition(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::find(kept.begin(), kept.end(), CookieKey(line)) != kept.end();
  });
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (; count < lines.size() && count < kCookiesPerHost; ++count) {
    if (bytes + lines[count].size() > kCookieBytesPerHost) break;
    bytes += lines[count].size();
  }
  lines.resize(count);
  jar.lines = std::move(lines);
  jar.used = ++jar_uses;
  if (jars.size() > kCookieJars) {
    auto oldest = std::min_element(
        jars.begin(), jars.end(), [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    jars.erase(oldest);
  }
}

std::string UploadValue(int value, int value_form) {
  if (value_form == 1) return std::to_string(value);
  if (value_form == 2) return value != 0 ? "true" : "false";
  return {};
}

}  // namespace http_shared

HttpSettings sdsc_HttpSettings() {
  std::lock_guard lock(state_lock);
  return settings;
}

void sdsc_HttpSetSettings(const HttpSettings& value) {
  std::lock_guard lock(state_lock);
  settings = value;
}

void sdsc_HttpSetThreadDeadline(std::chrono::steady_clock::time_point deadline) {
  thread_deadline = deadline;
}

void sdsc_HttpDropCookies(const char* url) {
  if (url == nullptr) return;
  std::lock_guard lock(state_lock);
  jars.erase({cookie_owner, http_shared::HostOf(url)});
}

void sdsc_HttpDropSessionCookies(const void* session) {
  auto owner = reinterpret_cast<std::uintptr_t>(session);
  std::lock_guard lock(state_lock);
  std::erase_if(jars, [owner](const auto& entry) { return entry.first.first == owner; });
}

CookieOwner::CookieOwner(const void* session) : previous_(cookie_owner) {
  cookie_owner = reinterpret_cast<std::uintptr_t>(session);
}
CookieOwner::~CookieOwner() { cookie_owner = previous_; }

std::vector<std::string> sdsc_HttpKeptCookies(const char* url) {
  if (url == nullptr) return {};
  std::lock_guard lock(state_lock);
  auto it = jars.find({cookie_owner, http_shared::HostOf(url)});
  return it == jars.end() ? std::vector<std::string>{} : it->second.lines;
}

int sdsc_HttpUploadFile(const char* url, int follow, const char* scheme, const char* header1,
                        const char* header2, const char* path, char* reply, std::size_t reply_size,
                        std::int32_t* status) {
  return http_shared::Upload(url, follow, scheme, header1, header2, path, nullptr, reply, reply_size, status);
}

int sdsc_HttpUploadConfig(const char* url, int follow, const char* scheme, const char* header1,
                          const char* header2, const char* path, int value, char* reply,
                          std::size_t reply_size, std::int32_t* status, int value_form) {
  std::string text = http_shared::UploadValue(value, value_form);
  return http_shared::Upload(url, follow, scheme, header1, header2, path, text.c_str(), reply, reply_size,
                             status);
}

}  // namespace plugins::secure
