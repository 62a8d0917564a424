/*
 * Checks the exact topic and JSON text that a posted event puts on the bus. The fixture's own
 * client subscribes to all topics and records each message as topic, space and payload, while the
 * publishing tests post through a second client on the same in-process broker.
 */
#include "hub/runtime/eventlog/client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/mqtt/broker.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::eventlog::client {
namespace {

using ::testing::ElementsAre;

class EventClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    env::Init();
    logging::Init();
    broker_ = std::make_shared<common::mqtt::Broker>(common::mqtt::BrokerOptions{.listen_address = ""});
    bus_ = ipc::New(logging::New(), ipc::Conf{.InlineServer = broker_});
    // The tests read seen_ right after Post, without waiting or locking, so they rely on delivery
    // being finished when Post returns.
    bus_->Subscribe("#", [this](std::string_view topic, const ipc::Payload& payload) {
      seen_.push_back(std::string(topic) + " " + std::string(payload.text()));
    });
  }
  common::testing::TempDir root_;
  std::shared_ptr<common::mqtt::Broker> broker_;
  ipc::ClientPtr bus_;
  std::vector<std::string> seen_;
};

TEST_F(EventClientTest, PostPublishesOneMessageOnTheRawTopicOfItsCode) {
  auto client = New(ipc::New(logging::New(), ipc::Conf{.InlineServer = broker_}));
  events::PostContext post{.Code = 10004, .Source = "auth", .SourceIP = "192.0.2.7", .Variables = {{"bob"}}};
  ASSERT_TRUE(client->Post(post));
  ASSERT_THAT(seen_, ElementsAre(R"(events/raw/10004 {"code":10004,"source":"auth","sourceIp":"192.0.2.7",)"
                                 R"("variables":["bob"]})"));
  // The topic contains no space, so the first one marks where the payload starts.
  auto back = events::DecodePostContext(seen_[0].substr(seen_[0].find(' ') + 1));
  EXPECT_EQ(back.value(), post);
}

TEST_F(EventClientTest, NoVariablesTravelAsNull) {
  auto client = New(ipc::New(logging::New(), ipc::Conf{.InlineServer = broker_}));
  // Variables left unset must be encoded as null, not as an empty list, and the unset address as
  // "".
  ASSERT_TRUE(client->Post({.Code = 10009, .Source = "auth"}));
  EXPECT_THAT(seen_, ElementsAre(R"(events/raw/10009 {"code":10009,"source":"auth","sourceIp":"",)"
                                 R"("variables":null})"));
}

TEST_F(EventClientTest, WithoutABusClientPostFails) {
  EXPECT_EQ(New(nullptr)->Post({.Code = 1}).error(), "no bus client");
}

}  // namespace
}  // namespace hub::eventlog::client
