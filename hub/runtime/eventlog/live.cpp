/*
 * Reads a Server-Sent Events stream with libcurl and hands each decodable event on as JSON.
 * RunBridge repeats single requests with a pause between them; in each one curl passes body chunks
 * to OnBody, which cuts them into lines and calls `send`. The Transfer object carries the refusal
 * back: once it is set, the request is aborted and the whole bridge ends. Everything runs on the
 * caller's thread, and a stop request wakes both the poll and the pause.
 */
#include "hub/runtime/eventlog/live.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "hub/runtime/eventlog/events/events.hpp"

namespace hub::eventlog {

void LineSplitter::Feed(std::string_view bytes, const std::function<void(std::string_view)>& onLine) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    if (!skipping_) {
      // With a bound of 8 up to 9 bytes are kept: "12345" fits, but "6789012" would make 12, so
      // the line is skipped until its line feed.
      if (line_.size() + part.size() > maxLine_ + 1) {  // room for a "\r"
        skipping_ = true;
        line_.clear();
      } else {
        line_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    if (skipping_) {
      ++dropped_;
      skipping_ = false;
    } else {
      // A view into the buffer that is cleared below, so `onLine` must copy what it wants to keep.
      std::string_view line = line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() <= maxLine_) onLine(line);
    }
    line_.clear();
  }
}

namespace {

struct Transfer {
  LineSplitter lines{kMaxStreamLine};
  const std::function<bool(std::string)>* send;
  bool refused = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->lines.Feed(std::string_view(data, n), [t](std::string_view line) {
    // "data:" is 5 bytes, so a line of that length has no payload. After a refusal the remaining
    // lines of the chunk are passed over.
    if (t->refused || line.size() <= 5 || !line.starts_with("data:")) return;
    std::string_view json = line.substr(5);
    if (!events::DecodeLog(json)) return;
    if (!(*t->send)(std::string(json))) t->refused = true;
  });
  // Returning fewer bytes than were given makes curl abort the transfer with a write error.
  return t->refused ? 0 : n;
}

// At most a second, and no longer than the reader's liveness interval.
int PollMs(const BridgeOptions& options) {
  // A `checkEvery` of 100 ms polls for 100, one of 2000 for 1000, and 0 is raised to 1 so the loop
  // cannot spin.
  auto ms = options.alive ? std::min<std::chrono::milliseconds::rep>(options.checkEvery.count(), 1000) : 1000;
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(ms, 1));
}

void InitCurl() {
  // curl_global_init need run only once per process, however many bridges start.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request of the stream; true when the reader went away.
bool StreamOnce(std::stop_token stop, const BridgeOptions& options,
                const std::function<bool(std::string)>& send, const logging::LoggerPtr& logger) {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return false;
  }
  Transfer transfer;
  transfer.send = &send;
  curl_easy_setopt(easy, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  std::string authorization = "Authorization: Bearer " + options.token;
  // curl does not copy the header list, so it has to live until the easy handle is cleaned up.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      options.token.empty() ? nullptr : curl_slist_append(nullptr, authorization.c_str()),
      &curl_slist_free_all);
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_multi_add_handle(multi, easy);
  {
    // Declared in an inner scope so that it is gone before the multi handle is freed; otherwise a
    // late stop could wake a dead handle.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    // RunBridge has just asked `alive`, so the first check here waits a full interval.
    auto nextCheck = std::chrono::steady_clock::now() + options.checkEvery;
    int running = 1;
    while (running > 0 && !stop.stop_requested()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (options.alive && std::chrono::steady_clock::now() >= nextCheck) {
        nextCheck = std::chrono::steady_clock::now() + options.checkEvery;
        if (!options.alive()) {
          transfer.refused = true;  // the reader may not read on: as if it went away
          break;
        }
      }
      if (running > 0) curl_multi_poll(multi, nullptr, 0, PollMs(options), nullptr);
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    // An abort after a refusal also ends in a curl error, which is expected and not logged.
    if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK && !transfer.refused) {
      logger->Debugf("event stream request failed: {}", curl_easy_strerror(msg->data.result));
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  if (transfer.lines.Dropped() > 0) {
    logger->Warnf("event stream: {} lines over {} bytes dropped", transfer.lines.Dropped(), kMaxStreamLine);
  }
  return transfer.refused;
}

// The predicate never holds, so this ends only when the time is up or stop is requested.
void WaitFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

void RunBridge(std::stop_token stop, const BridgeOptions& options,
               const std::function<bool(std::string)>& send, const logging::LoggerPtr& logger) {
  InitCurl();
  while (!stop.stop_requested()) {
    if (options.alive && !options.alive()) return;
    // True means the reader is gone; a failure or a normal end gives false and leads to the retry.
    if (StreamOnce(stop, options, send, logger)) return;
    WaitFor(stop, options.retry);
  }
}

}  // namespace hub::eventlog
