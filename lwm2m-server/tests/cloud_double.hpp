#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/server.hpp"

namespace lwm2m::testing {

// A stand-in for the cloud web service on loopback: it records every call
// and answers system enrolment and registration as the service does, or with
// the status, body and delay a test sets.
class CloudDouble {
 public:
  struct Call {
    std::string method;
    std::string target;       // path and query as received
    std::string certificate;  // X-Client-Certificate
    std::string contentType;
    bool hasContentType = false;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  CloudDouble();
  ~CloudDouble();
  std::string Port() const { return std::to_string(server_->Port()); }

  // Answers {"data":{"deviceId","enrollCert","enrollPK"}} with status 200.
  void EnrollAnswer(const std::string& deviceID, const std::string& cert, const std::string& key);
  // Answers the sorq-g2 service with this psk, status 200.
  void RegisterAnswer(const std::string& psk);
  void EnrollReply(Reply reply);
  void RegisterReply(Reply reply);

  std::vector<Call> Calls();
  // Waits until `count` calls have come.
  bool WaitForCalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Handle(::common::http::Context& c);
  std::mutex mu_;
  std::condition_variable cv_;
  Reply enroll_, register_;
  std::vector<Call> calls_;
  std::unique_ptr<::common::http::Server> server_;
};

}  // namespace lwm2m::testing
