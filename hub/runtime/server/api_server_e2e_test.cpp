// apiServer on the fixed loopback port (each case runs in a network namespace
// of its own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "common/http/server.hpp"
#include "common/http/test_client.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/server/api_server.hpp"

namespace hub::runtime::server {
namespace {

using common::http::testing::RequestText;
using common::http::testing::TestClient;
using ::testing::HasSubstr;

// Everything the service reads or writes goes through a temporary KELDPATH and a boot manager made
// for the one case, so no settings carry over between cases.
class ApiServerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", dir_.path().c_str(), 1);
    env::Init();
    logging::Init();
    boot_ = std::make_unique<bootstrap::BootManager>();
  }

  // The section is spliced in as raw JSON: "{}" gives {"runtime":{"apiServer":{}}}. The override
  // has to be set before GetConfMap is called for the root, or New would not see it.
  std::shared_ptr<Service> Make(const std::string& section) {
    boot_->SetOverrideConfMap(R"({"runtime":{"apiServer":)" + section + "}}");
    auto root = std::make_shared<bootstrap::ServiceRootImpl>("runtime", "apiServer", *boot_,
                                                             env::NewDir("runtime"), boot_->GetConfMap());
    return std::dynamic_pointer_cast<Service>(New(root));
  }

  // Declared before the boot manager and so destroyed after it: the directory outlasts what works
  // in it.
  common::testing::TempDir dir_;
  std::unique_ptr<bootstrap::BootManager> boot_;
};

TEST_F(ApiServerE2ETest, WithoutAnAddressItListensOnLoopbackPort59000) {
  auto service = Make("{}");
  ASSERT_TRUE(service->Start());
  EXPECT_EQ(service->Port(), 59000);
  TestClient client(59000);
  ASSERT_TRUE(client.Send(RequestText("GET", "/_/ping")));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"message":"pong"})");
  // The engine's own loopback request reaches it too.
  auto answer = boot_->Engine()->Request("GET", "_/ping");
  // A status of 200 goes with an err that tests true, so true is the success state here.
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.err);
  EXPECT_TRUE(service->Stop());
  EXPECT_THAT(common::testing::ReadFile(logging::LogFilePath()),
              HasSubstr(" Listening and serving HTTP on tcp: 127.0.0.1:59000  service=runtime.apiServer\n"));
}

TEST_F(ApiServerE2ETest, AForeignAnswerOnThePort59000IsNotTakenForItsOwn) {
  // Another program answers every request with 200 on the loopback port of
  // the engine's requests, while this server is set to another port.
  std::atomic<int> foreignRequests{0};
  // The counter is atomic because the handler runs on the foreign server's threads, and it is
  // declared first so that it outlives that server.
  common::http::Server foreign({.port = 59000}, [&](common::http::Context& c) {
    ++foreignRequests;
    c.String(200, "foreign");
  });
  ASSERT_TRUE(foreign.Start());
  auto service = Make(R"({"addr":"127.0.0.1:59100"})");
  ASSERT_TRUE(service->Start());
  // Start has returned by now, so its ping was answered. With no request counted on 59000, that
  // ping went to 59100, and the log line below shows it passing through this engine.
  EXPECT_EQ(foreignRequests, 0);
  EXPECT_THAT(common::testing::ReadFile(logging::LogFilePath()),
              HasSubstr(" [API] GET    /_/ping                  \n"));
  EXPECT_TRUE(service->Stop());
}

}  // namespace
}  // namespace hub::runtime::server
