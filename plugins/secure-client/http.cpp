/*
 * Carries the client's HTTP exchanges over libcurl: JSON requests into a caller's buffer,
 * downloads into a file and form uploads. Each exchange builds a fresh handle, loads the settings
 * and the host's stored cookies with Prepare, runs Perform and hands the cookies back with
 * KeepCookies, so a login outlives its handle. The request lock spans the whole exchange unless a
 * request asks to run without it. sdsc_HttpInit has to come first, as it loads the settings and
 * starts libcurl.
 */
#include "plugins/secure-client/http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/platform/private_file.hpp"
#include "plugins/secure-client/http_shared.hpp"

namespace plugins::secure {

using namespace http_shared;

namespace {

// Owns the curl handle and its header list. libcurl does not copy the list, so it has to live
// until the transfer is over, which the destructor ensures on each return path. curl is null when
// libcurl could not make a handle; callers test that before using it.
struct Handle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handle() {
    curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

struct Collector {
  std::string body;
  std::size_t limit = 0;
};

// Returning fewer bytes than were offered makes libcurl abort with a write error, so an oversized
// reply fails the exchange instead of arriving cut. The limit is one below the caller's buffer
// size: 4096 bytes take at most 4095 of reply and the final zero.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  std::size_t bytes = size * count;
  // Nothing longer than the caller's buffer can be handed on, so the rest of
  // a longer reply is not kept either.
  if (collector->body.size() + bytes > collector->limit) return 0;
  collector->body.append(data, bytes);
  return bytes;
}

// The file is borrowed; `written` counts the bytes of the current answer only and is set back at a
// redirect.
struct FileSink {
  std::FILE* file = nullptr;
  std::int64_t written = 0;
  std::int64_t limit = 0;
};

std::size_t WriteFile(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  std::size_t bytes = size * count;
  if (sink->written + static_cast<std::int64_t>(bytes) > sink->limit) return 0;
  if (std::fwrite(data, 1, bytes, sink->file) != bytes) return 0;
  sink->written += static_cast<std::int64_t>(bytes);
  return bytes;
}

// libcurl copies the line, so the caller's string need not outlive this call.
void AddHeader(Handle& handle, const char* line) {
  if (line != nullptr && line[0] != '\0') handle.headers = curl_slist_append(handle.headers, line);
}

// Options every exchange shares: scheme, verification against the anchors of
// the settings, total time limit and the in-memory cookies of the host.
void Prepare(Handle& handle, const HttpSettings& config, const char* scheme,
             const std::vector<std::string>& cookies) {
  CURL* curl = handle.curl;
  curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, scheme);
  // Limits the handle to the one scheme, which also holds for redirect targets, since Perform sets
  // those as new URLs on the same handle.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme);
  // Perform follows redirects itself, because libcurl would not apply its same-host rule.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which is needed when several threads run
  // requests.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file.c_str());
  if (!config.ca_path.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, config.ca_path.c_str());
  // The pin is an extra condition: the certificate chain and the host name are still checked.
  if (!config.pinned_public_key.empty()) {
    curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, config.pinned_public_key.c_str());
  }
  // An empty name switches the cookie engine on without any file.
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  for (const auto& line : cookies) curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str());
}

// The handle began with the host's stored cookies, so this list is the full set and not just the
// new ones. It has to be read before the handle is destroyed, and callers do so after a failed
// exchange too.
void KeepCookies(CURL* curl, const std::string& host) {
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  std::vector<std::string> lines;
  for (curl_slist* it = list; it != nullptr; it = it->next) lines.emplace_back(it->data);
  curl_slist_free_all(list);
  StoreCookies(host, std::move(lines));
}

// Performs the exchange, following redirects (when asked) only while they
// stay on the host of the first URL: the session token and cookies must not
// reach another one. The time limit holds for the whole exchange, redirects
// included, and never runs past the thread's deadline. `reset` runs before
// every resend.
template <typename Reset>
CURLcode Perform(Handle& handle, const std::string& first_url, int follow, int max_redirects, long timeout_ms,
                 Reset reset) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point end = ExchangeEnd(timeout_ms);
  std::string url = first_url;
  std::string host = HostOf(first_url);
  for (int hop = 0;; ++hop) {
    // What is left of the common limit goes to each hop: with 10000 ms and a first hop of 3000 ms,
    // the second gets 7000. The test for 0 is needed because libcurl takes a timeout of 0 as no
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return CURLE_OPERATION_TIMEDOUT;
    curl_easy_setopt(handle.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(handle.curl, CURLOPT_URL, url.c_str());
    CURLcode code = curl_easy_perform(handle.curl);
    // Without following, a 3xx answer is returned as an ordinary success and the caller sees its
    // status.
    if (code != CURLE_OK || follow != 1) return code;
    long status = 0;
    curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // libcurl gives the target as an absolute URL, so HostOf works on relative redirects as well.
    // The text belongs to the handle and is copied into `url` before the handle is used again.
    curl_easy_getinfo(handle.curl, CURLINFO_REDIRECT_URL, &location);
    if (status < 300 || status > 399 || location == nullptr) return code;
    // With max_redirects = 2, hops 0 and 1 are followed and a third redirect fails, so at most
    // three requests go out; 0 refuses the first redirect. The options stay set between hops, so
    // the method and body are sent again unchanged.
    if (HostOf(location) != host || hop >= max_redirects) return CURLE_TOO_MANY_REDIRECTS;
    url = location;
    reset();
  }
}

}  // namespace

int sdsc_HttpInit() {
  sdsc_HttpSetSettings(LoadSettings());
  return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK ? 1 : -1;
}

int sdsc_HttpRequest(int method, const char* url, int follow, const char* scheme, const char* header1,
                     const char* header2, const char* body, char* reply, std::size_t reply_size,
                     std::int32_t* status, int clear_cookies, int no_lock) {
  // Refused calls never wait for the lock, so they hold up no other thread.
  if (method < 0 || method > 4 || !ArgumentsValid(url, follow, scheme) || reply == nullptr || reply_size == 0) {
    return -1;
  }
  // Deferred so that parallel probes can skip the lock. Declared before the handle, it is released
  // after the handle is gone.
  std::unique_lock<std::mutex> lock(RequestLock(), std::defer_lock);
  if (no_lock == 0) lock.lock();

  Handle handle;
  if (handle.curl == nullptr) return -1;
  HttpSettings config = sdsc_HttpSettings();
  std::string host = HostOf(url);
  Prepare(handle, config, scheme, CookiesOf(host));
  CURL* curl = handle.curl;
  // This changes only the verb on the wire; whether a body is sent is decided by the POSTFIELDS
  // option below.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, kMethods[method]);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  Collector collector;
  collector.limit = reply_size - 1;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
  AddHeader(handle, header1);
  AddHeader(handle, header2);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  const char* payload = body == nullptr ? "" : body;
  // Methods other than GET send a body even when it is empty, so the request carries a content
  // length of 0. libcurl keeps the pointer without copying, so `body` must stay valid until the
  // transfer ends.
  if (method != kGet || payload[0] != '\0') {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(payload)));
  }
  CURLcode code = Perform(handle, url, follow, config.max_redirects, config.request_timeout_ms,
                          [&] { collector.body.clear(); });
  KeepCookies(curl, host);
  if (code != CURLE_OK) return -2;
  if (collector.body.size() >= reply_size) return -2;
  std::memcpy(reply, collector.body.data(), collector.body.size());
  reply[collector.body.size()] = '\0';
  // The match is literal, with no space allowed inside. A reply that fails it is already in the
  // caller's buffer, but `status` is left unwritten.
  if (std::strstr(reply, "{\"data\":") == nullptr && !Exempt(url)) return -2;
  long http_status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
  if (status != nullptr) *status = static_cast<std::int32_t>(http_status);
  // Has to follow KeepCookies, which would otherwise store the same cookies again. A failed
  // request returns earlier and leaves them in place.
  if (clear_cookies == 1) sdsc_HttpDropCookies(url);
  return 1;
}

// An answer outside 200 to 299 still returns 1, with its status given and no file left at the
// path; callers must look at the status as well as the result.
int sdsc_HttpDownload(const char* url, int follow, const char* scheme, const char* path, std::int32_t* status) {
  if (!ArgumentsValid(url, follow, scheme) || path == nullptr || path[0] == '\0') return -1;
  std::lock_guard lock(RequestLock());
  Handle handle;
  if (handle.curl == nullptr) return -1;
  // The file is made only when the transfer can start. A configuration
  // carries the device's accounts: it is its owner's alone, and takes the
  // path's place only once complete.
  platform::PrivateFile file(path);
  if (!file) return -1;
  HttpSettings config = sdsc_HttpSettings();
  std::string host = HostOf(url);
  Prepare(handle, config, scheme, CookiesOf(host));
  CURL* curl = handle.curl;
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // Refuses a download whose announced length is too large before its body is read; the count in
  // WriteFile also stops one that announces no length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(config.max_download_bytes));
  AddHeader(handle, "Content-Type: application/octet-stream");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  FileSink sink{file.get(), 0, config.max_download_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // Remembers a failed restart across hops: the transfer may still run to its end, but the file is
  // then not committed and the result is -2.
  bool restarted = true;
  CURLcode code = Perform(handle, url, follow, config.max_redirects, config.transfer_timeout_ms, [&] {
    // A redirect's own body is dropped whole, not just written over: a
    // shorter answer after it would keep its tail.
    restarted = restarted && file.Restart();
    sink.written = 0;
  });
  KeepCookies(curl, host);
  long http_status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
  // An error page is no configuration file: none is left at the path.
  bool wanted = code == CURLE_OK && http_status >= 200 && http_status <= 299;
  // Commit runs only for a wanted answer. On a 404, `closed` stays true without it, the path is
  // cleared and the call returns 1; when Commit itself fails, the path is not unlinked and the
  // call returns -2.
  bool closed = restarted && (!wanted || file.Commit());
  // unlink, not remove: a folder at the path is not the host's old file.
  if (!wanted) ::unlink(path);
  if (code != CURLE_OK || !closed) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n",
                 code != CURLE_OK ? curl_easy_strerror(code) : "cannot write the file");
    return -2;
  }
  if (status != nullptr) *status = static_cast<std::int32_t>(http_status);
  return 1;
}

namespace http_shared {

// Sends a file as a multipart form in one of two shapes. With `config_text` the file part is named
// "system_config_file" and a second part carries the text; without it the file is the only part
// and its name is empty. Unlike sdsc_HttpRequest it does not look for a data member in the reply,
// so an answer with any HTTP status that fits the buffer returns 1.
int Upload(const char* url, int follow, const char* scheme, const char* header1, const char* header2,
           const char* path, const char* config_text, char* reply, std::size_t reply_size, std::int32_t* status) {
  if (!ArgumentsValid(url, follow, scheme) || path == nullptr || reply == nullptr || reply_size == 0) return -1;
  std::lock_guard lock(RequestLock());
  Handle handle;
  if (handle.curl == nullptr) return -1;
  HttpSettings config = sdsc_HttpSettings();
  std::string host = HostOf(url);
  Prepare(handle, config, scheme, CookiesOf(host));
  CURL* curl = handle.curl;
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, config_text != nullptr ? "system_config_file" : "");
  // Fails when the file cannot be read, before anything has been sent. The form is not owned by
  // Handle, so this return has to free it.
  if (curl_mime_filedata(part, path) != CURLE_OK) {
    curl_mime_free(form);
    return -2;
  }
  if (config_text != nullptr) {
    curl_mimepart* value = curl_mime_addpart(form);
    curl_mime_name(value, "update_network_setting");
    curl_mime_data(value, config_text, CURL_ZERO_TERMINATED);
  }
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  AddHeader(handle, header1);
  AddHeader(handle, header2);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  Collector collector;
  collector.limit = reply_size - 1;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
  CURLcode code = Perform(handle, url, follow, config.max_redirects, config.transfer_timeout_ms,
                          [&] { collector.body.clear(); });
  KeepCookies(curl, host);
  // The handle refers to the form during the transfer, so it is freed only after Perform,
  // redirects included, is done.
  curl_mime_free(form);
  if (code != CURLE_OK || collector.body.size() >= reply_size) return -2;
  std::memcpy(reply, collector.body.data(), collector.body.size());
  reply[collector.body.size()] = '\0';
  long http_status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
  if (status != nullptr) *status = static_cast<std::int32_t>(http_status);
  return 1;
}

}  // namespace http_shared

}  // namespace plugins::secure
