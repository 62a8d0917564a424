/*
 * Sends events to a real HTTP server on loopback and checks what arrived: each test builds an
 * event with NewSData, passes it to Send, and reads what Receiver recorded. Receiver puts its
 * address into the process environment, so it has to exist before the first Send of a test. One
 * mutex guards its answer status and its lists, since requests may be handled on another thread
 * than the test's.
 */
#include "lwm2m-server/internal/app/event/event.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/http/server.hpp"

namespace lwm2m::event {
namespace {

// A webhook receiver on loopback that answers each post with a chosen status.
class Receiver {
 public:
  Receiver() : server_({}, [this](common::http::Context& c) { Handle(c); }) {
    EXPECT_TRUE(server_.Start());
    // The port is read after Start, and setenv is told to overwrite, so a new Receiver replaces an
    // address left by an earlier test.
    url_ = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/hook";
    ::setenv("LWM2M_SORQ_G2_WEBHOOK", url_.c_str(), 1);
  }
  ~Receiver() { server_.Stop(); }
  void Answer(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<unsigned> Ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  // The request is recorded before the answer is written, so once Send returns with a status the
  // lists already hold it. One lock covers the three lists, which keeps equal indexes on the same
  // request.
  void Handle(common::http::Context& c) {
    std::lock_guard lock(mu_);
    bodies_.emplace_back(c.Body());
    types_.emplace_back(c.GetHeader("Content-Type"));
    ports_.push_back(c.request().remotePort());
    c.Status(status_);
    c.WriteHeaderNow();
  }
  std::mutex mu_;
  int status_ = 200;
  std::vector<std::string> bodies_, types_;
  std::vector<unsigned> ports_;
  common::http::Server server_;
  std::string url_;
};

constexpr const char* kID = "0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";

TEST(WebhookTest, StatusReportBodyAndHeader) {
  Receiver hook;
  auto event = NewSData(kID, "online");
  ASSERT_TRUE(event);
  ASSERT_TRUE(Send(event));
  ASSERT_EQ(hook.Bodies().size(), 1u);
  EXPECT_EQ(hook.Bodies()[0], R"({"deviceId":"0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d","data":"online"})");
  EXPECT_EQ(hook.Types()[0], "application/json");
}

TEST(WebhookTest, PayloadIsOneEscapedString) {
  Receiver hook;
  std::string senml = R"([{"bn":"/3/0/","n":"13","v":1700000000}])";
  ASSERT_TRUE(Send(NewSData(kID, senml)));
  ASSERT_TRUE(Send(NewSData(kID, "a<b>&c\n")));
  auto bodies = hook.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The SenML array arrives as one JSON string with its quotes escaped, not as a nested array.
  EXPECT_EQ(bodies[0], R"({"deviceId":"0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d","data":"[{\"bn\":\"/3/0/\",\"n\":\"13\",\"v\":1700000000}]"})");
  EXPECT_EQ(bodies[1], R"({"deviceId":"0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d","data":"a\u003cb\u003e\u0026c\n"})");
}

TEST(WebhookTest, PostsOfOneThreadShareAConnection) {
  Receiver hook;
  for (const char* data : {"online", "offline", "online"}) ASSERT_TRUE(Send(NewSData(kID, data)));
  auto ports = hook.Ports();
  ASSERT_EQ(ports.size(), 3u);
  // The remote port stands for the client's TCP connection: a new connection would normally come
  // from another ephemeral port.
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
}

TEST(WebhookTest, StatusesBelow400AreDelivered) {
  Receiver hook;
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {201, true}, {202, true}, {204, true}, {399, true}, {400, false}, {404, false}, {500, false}};
  // 399 and 400 sit on the two sides of the limit between success and error.
  for (const auto& c : cases) {
    hook.Answer(c.status);
    auto r = Send(NewSData(kID, "offline"));
    EXPECT_EQ(r.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "request failed with status code: " + std::to_string(c.status));
    }
  }
}

TEST(WebhookTest, NotAUUIDSendsNothingAndCountsAsDelivered) {
  Receiver hook;
  auto event = NewSData("dev-1", "online");
  EXPECT_FALSE(event);
  // The empty event for "dev-1" passes through Send as a success without a post, so callers need
  // not test for it first.
  EXPECT_TRUE(Send(event));
  EXPECT_TRUE(hook.Bodies().empty());
  // Other written forms of a UUID are kept as given.
  ASSERT_TRUE(Send(NewSData("0C9A3C435B354D559FD84E6A8A3B8C2D", "online")));
  EXPECT_EQ(hook.Bodies().at(0), R"({"deviceId":"0C9A3C435B354D559FD84E6A8A3B8C2D","data":"online"})");
}

TEST(WebhookTest, UnsetOrUnreachableAddressFails) {
  ::unsetenv("LWM2M_SORQ_G2_WEBHOOK");
  EXPECT_FALSE(Send(NewSData(kID, "online")));
  ::setenv("LWM2M_SORQ_G2_WEBHOOK", "http://127.0.0.1:1/hook", 1);
  // This relies on nothing listening on port 1 of loopback.
  EXPECT_FALSE(Send(NewSData(kID, "online")));
}

}  // namespace
}  // namespace lwm2m::event
