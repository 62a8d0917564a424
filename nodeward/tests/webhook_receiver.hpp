#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP receiver on loopback that records every request body, for
// the tests of the webhook events. It answers each request with `status`
// after `delay`, and keeps connections alive as a web service would.
namespace nodeward::testing {

struct Received {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
};

class WebhookReceiver {
 public:
  // Port 0 picks a free port.
  explicit WebhookReceiver(int port = 0);
  ~WebhookReceiver();

  int port() const { return port_; }
  std::string url() const;
  void SetStatus(int status);
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<Received> Bodies() const;
  std::size_t Count() const;
  // Waits until at least `n` requests have come.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout);

 private:
  void Serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> status_{200};
  std::atomic<long> delayMs_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards received_, connections_
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
  std::thread acceptor_;
};

}  // namespace nodeward::testing
