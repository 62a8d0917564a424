/*
 * Drives the receiver with raw topics and payloads and checks what reaches the device registry and
 * the IPC bus. Most tests have no connection and call parseMessage directly, with a clock the test
 * moves by hand. Registry and receiver publish to the same Ipc object, so its list shows the order
 * of saves and relays. The last two tests go through a connection: one keeps the handler past the
 * receiver's life, the other starts, stops and restarts a broker.
 */
#include "hub/zorv/remote/service/prax/receiver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "hub/zorv/remote/service/prax/test_support.hpp"

namespace hub::remote::prax {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Published = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kId = "6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b";
// The same id as kId in capitals, for checking that records and bus topics use the lower-case
// form.
constexpr const char* kUpperId = "6F1C2B3A-4D5E-4F60-8A1B-2C3D4E5F6A7B";
// 2024-01-31 12:00:00 UTC, the base for the boot time expected of an initial profile.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1706702400));

// Leaves the case of the id alone, so an upper-case id reaches the receiver as a device would send
// it.
std::string Topic(const std::string& id, const std::string& type) {
  return "$vyl/devices/" + id + "/" + type;
}

class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverTest() : ipc_(std::make_shared<Ipc>()), registry_(std::make_shared<Registry>(ipc_)) {}
  // The clock reads now_ at each call, so a test can advance the time after the receiver is built.
  // init() is not called here; a test that wants the subscription calls it itself.
  void Make(std::shared_ptr<Connection> connection = nullptr) {
    receiver_ =
        std::make_unique<PraxReceiver>(connection, logging::New(), registry_, ipc_, [this] { return now_; });
  }
  // Stores the record under kId whatever id was passed in. Doing so neither counts as a save nor
  // publishes anything, so tests can compare both from zero.
  void Known(device::schema::DeviceBase d = {}) {
    d.deviceId = kId;
    if (d.modelName.empty()) d.modelName = "Halven-X1";
    registry_->Put(std::move(d));
  }
  std::shared_ptr<Ipc> ipc_;
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<PraxReceiver> receiver_;
  std::chrono::system_clock::time_point now_ = kNow;
};

// The payload is judged by its first character: "10" is online, while "\x01" is the byte 1 rather
// than the digit and is offline.
TEST_F(ReceiverTest, StatusTable) {
  struct Case {
    std::string payload;
    bool online;
  } cases[] = {{"1", true}, {"10", true}, {"0", false}, {"true", false}, {"", false}, {"\x01", false}};
  Make();
  for (const auto& c : cases) {
    Known();
    // A new time for each row, so a time left over from the previous row cannot satisfy the
    // checks.
    now_ += std::chrono::seconds(1);
    receiver_->parseMessage(Topic(kId, "status"), c.payload);
    auto d = registry_->Get(kId);
    ASSERT_TRUE(d->protocolData.prax) << c.payload;
    EXPECT_EQ(d->protocolData.prax->online, c.online) << c.payload;
    EXPECT_EQ(d->protocolData.prax->updatedAt, now_);
    EXPECT_EQ(c.online ? d->protocolData.prax->connectedAt : d->protocolData.prax->disconnectedAt, now_);
  }
}

TEST_F(ReceiverTest, StatusAddsAPraxPartBesideOtherProtocolsAndRelaysAfterTheSave) {
  Make();
  device::schema::DeviceBase d;
  d.protocolData.lwm2m = device::schema::DeviceLwM2MModel{.iccid = "8988"};
  Known(d);
  // Sent under the upper-case id, yet the record stored under kId must change.
  receiver_->parseMessage(Topic(kUpperId, "status"), "1");
  auto online = registry_->Get(kId);
  EXPECT_EQ(online->protocolData.lwm2m->iccid, "8988");
  EXPECT_TRUE(online->protocolData.prax->online);
  EXPECT_EQ(online->protocolData.prax->connectedAt, online->protocolData.prax->updatedAt);
  auto connectedAt = online->protocolData.prax->connectedAt;

  // A minute later, so the disconnection time differs from connectedAt, which going offline must
  // leave as it was.
  now_ += std::chrono::minutes(1);
  receiver_->parseMessage(Topic(kId, "status"), "0");
  auto offline = registry_->Get(kId);
  EXPECT_FALSE(offline->protocolData.prax->online);
  EXPECT_EQ(offline->protocolData.prax->disconnectedAt, now_);
  EXPECT_EQ(offline->protocolData.prax->connectedAt, connectedAt);
  // Each save publishes "info" and must come before the "status" relay of the same message.
  EXPECT_THAT(ipc_->Published(), ElementsAre(Pair(std::string("dm/device/") + kId + "/info", "{}"),
                                             Pair(std::string("dm/device/") + kId + "/status", "1"),
                                             Pair(std::string("dm/device/") + kId + "/info", "{}"),
                                             Pair(std::string("dm/device/") + kId + "/status", "0")));
}

TEST_F(ReceiverTest, MessagesOfUnknownDevicesOrBadTopicsChangeNothing) {
  Make();
  const std::pair<std::string, std::string> cases[] = {
      {Topic(kId, "status"), "1"},
      {Topic(kId, "device"), R"({"action":"initial","payload":{"general":{"hostname":"x"}}})"},
      {Topic(kId, "device"), R"({"action":"reboot","response":{"code":"200"}})"},
      {Topic(kId, "telemetry"), R"({"telemetry":[{"key":"cellular","value":{"txByte":1,"rxByte":2}}]})"},
      {Topic(kId, "server"), R"({"action":"reboot"})"},
      {Topic(kId, "status") + "/x", "1"},
      {"$vyl/devices/not-a-uuid/status", "1"},
      {"$vyl/devices/" + std::string(kId), "1"},
  };
  // With no device registered, even the well-formed status, profile, job and telemetry messages
  // must leave no mark.
  for (const auto& [topic, payload] : cases) receiver_->parseMessage(topic, payload);
  EXPECT_THAT(ipc_->Published(), IsEmpty());
  EXPECT_EQ(registry_->Saves(), 0);

  // Now the device exists, and the cases from the fifth on are repeated: the hub's own "server"
  // message and the three malformed topics must still do nothing.
  Known();
  for (const auto& [topic, payload] : std::vector(std::begin(cases) + 4, std::end(cases)))
    receiver_->parseMessage(topic, payload);
  EXPECT_THAT(ipc_->Published(), IsEmpty());
  EXPECT_EQ(registry_->Saves(), 0);
}

// No device is registered here, and the payloads run from a proper log through plain text and an
// empty message to a member of the wrong type. Each must arrive byte for byte, in order, under the
// lower-case id.
TEST_F(ReceiverTest, LogsAreRelayedWhateverTheyHoldAndWhoeverSentThem) {
  Make();
  const std::string cases[] = {R"({"log":[{"ACTION":"drop","DSTPORT":22}]})", "not json", "", R"({"log":7})"};
  for (const auto& payload : cases) receiver_->parseMessage(Topic(kUpperId, "log"), payload);
  Published expected;
  for (const auto& payload : cases) expected.emplace_back(std::string("dm/device/") + kId + "/log", payload);
  EXPECT_EQ(ipc_->Published(), expected);
}

TEST_F(ReceiverTest, JobRepliesAreRelayedUnchangedAndOtherActionsDoNothing) {
  Make();
  Known();
  // The replies include a failure code and one with no response at all; neither keeps a reply from
  // being relayed.
  const std::string replies[] = {R"({"action":"reboot","response":{"code":"200"}})",
                                 R"({"action":"firmware","response":{"code":"500","data":{}}})",
                                 R"({"action":"backup","response":{"code":"200","data":{"config":"YQ=="}}})",
                                 R"({"action":"restore"})"};
  for (const auto& r : replies) receiver_->parseMessage(Topic(kId, "device"), r);
  // A profile under an action other than "initial" or "update" is ignored, as are a numeric
  // action, an array and broken JSON.
  for (const char* other : {R"({"action":"profile","payload":{"general":{"hostname":"x"}}})",
                            R"({"action":"sms"})", R"({"action":"bogus"})", R"({"action":5})", "[1]", "{"})
    receiver_->parseMessage(Topic(kId, "device"), other);
  Published expected;
  for (const auto& r : replies) expected.emplace_back(std::string("dm/device/") + kId + "/job", r);
  EXPECT_EQ(ipc_->Published(), expected);
  EXPECT_EQ(registry_->Saves(), 0);
}

// A device may send up to the broker's packet limit of brackets; decoding,
// copying and printing such a value must not exhaust the stack. Such a
// message counts as malformed: it changes no record.
TEST_F(ReceiverTest, DeeplyNestedMessagesAreRefusedWithoutCrashing) {
  Make();
  Known();
  // Far past the 512 levels allowed; at six bytes a level the nested object alone is about 1.2
  // million bytes.
  const std::size_t depth = 200000;
  std::string deepArray = std::string(depth, '[') + std::string(depth, ']');
  std::string deepObject;
  for (std::size_t i = 0; i < depth; ++i) deepObject += R"({"a":)";
  deepObject += "1" + std::string(depth, '}');
  const std::pair<std::string, std::string> cases[] = {
      {"device", R"({"action":"initial","payload":{"general":{"hostname":"deep","x":)" + deepArray + "}}}"},
      {"device", R"({"action":"update","payload":{"general":)" + deepObject + "}}"},
      {"device", R"({"action":"reboot","response":)" + deepObject + "}"},
      {"device", deepArray},
      {"telemetry", R"({"telemetry":[{"key":"cellular","value":)" + deepObject + "}]}"},
      {"log", R"({"log":)" + deepArray + "}"},
  };
  for (const auto& [type, payload] : cases) receiver_->parseMessage(Topic(kId, type), payload);
  EXPECT_EQ(registry_->Saves(), 0);
  EXPECT_NE(registry_->Get(kId)->deviceName, "deep");
  // Nesting a profile may well hold still counts.
  std::string nested = "1";
  // Forty objects inside the payload and the message make 42 levels, well under the limit, so this
  // profile must be applied.
  for (int i = 0; i < 40; ++i) nested = R"({"n":)" + nested + "}";
  receiver_->parseMessage(
      Topic(kId, "device"),
      R"({"action":"initial","payload":{"general":{"hostname":"gw1"},"x":)" + nested + "}}");
  EXPECT_EQ(registry_->Get(kId)->deviceName, "gw1");
}

TEST_F(ReceiverTest, AnInitialProfileFillsTheRecord) {
  Make();
  Known();
  receiver_->parseMessage(
      Topic(kId, "device"),
      R"({"action":"initial","payload":{"general":{"hostname":"gw1","wan":"10.0.0.2","uptime":"0d1h0m0s","firmwareVersion":"v1.2 build 3"}}})");
  auto d = registry_->Get(kId);
  EXPECT_EQ(d->deviceName, "gw1");
  EXPECT_EQ(d->ip, "10.0.0.2");
  EXPECT_EQ(d->firmwareVersion, "V1.2.0");
  // An uptime of one hour, taken from the receiver's clock at 12:00, puts the last boot at 11:00.
  EXPECT_EQ(d->protocolData.prax->profile["general"]["lastBootTime"], "2024-01-31T11:00:00Z");
  EXPECT_EQ(d->protocolData.prax->profile["general"]["firmwareVersion"], "V1.2.0");
  EXPECT_THAT(ipc_->Published(), ElementsAre(Pair(std::string("dm/device/") + kId + "/info", "{}")));

  // The second profile replaces the first instead of being merged into it: with no "wan" the
  // address becomes "N/A", and with no uptime the earlier boot time must be gone.
  receiver_->parseMessage(Topic(kId, "device"),
                          R"({"action":"update","payload":{"general":{"hostname":"gw2"}}})");
  d = registry_->Get(kId);
  EXPECT_EQ(d->deviceName, "gw2");
  EXPECT_EQ(d->ip, "N/A");
  EXPECT_FALSE(d->protocolData.prax->profile["general"].contains("lastBootTime"));
}

// The connection holds the handler beyond the receiver's life (a delivery
// can be under way as the service goes): what comes after the receiver is
// gone reaches nothing.
TEST_F(ReceiverTest, AMessageDeliveredAfterTheReceiverWentIsDropped) {
  // Stands in for a connection that outlives the receiver: it keeps the handler so the test can
  // call it at a chosen moment.
  struct KeptHandler final : Connection {
    std::expected<void, std::string> Publish(const std::string&, const std::string&) override { return {}; }
    void Subscribe(std::vector<std::string>, MessageHandler h) override { handler = std::move(h); }
    MessageHandler handler;
  };
  auto connection = std::make_shared<KeptHandler>();
  Known();
  Make(connection);
  receiver_->init();
  ASSERT_TRUE(connection->handler);
  // Shows first that the handler works, otherwise the silence after the reset would prove nothing.
  connection->handler(Topic(kId, "status"), "1");
  const auto relayed = ipc_->Published();
  ASSERT_FALSE(relayed.empty());
  // The handler stays callable because it holds the gate by shared ownership; the destructor has
  // only cleared the receiver pointer inside it.
  receiver_.reset();
  connection->handler(Topic(kId, "status"), "0");
  EXPECT_EQ(ipc_->Published(), relayed);
}

// Through the broker: the subscriptions hold across a restart of the broker,
// and a first connection that failed is retried.
TEST(ReceiverConnection, SubscriptionsAreRenewedAfterAReconnectionAndAFailedStartIsRetried) {
  auto ipc = std::make_shared<Ipc>();
  auto registry = std::make_shared<Registry>(ipc);
  registry->Put(device::schema::DeviceBase{.deviceId = kId});
  // Nothing listens at this address yet. Connect reports the error but still returns a connection,
  // which goes on trying.
  auto connected = Connect(ConnectOptions{.address = "127.0.0.1:1884",
                                          .clientId = "101010",
                                          .connectTimeout = 2s,
                                          .minRetry = 200ms,
                                          .maxRetry = 1s});
  ASSERT_TRUE(connected.error) << "no broker yet";
  PraxReceiver receiver(connected.connection, logging::New(), registry, ipc);
  // Subscribes before there is any broker, so the filters have to be applied once a later attempt
  // succeeds.
  receiver.init();
  Broker broker;
  // Publishes again in every round, because a message sent before the subscription is in place can
  // be lost. It gives up after 100 rounds with 100 ms pauses, so at least ten seconds.
  auto relayed = [&](const std::string& payload) {
    std::string topic = std::string("dm/device/") + kId + "/status";
    for (int i = 0; i < 100; ++i) {
      (void)DevicePublish(Topic(kId, "status"), payload);
      for (const auto& [t, p] : ipc->Published()) {
        if (t == topic && p == payload) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // Lists what the bus did receive; the text is built only if an expectation fails.
  auto seen = [&] {
    std::string out;
    for (const auto& [t, p] : ipc->Published()) out += t + " " + p + "\n";
    return out;
  };
  EXPECT_TRUE(relayed("1")) << seen();
  broker.Stop();
  broker.Start();
  // Uses "0" because the "1" from before the restart is still in the published list and would
  // match at once.
  EXPECT_TRUE(relayed("0")) << seen();
}

}  // namespace
}  // namespace hub::remote::prax
