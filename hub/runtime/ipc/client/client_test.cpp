#include "hub/runtime/ipc/client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/mqtt/broker.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/ipc/client/external_client.hpp"

namespace hub::ipc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> items;
  void Add(std::string s) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(s));
    cv.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return items.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return items;
  }
};

class IpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    env::Init();
    logging::Init();
    logger_ = logging::New();
    common::mqtt::BrokerOptions options;
    options.listen_address = "127.0.0.1:0";
    broker_ = std::make_shared<common::mqtt::Broker>(options);
    ASSERT_TRUE(broker_->Start().has_value());
  }
  Conf Inline() const { return Conf{.InlineServer = broker_}; }
  Conf External() const { return Conf{.Server = "127.0.0.1", .Port = broker_->Port()}; }
  std::string Log() const { return common::testing::ReadFile(logging::LogFilePath()); }

  common::testing::TempDir root_;
  logging::LoggerPtr logger_;
  std::shared_ptr<common::mqtt::Broker> broker_;
};

TEST_F(IpcClientTest, InlineDeliveryRunsOnThePublisherBeforePublishReturns) {
  auto sub = New(logger_, Inline());
  auto pub = New(logger_, Inline());
  std::vector<std::string> got;
  std::thread::id deliveredOn;
  sub->Subscribe("dm/device/+/server", [&](std::string_view topic, const Payload& payload) {
    got.push_back(std::string(topic) + "=" + std::string(payload.text()));
    deliveredOn = std::this_thread::get_id();
  });
  pub->Publish("dm/device/1b4e28ba-2fa1-11d2-883f-0016d3cca427/server",
               Payload::Copy(R"({"action":"rebirth"})"));
  EXPECT_THAT(got,
              ElementsAre(R"(dm/device/1b4e28ba-2fa1-11d2-883f-0016d3cca427/server={"action":"rebirth"})"));
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
  pub->Publish("dm/device/x/info", Payload::Copy("ignored"));
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(IpcClientTest, SubscriptionsOfOneFilterStayApart) {
  auto a = New(logger_, Inline());
  auto b = New(logger_, Inline());
  std::vector<std::string> calls;
  a->Subscribe("events/raw/#", [&](std::string_view, const Payload&) { calls.push_back("a1"); });
  a->Subscribe("events/raw/#", [&](std::string_view, const Payload&) { calls.push_back("a2"); });
  b->Subscribe("events/raw/#", [&](std::string_view, const Payload&) { calls.push_back("b"); });
  a->Publish("events/raw/7", Payload::Copy("{}"));
  std::sort(calls.begin(), calls.end());
  EXPECT_THAT(calls, ElementsAre("a1", "a2", "b"));

  calls.clear();
  a->UnSubscribe("events/raw/#");  // only a's later subscription goes
  a->Publish("events/raw/7", Payload::Copy("{}"));
  std::sort(calls.begin(), calls.end());
  EXPECT_THAT(calls, ElementsAre("a1", "b"));

  calls.clear();
  b->UnSubscribe("events/raw/#");
  b->UnSubscribe("never/subscribed");
  a->Publish("events/raw/7", Payload::Copy("{}"));
  EXPECT_THAT(calls, ElementsAre("a1"));
  EXPECT_EQ(Log(), "") << "nothing to report";
}

TEST_F(IpcClientTest, InlineErrorsAreLogged) {
  auto c = New(logger_, Inline());
  c->Publish("bad/#/topic", Payload::Copy("x"));
  c->Subscribe("bad/#/filter", [](std::string_view, const Payload&) {});
  std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_THAT(log, HasSubstr("[ERRO] "));
}

TEST_F(IpcClientTest, ExternalClientReachesInlineSubscribersAndBack) {
  auto inlineClient = New(logger_, Inline());
  auto external = New(logger_, External());
  ASSERT_NE(external, nullptr) << Log();
  Seen fromOutside, fromInside;
  inlineClient->Subscribe("up/#", [&](std::string_view topic, const Payload& p) {
    fromOutside.Add(std::string(topic) + "=" + std::string(p.text()));
  });
  external->Subscribe("dm/device/+/server", [&](std::string_view topic, const Payload& p) {
    fromInside.Add(std::string(topic) + "=" + std::string(p.text()));
  });
  for (int i = 0; i < 20; ++i) inlineClient->Publish("dm/device/d1/server", Payload::Copy(std::to_string(i)));
  ASSERT_TRUE(fromInside.WaitFor(20));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("dm/device/d1/server=" + std::to_string(i));
  EXPECT_EQ(fromInside.Get(), want) << "in arrival order";

  external->Publish("up/one", Payload::Copy("hello"));
  ASSERT_TRUE(fromOutside.WaitFor(1));
  EXPECT_THAT(fromOutside.Get(), ElementsAre("up/one=hello"));
}

TEST_F(IpcClientTest, ExternalClientWithoutBrokerIsAbsentAfterOneLoggedFailure) {
  auto port = broker_->Port();
  broker_->Stop();
  auto client = New(logger_, Conf{.Server = "127.0.0.1", .Port = port});
  EXPECT_EQ(client, nullptr);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Connect to MQTT broker failed, error: "));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(IpcClientTest, ExternalClientReconnectsWithACleanSession) {
  auto port = broker_->Port();
  auto external = ExternalClient::Connect(logger_, External());
  ASSERT_NE(external, nullptr);
  EXPECT_EQ(external->State(), "connected");
  Seen seen;
  external->Subscribe("t", [&](std::string_view, const Payload& p) { seen.Add(std::string(p.text())); });

  broker_->Stop();
  for (int i = 0; i < 200 && external->State() != "disconnected"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(external->State(), "disconnected");

  common::mqtt::BrokerOptions options;
  options.listen_address = "127.0.0.1:" + std::to_string(port);
  auto again = std::make_shared<common::mqtt::Broker>(options);
  ASSERT_TRUE(again->Start().has_value());
  for (int i = 0; i < 800 && external->State() != "connected"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(external->State(), "connected");

  again->Publish("t", Payload::Copy("lost"));
  external->Subscribe("t", [&](std::string_view, const Payload& p) { seen.Add(std::string(p.text())); });
  again->Publish("t", Payload::Copy("after resubscribe"));
  ASSERT_TRUE(seen.WaitFor(1));
  std::this_thread::sleep_for(100ms);
  // The old subscription is gone with the session; subscribing again brings
  // the messages back, to the newest callback only.
  EXPECT_THAT(seen.Get(), ElementsAre("after resubscribe"));
  EXPECT_THAT(Log(), HasSubstr("[connection callback], state: disconnected"));
}

}  // namespace
}  // namespace hub::ipc
