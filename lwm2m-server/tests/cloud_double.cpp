/*
 * Runs an HTTP server inside the test process that plays back prepared cloud answers. The test
 * thread sets replies and reads recorded calls while server threads run Handle, so mu_ guards
 * both. Handle picks a reply by request target, waits out its delay, records the call, wakes
 * waiters and then answers. A test can therefore change a reply between two requests to the same
 * running server.
 */
#include "lwm2m-server/tests/cloud_double.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace lwm2m::testing {

CloudDouble::CloudDouble() {
  ::common::http::ServerOptions options;
  options.threads = 4;
  server_ =
      std::make_unique<::common::http::Server>(options, [this](::common::http::Context& c) { Handle(c); });
  EXPECT_TRUE(server_->Start());
  EnrollAnswer("7d444840-9dc0-11d1-b245-5ffdce74fad2",
               "-----BEGIN CERTIFICATE-----\nENROLL\n-----END CERTIFICATE-----\n", "enroll-private-key");
  RegisterAnswer("fresh-device-psk");
}

// The handler captures `this`, so the server is stopped before the members it uses go away.
CloudDouble::~CloudDouble() { server_->Stop(); }

void CloudDouble::EnrollAnswer(const std::string& deviceID, const std::string& cert, const std::string& key) {
  nlohmann::json body = {{"data", {{"deviceId", deviceID}, {"enrollCert", cert}, {"enrollPK", key}}}};
  EnrollReply({200, body.dump(), {}});
}

void CloudDouble::RegisterAnswer(const std::string& psk) {
  nlohmann::json service = {{"hostname", "127.0.0.1"},
                            {"port", 5688},
                            {"projectId", "p"},
                            {"authType", "psk"},
                            {"authData", {{"psk", psk}}}};
  nlohmann::json body = {{"scheme", "coaps"}, {"data", {{"services", {{"sorq-g2", service}}}}}};
  RegisterReply({200, body.dump(), {}});
}

void CloudDouble::EnrollReply(Reply reply) {
  std::lock_guard lock(mu_);
  enroll_ = std::move(reply);
}

void CloudDouble::RegisterReply(Reply reply) {
  std::lock_guard lock(mu_);
  register_ = std::move(reply);
}

std::vector<CloudDouble::Call> CloudDouble::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

bool CloudDouble::WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

void CloudDouble::Handle(::common::http::Context& c) {
  Call call;
  call.method = std::string(c.request().methodName());
  call.target = std::string(c.request().target());
  call.certificate = std::string(c.GetHeader("X-Client-Certificate"));
  call.contentType = std::string(c.GetHeader("Content-Type"));
  call.hasContentType = c.request().headers().Has("Content-Type");
  call.body = std::string(c.Body());
  Reply reply;
  {
    // Copying the reply under the lock means a setter called during the delay affects the next
    // request, not this one. Enrolment matches a substring because its path carries a project ID
    // and a query; registration matches exactly, so /api/v1/register?x=1 would get the 404.
    std::lock_guard lock(mu_);
    bool enroll = call.target.find("/systemEnroll") != std::string::npos;
    bool registration = call.target == "/api/v1/register";
    reply = enroll ? enroll_ : registration ? register_ : Reply{404, "", {}};
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  {
    // Recorded before the answer goes out, so a client that has its reply is already in calls_.
    // Delayed calls are listed by the end of their delay, not by arrival.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
  c.Data(reply.status, "application/json", reply.body);
}

}  // namespace lwm2m::testing
