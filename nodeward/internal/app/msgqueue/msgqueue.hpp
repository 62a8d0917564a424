#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/log/log.hpp"

// The one bounded queue between the MQTT client's delivery task and the
// single worker that handles every node message in arrival order.
namespace nodeward::msgqueue {

struct Message {
  std::string topic;
  std::string payload;
};

class Queue {
 public:
  Queue(std::size_t capacity, ::common::log::Logger log);

  // One attempt, never waiting: false (and a warning naming the topic) when
  // the queue is full or closed. A capacity of 0 takes a message only when
  // the worker is waiting for one.
  bool Enqueue(Message message);
  // The next message; nothing when the stop signal is raised or the queue is
  // closed and empty.
  std::optional<Message> Take(std::stop_token stop);
  void Close();

  // The queue runner: starts the worker (which hands each message to
  // `handle`), waits for the stop signal, closes the queue. The worker is
  // joined before Run returns.
  void Run(std::stop_token stop, std::function<void(std::stop_token, Message&&)> handle);

  std::size_t Size() const;

 private:
  void Worker(std::stop_token stop, const std::function<void(std::stop_token, Message&&)>& handle);

  std::size_t capacity_;
  ::common::log::Logger log_;
  mutable std::mutex mu_;  // guards msg_, closed_, waiting_
  std::condition_variable_any cv_;
  std::deque<Message> msg_;
  bool closed_ = false;
  int waiting_ = 0;  // workers blocked in Take
};

}  // namespace nodeward::msgqueue
