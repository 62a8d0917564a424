/*
 * Sends one HTTP request to the local API server through libcurl and turns the outcome into a
 * status, a body and an optional error. Options, method and time-out are checked before curl is
 * set up, so bad input opens no connection. During the transfer the callbacks record in a shared
 * Transfer why they ended it, and those flags later choose the error text. A failure without any
 * answer gives 400, one while reading the answer gives 500. The process's token is kept apart
 * under a mutex, and the caller passes the token to use.
 */
#include "hub/runtime/api/loopback.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace hub::api {

namespace {

// Global set-up must be finished before handles are made. call_once makes concurrent first
// requests wait for it.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The method goes into the request line as it is, so a blank or line break in it would change the
// request. Where char is signed, bytes above 127 are negative and fail the first comparison;
// elsewhere the second one catches them.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// "Get", "Post": how an error names the operation.
std::string OpName(std::string_view method) {
  std::string op(method);
  // Starts at 1 to keep the first letter's case. The cast is needed because tolower is undefined
  // for negative values.
  for (std::size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Lives on LoopbackRequest's stack. The callbacks run inside curl_easy_perform on the same thread,
// so it needs no lock.
struct Transfer {
  std::string body;
  bool tooLarge = false;
  std::stop_token stop;
  bool stopped = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Checked before appending, so the body never grows past the limit; exactly 64 MiB still passes.
  if (t->body.size() + n > kMaxLoopbackBody) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

// A non-zero return aborts the transfer. On an idle connection curl calls this only about once a
// second, so a stop may take that long to show.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->stop.stop_requested()) return 0;
  t->stopped = true;
  return 1;
}

RequestResult Fail(int status, std::string text, std::string error) {
  return RequestResult{status, std::move(text), std::unexpected(std::move(error))};
}

}  // namespace

namespace {
std::mutex loopbackTokenMutex;  // guards loopbackToken
std::string loopbackToken;
}  // namespace

std::string LoopbackToken() {
  std::lock_guard lock(loopbackTokenMutex);
  return loopbackToken;
}

void SetLoopbackToken(std::string token) {
  std::lock_guard lock(loopbackTokenMutex);
  loopbackToken = std::move(token);
}

RequestResult LoopbackRequest(std::string_view base, std::string_view method, std::string_view path,
                              const std::vector<RequestOption>& options, std::string_view token,
                              std::stop_token stop) {
  RequestOpt opt;
  for (const auto& option : options) {
    if (!option) continue;
    if (auto applied = option(opt); !applied) return Fail(400, "", applied.error());
  }

  std::string url(base);
  url += '/';
  // Both "/_/ping" and "_/ping" end up as base + "/_/ping".
  url += path.starts_with('/') ? path.substr(1) : path;
  if (!IsToken(method)) {
    std::string error = "net/http: invalid method \"" + std::string(method) + "\"";
    return Fail(400, error, error);
  }
  const std::string op = OpName(method) + " \"" + url + "\": ";
  // Must be caught here, because curl takes a time-out of 0 as no limit at all.
  if (opt.timeout <= std::chrono::seconds::zero()) {
    std::string error = op + "context deadline exceeded";
    return Fail(400, error, error);
  }

  InitCurl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(400, op + "cannot make a client", op + "cannot make a client");
  std::string authorization = "Authorization: Bearer ";
  authorization += token;
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, authorization.c_str());
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip for large bodies
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  Transfer transfer;
  transfer.stop = stop;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  const std::string methodText(method);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The API server is local: a proxy from the environment must not see it.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for time-outs, which does not work in a process with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // curl calls the progress function only with NOPROGRESS at 0. A token that can never be stopped
  // does without it.
  if (stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && opt.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets a body hold NUL bytes. curl does not copy POSTFIELDS, so opt.body
    // must stay unchanged until the transfer ends. Methods other than POST, such as DELETE or a
    // GET with a body, take this path and only have their name replaced.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opt.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, opt.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // The flags come first, since curl itself would report just a write error or an aborted
    // callback.
    std::string why = transfer.stopped    ? "context canceled"
                      : transfer.tooLarge ? "response body too large"
                      : errorText[0] != 0 ? errorText
                                          : curl_easy_strerror(rc);
    std::string error = op + why;
    // Once an answer's head arrived, what failed was reading its body.
    if (status != 0) return Fail(500, "", error);
    return Fail(400, error, error);
  }
  int code = static_cast<int>(status);
  if (code >= 200 && code <= 299) return RequestResult{code, std::move(transfer.body), {}};
  // Copied because a non-2xx answer is returned twice, as the body and as the error.
  std::string text = transfer.body;
  return RequestResult{code, std::move(transfer.body), std::unexpected(std::move(text))};
}

}  // namespace hub::api
