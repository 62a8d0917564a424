/*
 * Encodes node events as JSON and posts them to a webhook from a single worker thread. Notify and
 * NotifyWithBytes encode on the caller's thread and queue the result; Loop takes jobs in order and
 * Send posts them through the Transport, logging each outcome. One mutex guards the queue, the
 * busy flag and the counters, and one condition variable serves both the worker waiting for jobs
 * and WaitIdle waiting for none. The worker is the only user of the transport, so the curl handle
 * needs no lock.
 */
#include "nodeward/internal/app/event/event.hpp"

#include <curl/curl.h>

#include <cstdlib>

#include "common/json/encode.hpp"

namespace nodeward::event {

namespace {

void AppendText(std::string& out, std::string_view text) { ::common::json::EncodeTextTo(out, text); }

// Appends straight to out, so a value that cannot be encoded leaves half an object behind. The
// public encoders then return the error and discard the text.
std::expected<void, std::string> AppendMetric(std::string& out, const Metric& m) {
  out += "{\"name\":";
  AppendText(out, m.Name);
  out += ",\"value\":";
  if (auto r = help::AppendJSON(out, m.Value); !r) return r;
  out += ",\"updatedTimeStamp\":";
  AppendText(out, m.UpdatedTimeStamp);
  out += ",\"property\":";
  if (m.Property) {
    if (auto r = help::AppendJSON(out, help::TypedValue(*m.Property)); !r) return r;
  } else {
    out += "null";
  }
  out += '}';
  return {};
}

// Leaves the outer object open: EncodeEvent only closes it, while EncodeSpb adds one more member
// first.
std::expected<void, std::string> AppendEventMembers(std::string& out, const Event& e) {
  out += "{\"groupId\":";
  AppendText(out, e.GroupID);
  out += ",\"nodeId\":";
  AppendText(out, e.NodeID);
  out += ",\"metric\":";
  return AppendMetric(out, e.metric);
}

}  // namespace

std::expected<std::string, std::string> EncodeMetric(const Metric& metric) {
  std::string out;
  if (auto r = AppendMetric(out, metric); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, std::string> EncodeEvent(const Event& event) {
  std::string out;
  if (auto r = AppendEventMembers(out, event); !r) return std::unexpected(r.error());
  out += '}';
  return out;
}

std::expected<std::string, std::string> EncodeSpb(const Event& event, std::string_view payloadJSON) {
  std::string out;
  // Room for the payload, an eighth more for escapes and 160 bytes for the other members: a
  // payload of 800 bytes reserves 1060. Longer text still fits, at the cost of a reallocation.
  out.reserve(payloadJSON.size() + payloadJSON.size() / 8 + 160);
  if (auto r = AppendEventMembers(out, event); !r) return std::unexpected(r.error());
  out += ",\"spbJSONPayload\":";
  // The payload goes in as a string, not as nested JSON: {"a":1} becomes "{\"a\":1}", which the
  // receiver has to parse a second time.
  AppendText(out, payloadJSON);
  out += '}';
  return out;
}

std::string WebhookFromEnv() {
  const char* v = std::getenv("NODEWARD_SORQ_G2_WEBHOOK");
  return v ? v : "";
}

namespace {

// The address as a warning may show it: a password in its user part is
// replaced by "xxxxx", so that a secret in the webhook setting never
// reaches the log.
std::string Redacted(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t start = scheme + 3;
  // The search stops at the path, query or fragment, so an @ further on is not taken for the end
  // of the user part.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(std::chrono::milliseconds limit) : limit_(limit) {
    // libcurl's global set-up is done once per process, however many transports are created, and
    // before the first handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  }
  ~CurlTransport() override {
    curl_slist_free_all(headers_);
    if (curl_) curl_easy_cleanup(curl_);
  }

  PostResult Post(const std::string& url, const std::string& body, std::stop_token stop) override {
    PostResult result;
    if (!curl_) return {0, "cannot create an HTTP client"};
    if (url.empty()) return {0, "Post \"\": unsupported protocol scheme \"\""};
    // Clears the options of the previous post but keeps the handle's open connections, which is
    // what lets the next post reuse one.
    curl_easy_reset(curl_);
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Only web addresses: a webhook setting never reads files or other schemes.
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body must stay unchanged until the transfer ends. The
    // explicit size below spares it from looking for a terminating zero.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
    // Keeps libcurl from using signals for time-outs, which does not suit a program with several
    // threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
    // Reports the answer's body as consumed and discards it. Without a callback libcurl would
    // write it to standard output.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    // Progress calls are off by default; without this the stop check below would never run.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION,
                     +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                       // A non-zero result makes libcurl abort the transfer, reported further down
                       // as "context canceled".
                       return static_cast<std::stop_token*>(p)->stop_requested() ? 1 : 0;
                     });
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_ABORTED_BY_CALLBACK) why = "context canceled";
      result.error = "Post \"" + Redacted(url) + "\": " + why;
      return result;
    }
    // An HTTP error status is still a completed transfer here, so judging the status is left to
    // Send.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
  }

 private:
  std::chrono::milliseconds limit_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

}  // namespace

std::unique_ptr<Transport> NewCurlTransport(std::chrono::milliseconds limit) {
  return std::make_unique<CurlTransport>(limit);
}

Notifier::Notifier(Logger log, std::unique_ptr<Transport> transport)
    : Notifier(std::move(log), std::move(transport), Options{}) {}

Notifier::Notifier(Logger log, std::unique_ptr<Transport> transport, Options options)
    : log_(std::move(log)), transport_(std::move(transport)), options_(std::move(options)) {
  // Started in the body, when the members Loop uses are already initialized.
  worker_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

Notifier::~Notifier() { Stop(); }

// May be called again, as the destructor does after an explicit stop: the thread is then no longer
// joinable and nothing is left to wait for.
void Notifier::Stop() {
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Notifier::Notify(const Event& receiver, std::vector<Metric> metrics) {
  log_.Infof("prepare {} messages", metrics.size());
  for (auto& m : metrics) {
    Job job;
    job.groupId = receiver.GroupID;
    job.nodeId = receiver.NodeID;
    // The name is copied before the metric is moved into the event two lines down.
    job.metricName = m.Name;
    Event e{receiver.GroupID, receiver.NodeID, std::move(m)};
    if (auto body = EncodeEvent(e)) {
      job.body = std::move(*body);
    } else {
      // A failed encoding is queued too, so that its warning appears in order with the other
      // events; Send logs it without posting.
      job.encodeError = body.error();
    }
    Enqueue(std::move(job));
  }
}

void Notifier::NotifyWithBytes(const Event& receiver, std::string payloadJSON) {
  Job job;
  job.data = true;
  job.groupId = receiver.GroupID;
  job.nodeId = receiver.NodeID;
  auto body = EncodeSpb(receiver, payloadJSON);
  // Unlike in Notify, the failure is logged at once and nothing is queued.
  if (!body) {
    log_.Warnf("json marshal error: {}", body.error());
    return;
  }
  job.body = std::move(*body);
  Enqueue(std::move(job));
}

void Notifier::Enqueue(Job job) {
  {
    std::lock_guard lock(mu_);
    // The capacity counts waiting jobs only: with 4000 queued, one more may be in flight. After a
    // stop new jobs are refused and counted as dropped.
    if (jobs_.size() < options_.capacity && !worker_.get_stop_token().stop_requested()) {
      jobs_.push_back(std::move(job));
      cv_.notify_all();
      return;
    }
    ++dropped_;
  }
  log_.Warnf("webhook backlog full, event dropped: [{}/{}] {}", job.groupId, job.nodeId,
             job.data ? "data" : job.metricName);
}

void Notifier::Loop(std::stop_token stop) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      // Cleared under the lock and announced, so that WaitIdle wakes after the last post.
      busy_ = false;
      cv_.notify_all();
      if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Set under the same lock as the removal; otherwise WaitIdle could see an empty queue while
      // this job is still to be sent.
      busy_ = true;
    }
    // Runs without the lock, so callers can queue events during a slow post.
    Send(job, stop);
  }
  std::lock_guard lock(mu_);
  jobs_.clear();
  busy_ = false;
  cv_.notify_all();
}

void Notifier::Send(Job& job, std::stop_token stop) {
  std::string url = options_.url();
  if (job.data) {
    PostResult r = transport_->Post(url, job.body, stop);
    if (!r.error.empty()) {
      log_.Warnf("send request error: {}", r.error);
    } else if (r.status >= 400) {
      log_.Warnf("send request error: webhook answered status {}", r.status);
    } else {
      log_.Info("send data success");
      std::lock_guard lock(mu_);
      ++posted_;
    }
    return;
  }
  // Collects the lines for one metric event into a single log entry, written once the outcome is
  // known.
  std::string text = fmt::format("Send [{}/{}] Metric [{}] Log:\n", job.groupId, job.nodeId, job.metricName);
  if (!job.encodeError.empty()) {
    text += fmt::format("error: {}\n", job.encodeError);
    log_.Warn(text);
    return;
  }
  PostResult r = transport_->Post(url, job.body, stop);
  // The error is tested first because a post that got no answer has status 0, which would
  // otherwise pass as a success.
  if (!r.error.empty()) {
    text += fmt::format("error: {}\n", r.error);
    log_.Warn(text);
  } else if (r.status >= 400) {
    text += fmt::format("error: webhook answered status {}\n", r.status);
    log_.Warn(text);
  } else {
    text += fmt::format("Send [{}/{}] Mertic [{}] success\n", job.groupId, job.nodeId, job.metricName);
    log_.Info(text);
    std::lock_guard lock(mu_);
    ++posted_;
  }
}

// Returns false if the time runs out first. Idle does not mean delivered: failed posts also leave
// the queue, and only Posted counts successes.
bool Notifier::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return jobs_.empty() && !busy_; });
}

std::uint64_t Notifier::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t Notifier::Posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

}  // namespace nodeward::event
