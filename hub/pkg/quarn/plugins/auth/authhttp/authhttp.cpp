/*
 * Admits or refuses broker clients by asking an HTTP service, where status 200 means yes and any
 * other status or a failed request means no. CheckConnect posts a form and CheckACL sends a GET
 * with the question in the query; both look in the cache first and store only a yes. Client
 * carries out the requests: Take hands out a curl handle within the bound for the host, Do uses it
 * and Give returns it, so each Take needs its Give.
 */
#include "hub/pkg/quarn/plugins/auth/authhttp/authhttp.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/http/url.hpp"
#include "hub/pkg/quarn/plugins/common/common.hpp"

namespace hub::quarn::authhttp {

namespace {

// Bounds the whole request, connecting and redirects included.
constexpr long kTimeoutSeconds = 100;
constexpr std::size_t kMaxPerHost = 100;
constexpr std::size_t kMaxIdle = 100;

std::string Digest(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(password.data(), password.size(), md, &size, EVP_sha256(), nullptr) != 1) return {};
  // The digest is raw and may hold zero bytes, so the string is built with its size.
  return std::string(reinterpret_cast<const char*>(md), size);
}

// Claiming every byte lets the transfer go on; a smaller count makes curl abort it, and without a
// callback the body would go to standard output.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

// A multimap yields its keys in order, so b=2 and a=1 come out as "a=1&b=2"; equal keys are all
// kept.
std::string EncodeForm(std::multimap<std::string, std::string> values) {
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out.push_back('&');
    out += common::http::QueryEscape(key);
    out.push_back('=');
    out += common::http::QueryEscape(value);
  }
  return out;
}

std::expected<std::string, std::string> WithQuery(std::string_view url,
                                                  const std::multimap<std::string, std::string>& extra) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::unexpected("out of memory");
  std::string text(url);
  // Parsed only to reject a bad URL; the result is built from the text.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(fmt::format("parse {:?}: {}", text, curl_url_strerror(rc)));
  }
  // The URL stays as written but for its query.
  std::size_t hash = text.find('#');
  // The fragment comes off first, since a "?" inside it starts no query. A URL ending in
  // "/acl?b=2#f" with a=1 added ends in "/acl?a=1&b=2#f".
  std::string fragment = hash == std::string::npos ? "" : text.substr(hash);
  text.resize(std::min(hash, text.size()));
  std::size_t question = text.find('?');
  std::string_view q =
      question == std::string::npos ? std::string_view() : std::string_view(text).substr(question + 1);
  // Pairs that cannot be read are left out, as a query reader does.
  std::multimap<std::string, std::string> values;
  for (auto& [key, value] : common::http::ParseQuery(q)) values.emplace(std::move(key), std::move(value));
  for (const auto& [key, value] : extra) values.emplace(key, value);
  return text.substr(0, std::min(question, text.size())) + "?" + EncodeForm(std::move(values)) + fragment;
}

// ---------------------------------------------------------------- settings

std::expected<Config, std::string> LoadConfig(const std::string& path) {
  nlohmann::json json;
  if (auto read = plugins::ReadSettings(path, json); !read) return std::unexpected(read.error());
  Config config;
  // The pointers lead into config, so it must stay in place until the loop is done.
  const std::pair<const char*, std::string*> fields[] = {
      {"auth", &config.AuthURL}, {"acl", &config.ACLURL}, {"super", &config.SuperURL}};
  for (const auto& [key, field] : fields) {
    if (auto ok = plugins::TakeText(json, key, *field); !ok) return std::unexpected(ok.error());
  }
  return config;
}

// ---------------------------------------------------------------- cache

Cache::Cache(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {
  nextPurge_ = now_() + kPurgeEvery;
}

void Cache::Set(const std::string& username, authCache entry) {
  auto now = now_();
  std::lock_guard lock(mu_);
  // A user has one entry, so a stored connect and a stored topic replace each other, and the
  // lifetime starts anew.
  entries_.insert_or_assign(username, std::pair{std::move(entry), now + kLifetime});
}

std::optional<authCache> Cache::Get(const std::string& username) {
  auto now = now_();
  std::lock_guard lock(mu_);
  // Expired entries are swept at most once per kPurgeEvery, so the lookup below must test the time
  // itself.
  if (now >= nextPurge_) {
    std::erase_if(entries_, [now](const auto& e) { return e.second.second <= now; });
    nextPurge_ = now + kPurgeEvery;
  }
  auto it = entries_.find(username);
  if (it == entries_.end() || it->second.second <= now) return std::nullopt;
  return it->second.first;
}

// ---------------------------------------------------------------- HTTP client

// Easy handles kept between requests, each with its connection, and a bound
// on the requests to one host at a time.
struct authHTTP::Client {
  std::mutex mu;  // guards idle and perHost
  std::condition_variable room;
  std::vector<CURL*> idle;
  std::map<std::string, std::size_t> perHost;

  ~Client() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* Take(const std::string& host) {
    std::unique_lock lock(mu);
    room.wait(lock, [&] { return perHost[host] < kMaxPerHost; });
    // The request is counted before a handle exists, so even a null handle must go through Give.
    ++perHost[host];
    if (!idle.empty()) {
      CURL* h = idle.back();
      idle.pop_back();
      return h;
    }
    lock.unlock();
    return curl_easy_init();
  }

  void Give(const std::string& host, CURL* h) {
    {
      std::lock_guard lock(mu);
      // Dropping a zero count keeps the map from growing with each host seen.
      if (--perHost[host] == 0) perHost.erase(host);
      if (h != nullptr && idle.size() < kMaxIdle) {
        idle.push_back(h);
        h = nullptr;
      }
    }
    // Waiters for all hosts share one condition; waking just one could pick a waiter whose host is
    // still full.
    room.notify_all();
    if (h != nullptr) curl_easy_cleanup(h);
  }

  // The status of the answer, or why there was none.
  std::expected<long, std::string> Do(const std::string& url, const std::string* form) {
    // URLs with no readable host share one count.
    std::string host = "?";
    {
      std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
      char* h = nullptr;
      if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u.get(), CURLUPART_HOST, &h, 0) == CURLUE_OK) {
        host = h;
      }
      curl_free(h);
    }
    CURL* h = Take(host);
    if (h == nullptr) {
      Give(host, nullptr);
      return std::unexpected("out of memory");
    }
    // Clears the options of the previous request, such as its form, but keeps the open connection.
    curl_easy_reset(h);
    curl_slist* headers = nullptr;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for timeouts, which do not suit a process with threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    if (form != nullptr) {
      headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
      // curl keeps the pointer and does not copy the form, so it must live until the request is
      // done.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle may go back to the pool, so it must let go of the list before that is freed.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // A handle whose request failed may hold a broken connection.
    if (rc != CURLE_OK) {
      curl_easy_cleanup(h);
      h = nullptr;
    }
    Give(host, h);
    if (rc != CURLE_OK)
      return std::unexpected(fmt::format("{} {:?}: {}", form ? "Post" : "Get", url, curl_easy_strerror(rc)));
    return status;
  }
};

authHTTP::authHTTP(Config config, logger::LoggerPtr log, Cache::Clock now)
    : config_(std::move(config)),
      log_(std::move(log)),
      cache_(std::move(now)),
      client_(std::make_unique<Client>()) {
  // Client opens no handle when built, so this still comes before the first one.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

// Defined here because Client must be a complete type where its owning pointer is destroyed.
authHTTP::~authHTTP() = default;

bool authHTTP::CheckConnect(std::string_view clientID, std::string_view username, std::string_view password) {
  std::string user(username);
  std::string digest = Digest(password);
  // The entry must be a connect with the same password digest; one stored by CheckACL carries that
  // call's action instead.
  if (auto cached = cache_.Get(user);
      cached && cached->action == "connect" && cached->username == user && cached->password == digest) {
    return true;
  }
  std::string form = EncodeForm(
      {{"clientid", std::string(clientID)}, {"password", std::string(password)}, {"username", user}});
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, config_.AuthURL.c_str(), 0) != CURLUE_OK) {
    log_->Error("request auth: ", {logger::Error(fmt::format("parse {:?}: invalid URL", config_.AuthURL))});
    return false;
  }
  auto status = client_->Do(config_.AuthURL, &form);
  if (!status) {
    log_->Error("request auth: ", {logger::Error(status.error())});
    return false;
  }
  // A refusal is not stored, so the next try asks the service again.
  if (*status != 200) return false;
  cache_.Set(user, authCache{"connect", user, std::string(clientID), std::move(digest), {}});
  return true;
}

bool authHTTP::CheckACL(std::string_view action, std::string_view, std::string_view username,
                        std::string_view, std::string_view topic) {
  std::string user(username);
  // With one entry per user, a client that alternates between topics a and b asks the service each
  // time.
  if (auto cached = cache_.Get(user); cached && cached->topic == topic && cached->action == action) {
    return true;
  }
  auto url = WithQuery(config_.ACLURL,
                       {{"access", std::string(action)}, {"topic", std::string(topic)}, {"username", user}});
  if (!url) {
    log_->Error("get acl: ", {logger::Error(url.error())});
    return false;
  }
  auto status = client_->Do(*url, nullptr);
  if (!status) {
    log_->Error("request acl: ", {logger::Error(status.error())});
    return false;
  }
  if (*status != 200) return false;
  cache_.Set(user, authCache{std::string(action), user, {}, {}, std::string(topic)});
  return true;
}

std::shared_ptr<broker::Auth> Init() {
  auto log = plugins::SharedLogger()->Named("authhttp");
  auto config = LoadConfig("./plugins/auth/authhttp/http.json");
  // FatalSettings must not return, since the next line reads the settings.
  if (!config) plugins::FatalSettings(log, config.error());
  return std::make_shared<authHTTP>(std::move(*config), std::move(log));
}

}  // namespace hub::quarn::authhttp
