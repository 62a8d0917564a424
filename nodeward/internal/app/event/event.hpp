#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log/log.hpp"
#include "nodeward/internal/app/sparkplug/help/typed_value.hpp"

// Events the host posts to the cloud web service's webhook: a node online or
// offline, a node's data, a task's time-out.
namespace nodeward::event {

using Logger = ::common::log::Logger;

struct Metric {
  std::string Name;
  help::TypedValue Value;
  std::string UpdatedTimeStamp;
  std::optional<help::Object> Property;  // null when none
};

struct Event {
  std::string GroupID;
  std::string NodeID;
  Metric metric;
};

// {"groupId":…,"nodeId":…,"metric":{"name":…,"value":…,"updatedTimeStamp":…,"property":…}}
std::expected<std::string, std::string> EncodeEvent(const Event& event);
std::expected<std::string, std::string> EncodeMetric(const Metric& metric);
// The event's keys followed by "spbJSONPayload": the payload JSON as one string.
std::expected<std::string, std::string> EncodeSpb(const Event& event, std::string_view payloadJSON);

// The outcome of one post: the answer's status, or the failure's text.
struct PostResult {
  long status = 0;
  std::string error;  // empty when an answer came
};

// Sends one POST. The poster calls it from one task only.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual PostResult Post(const std::string& url, const std::string& body, std::stop_token stop) = 0;
};

// libcurl, "Content-Type: application/json", `limit` from start to answer,
// cancelled by the stop token; one connection kept alive between posts.
std::unique_ptr<Transport> NewCurlTransport(std::chrono::milliseconds limit = std::chrono::seconds(5));

// The webhook URL, read at every post.
std::string WebhookFromEnv();

// Posts events in the order they were handed over, from one task of its own,
// so that node handling never waits for the webhook. The backlog is bounded:
// when it is full a new event is dropped with a warning. Any answer of
// status 400 or more is logged as a failure.
class Notifier {
 public:
  struct Options {
    std::size_t capacity = 4000;
    std::function<std::string()> url = WebhookFromEnv;
  };

  Notifier(Logger log, std::unique_ptr<Transport> transport, Options options);
  Notifier(Logger log, std::unique_ptr<Transport> transport);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // One event per metric (callers pass one).
  void Notify(const Event& receiver, std::vector<Metric> metrics);
  // One data event with the payload JSON text.
  void NotifyWithBytes(const Event& receiver, std::string payloadJSON);

  // Ends the poster: the post in flight is cancelled, the backlog dropped.
  void Stop();
  // Waits until the backlog is empty and no post is in flight.
  bool WaitIdle(std::chrono::milliseconds timeout);

  std::uint64_t Dropped() const;
  std::uint64_t Posted() const;

 private:
  struct Job {
    bool data = false;  // a data event (NotifyWithBytes)
    std::string groupId, nodeId, metricName;
    std::string body;   // encoded, or empty with `encodeError`
    std::string encodeError;
  };
  void Enqueue(Job job);
  void Loop(std::stop_token stop);
  void Send(Job& job, std::stop_token stop);

  Logger log_;
  std::unique_ptr<Transport> transport_;
  Options options_;
  mutable std::mutex mu_;  // guards jobs_, busy_, dropped_, posted_
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t posted_ = 0;
  std::jthread worker_;
};

}  // namespace nodeward::event
