/*
 * Runs a real broker on loopback ports picked by the system and checks its replies, deliveries and
 * log, using raw MQTT sockets as well as the mosquitto and openssl programs. A test starts the
 * broker with its own limits, PSK lookup or plug-ins, logs clients in, then reads packets one at a
 * time. A PINGREQ round trip marks the point where a connection's earlier replies are all in,
 * which lets a test assert that nothing came. Broker threads append to a log string that the test
 * thread reads, so both sides lock it, and the broker is stopped before that string is destroyed.
 */
#include "hub/pkg/quarn/broker/broker.hpp"
#include "hub/pkg/quarn/broker/device_scope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's count of the bytes the program holds (libasan).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "common/uuid/uuid.hpp"
#include "hub/pkg/quarn/broker/testing/raw_client.hpp"

namespace hub::quarn::broker {
namespace {

using namespace std::chrono_literals;
using common::mqtt::ConnAck;
using common::mqtt::Connect;
using common::mqtt::Disconnect;
using common::mqtt::Packet;
using common::mqtt::Payload;
using common::mqtt::PingReq;
using common::mqtt::PingResp;
using common::mqtt::PubAck;
using common::mqtt::PubComp;
using common::mqtt::Publish;
using common::mqtt::PubRec;
using common::mqtt::PubRel;
using common::mqtt::QoS;
using common::mqtt::SubAck;
using common::mqtt::Subscribe;
using common::mqtt::Will;
using testing::Bytes;
using ::testing::HasSubstr;
using testing::Hex;
using testing::HexOf;
using ::testing::Not;
using testing::RawClient;

class BrokerTest : public ::testing::Test {
 protected:
  // The broker logs until its threads are gone, so it stops before the log.
  void TearDown() override {
    // Null when StartBroker was not called or failed before the broker was made. Members are
    // destroyed in reverse order of declaration, so the log and its mutex would go before broker_;
    // a running broker would then write into a dead string. A test may have called Stop itself
    // already.
    if (broker_) broker_->Stop();
  }

  // Returns once the plain port is known, so that clients can connect right away. A TLS listener
  // is set up only when a lookup is given, so a test that needs the TLS port must pass one even if
  // its key is never asked for.
  void StartBroker(Limits limits = {}, PSKLookup lookup = {}, int workers = 64, Plugins plugins = {}) {
    Config config;
    config.Worker = workers;
    config.Plugin = std::move(plugins);
    config.Host = "127.0.0.1";
    // Port 0 makes the system choose a free port, which keeps tests that run side by side from
    // colliding. The real number is read back with PlainPort() and TlsPort().
    config.Port = "0";
    if (lookup) {
      config.TlsHost = "127.0.0.1";
      config.TlsPort = "0";
      config.TlsInfo.PSK = true;
      config.TlsInfo.PSKGetKey = std::move(lookup);
    }
    config.Limits = limits;
    // Set after the caller's limits are copied in, so a caller's own IoThreads has no effect.
    // PacketsReadInPartsOnOneThreadStayApart counts on there being four.
    config.Limits.IoThreads = 4;
    // Called from broker threads while the test may be in Log(), hence the lock. It holds a
    // pointer to the fixture, which has to outlive the running broker.
    config.LogSink = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    };
    auto made = NewBroker(config);
    ASSERT_TRUE(made) << made.error().message;
    broker_ = std::move(*made);
    broker_->Start();
    // PlainPort() stays 0 until the listener is up. The loop polls for up to 100 times 10 ms,
    // about one second, and the assertion below turns a listener that never came up into a
    // failure.
    for (int i = 0; i < 100 && broker_->PlainPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(broker_->PlainPort(), 0);
    // Waits up to another second for the TLS listener too. DeviceBrokerTest asserts the port
    // itself afterwards.
    for (int i = 0; i < 100 && config.TlsPort == "0" && broker_->TlsPort() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // Hands out a copy taken under the lock, so a test can search it at leisure while the broker
  // goes on logging. Later lines need another call.
  std::string Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  // Opens a plain connection, logs in and expects the CONNACK to accept it. The check is an EXPECT
  // because ASSERT macros need a function that returns void. The value behind present is written
  // only when a CONNACK came, so a test presets it to the opposite of what it expects.
  std::unique_ptr<RawClient> Client(const std::string& id, bool clean = true, std::optional<Will> will = {},
                                    std::uint16_t keepAlive = 60, bool* present = nullptr) {
    auto client = std::make_unique<RawClient>(broker_->PlainPort());
    Connect connect;
    connect.client_id = id;
    connect.clean_session = clean;
    connect.keep_alive = keepAlive;
    connect.will = std::move(will);
    auto ack = client->Login(connect);
    EXPECT_TRUE(ack && ack->return_code == common::mqtt::ConnectReturnCode::kAccepted) << id;
    if (present && ack) *present = ack->session_present;
    return client;
  }

  // Subscribes to one filter and waits for the SUBACK, so whatever is published afterwards finds
  // the subscription in place. A successful return code is the granted QoS itself: asking for QoS
  // 1 must give the single code 1, and a refusal (0x80) or a lower grant fails here.
  static void Sub(RawClient& c, const std::string& filter, QoS qos, std::uint16_t id = 1) {
    ASSERT_TRUE(c.Send(Subscribe{id, {{filter, qos}}}));
    auto ack = c.NextAs<SubAck>();
    ASSERT_TRUE(ack) << filter;
    EXPECT_EQ(ack->return_codes, std::vector<std::uint8_t>{static_cast<std::uint8_t>(qos)});
  }

  // A round trip: everything the broker sent before the PINGRESP has arrived.
  static std::vector<Packet> Drain(RawClient& c) {
    std::vector<Packet> got;
    // For messages from another client this is only conclusive once the broker has handled that
    // client's PUBLISH. That is why tests drain the publisher first and the receiver second.
    EXPECT_TRUE(c.Send(PingReq{}));
    while (auto p = c.Next()) {
      if (std::holds_alternative<PingResp>(*p)) return got;
      got.push_back(std::move(*p));
    }
    ADD_FAILURE() << "no PINGRESP";
    return got;
  }

  // The defaults make a QoS 0 message, which carries no identifier on the wire, so 0 will do. QoS
  // 1 and 2 need an identifier other than 0, given by the caller.
  static Publish Pub(const std::string& topic, const std::string& payload, QoS qos = QoS::kAtMostOnce,
                     std::uint16_t id = 0, bool retain = false) {
    Publish p;
    p.topic = topic;
    p.payload = Payload::Copy(payload);
    p.qos = qos;
    p.packet_id = id;
    p.retain = retain;
    return p;
  }

  std::unique_ptr<Broker> broker_;
  std::mutex logMu_;
  std::string log_;
};

// Sends each first packet as literal bytes and compares the reply byte for byte, so the check
// depends neither on the encoder nor on the decoder the other tests use.
TEST_F(BrokerTest, RawConnectsGetTheirConnackCodes) {
  StartBroker();
  struct Case {
    const char* name;
    const char* connect;
    const char* connack;  // empty: closed without a reply
  };
  const Case cases[] = {
      {"MQTT level 4", "10 0e 00 04 4d 51 54 54 04 02 00 3c 00 02 63 31", "20020000"},
      {"MQTT level 3", "10 0e 00 04 4d 51 54 54 03 02 00 3c 00 02 63 31", "20020001"},
      {"empty id, CleanSession 0", "10 0c 00 04 4d 51 54 54 04 00 00 3c 00 00", "20020002"},
      {"reserved flag", "10 0e 00 04 4d 51 54 54 04 03 00 3c 00 02 63 31", "200200ff"},
      {"unknown protocol name", "10 0e 00 04 4d 51 54 58 04 02 00 3c 00 02 63 31", "200200ff"},
      {"password without user name", "10 11 00 04 4d 51 54 54 04 42 00 3c 00 02 63 31 00 01 70", "20020004"},
      {"password without user name, level 3", "10 11 00 04 4d 51 54 54 03 42 00 3c 00 02 63 31 00 01 70",
       "20020004"},
      {"MQIsdp level 3", "10 10 00 06 4d 51 49 73 64 70 03 02 00 3c 00 02 63 31", "20020000"},
      {"first packet PINGREQ", "c0 00", ""},
      {"first packet PUBLISH", "30 05 00 01 61 68 69", ""},
      {"CONNECT cut short inside", "10 04 00 04 4d 51", ""},
  };
  for (const auto& c : cases) {
    // A fresh connection for every case, because a refused one is closed and cannot be used again.
    RawClient client(broker_->PlainPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.SendBytes(Hex(c.connect)));
    // Four bytes are a whole CONNACK: packet type, length, session-present flag and return code.
    // In the cases without a reply the read brings nothing and matches the empty string; the
    // WaitClosed below then tells a closed connection from one that is merely silent.
    Bytes reply = client.ReadBytes(4, 2s);
    EXPECT_EQ(HexOf(reply), c.connack) << c.name;
    if (std::string_view(c.connack) != "20020000") {
      EXPECT_TRUE(client.WaitClosed(2s)) << c.name;
    }
  }
}

// One QoS 1 message goes to two subscribers: the one that asked for QoS 0 gets min(1, 0) = 0, the
// one that asked for QoS 2 gets min(1, 2) = 1. Identifiers belong to one connection and direction,
// so the publisher's must not travel on to the receiver.
TEST_F(BrokerTest, QosIsTheLowerOfPublishAndSubscriptionWithTheReceiversOwnIds) {
  StartBroker();
  auto q0 = Client("q0");
  auto q2 = Client("q2");
  auto pub = Client("pub");
  Sub(*q0, "t/#", QoS::kAtMostOnce);
  Sub(*q2, "t/#", QoS::kExactlyOnce);

  // 777 is far from the first identifiers a new session would hand out, so finding it at a
  // receiver means that it was copied from the publisher.
  ASSERT_TRUE(pub->Send(Pub("t/1", "one", QoS::kAtLeastOnce, 777)));
  auto puback = pub->NextAs<PubAck>();
  ASSERT_TRUE(puback);
  EXPECT_EQ(puback->packet_id, 777);

  auto at0 = q0->NextAs<Publish>();
  ASSERT_TRUE(at0);
  EXPECT_EQ(at0->qos, QoS::kAtMostOnce);
  EXPECT_EQ(at0->payload.text(), "one");
  auto at1 = q2->NextAs<Publish>();
  ASSERT_TRUE(at1);
  EXPECT_EQ(at1->qos, QoS::kAtLeastOnce);
  EXPECT_NE(at1->packet_id, 777) << "the receiver's own identifier";
  EXPECT_FALSE(at1->retain);
  ASSERT_TRUE(q2->Send(PubAck{at1->packet_id}));
  EXPECT_TRUE(Drain(*q2).empty());
}

// Walks through both halves of the QoS 2 exchange. Between PUBREC and PUBREL the broker has to
// remember the publisher's identifier, since that memory is all that tells a repeated PUBLISH from
// a new message.
TEST_F(BrokerTest, Qos2IsDeliveredOnceAndEveryPubrelIsCompleted) {
  StartBroker();
  auto sub = Client("sub");
  auto pub = Client("pub");
  Sub(*sub, "q/2", QoS::kExactlyOnce);

  ASSERT_TRUE(pub->Send(Pub("q/2", "x", QoS::kExactlyOnce, 5)));
  auto rec = pub->NextAs<PubRec>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->packet_id, 5);
  auto got = sub->NextAs<Publish>();
  ASSERT_TRUE(got) << "delivered when the PUBLISH arrives";
  EXPECT_EQ(got->qos, QoS::kExactlyOnce);

  // Sent again before its PUBREL: acknowledged again, not delivered again.
  auto again = Pub("q/2", "x", QoS::kExactlyOnce, 5);
  again.dup = true;
  // Identifier 5 is still pending because no PUBREL has been sent. The broker owes a second
  // PUBREC, as the first may have been lost, but must not hand the message on again.
  ASSERT_TRUE(pub->Send(again));
  rec = pub->NextAs<PubRec>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->packet_id, 5);

  ASSERT_TRUE(pub->Send(PubRel{5}));
  auto comp = pub->NextAs<PubComp>();
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->packet_id, 5);
  // Identifier 9 was never used on this connection. A sender whose PUBCOMP was lost repeats its
  // PUBREL after the broker has forgotten the identifier, and without an answer it would go on
  // repeating.
  ASSERT_TRUE(pub->Send(PubRel{9}));
  comp = pub->NextAs<PubComp>();
  ASSERT_TRUE(comp) << "a PUBREL of an unknown identifier is completed too";
  EXPECT_EQ(comp->packet_id, 9);

  // The receiver's side: PUBREC gets PUBREL, PUBCOMP ends it.
  ASSERT_TRUE(sub->Send(PubRec{got->packet_id}));
  auto rel = sub->NextAs<PubRel>();
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->packet_id, got->packet_id);
  ASSERT_TRUE(sub->Send(PubComp{got->packet_id}));
  EXPECT_TRUE(Drain(*sub).empty()) << "delivered exactly once";
}

// Two receivers leave the same message at different stages: one does not acknowledge at all, the
// other stops after PUBREC. Each must see its own stage repeated every 300 ms, and silence once it
// finishes the exchange.
TEST_F(BrokerTest, UnacknowledgedMessagesAreRedeliveredUntilAcknowledged) {
  Limits limits;
  limits.RetryInterval = 300ms;
  StartBroker(limits);
  auto q1 = Client("q1");
  auto q2 = Client("q2");
  auto pub = Client("pub");
  Sub(*q1, "r", QoS::kAtLeastOnce);
  Sub(*q2, "r", QoS::kExactlyOnce);
  ASSERT_TRUE(pub->Send(Pub("r", "m", QoS::kExactlyOnce, 1)));
  // QoS 2: once PUBREC came, the PUBREL is what goes out again.
  auto got = q2->NextAs<Publish>();
  ASSERT_TRUE(got);
  // Sent before the QoS 1 half is checked, so the retry timer of the PUBREL runs meanwhile. Its
  // repeats simply wait in the socket until they are read further down.
  ASSERT_TRUE(q2->Send(PubRec{got->packet_id}));

  auto first = q1->NextAs<Publish>();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->dup);
  auto resent = q1->NextAs<Publish>(2s);
  ASSERT_TRUE(resent) << "sent again after the retry interval";
  EXPECT_TRUE(resent->dup);
  // The same identifier makes it a repeat of the pending message; a new one would stand for a
  // second message that needs its own PUBACK.
  EXPECT_EQ(resent->packet_id, first->packet_id);
  EXPECT_EQ(resent->payload.text(), "m");
  ASSERT_TRUE(q1->Send(PubAck{first->packet_id}));
  Drain(*q1);  // a resend that crossed the PUBACK
  // 800 ms spans at least two retry intervals of 300 ms, so a message still held for redelivery
  // would turn up here.
  EXPECT_FALSE(q1->Next(800ms)) << "nothing once acknowledged";

  // This is the direct answer to the PUBREC. The two read in the loop after it are the timed
  // repeats.
  auto rel = q2->NextAs<PubRel>();
  ASSERT_TRUE(rel);
  for (int i = 0; i < 2; ++i) {
    auto relAgain = q2->Next(2s);
    ASSERT_TRUE(relAgain);
    ASSERT_TRUE(std::holds_alternative<PubRel>(*relAgain)) << "PUBREL again, not the PUBLISH";
  }
  ASSERT_TRUE(q2->Send(PubComp{got->packet_id}));
  Drain(*q2);
  EXPECT_FALSE(q2->Next(800ms)) << "nothing once completed";
}

// Follows a retained message from storing through delivery to a later subscriber and on to
// removal. The retain flag is set on the copy sent because of a new subscription, and the QoS is
// again the lower of the two: min(0, 1) = 0.
TEST_F(BrokerTest, RetainedMessagesReachLaterSubscribersUntilRemoved) {
  StartBroker();
  auto pub = Client("pub");
  ASSERT_TRUE(pub->Send(Pub("r/1", "kept", QoS::kAtMostOnce, 0, true)));
  // A QoS 0 publish gets no acknowledgement, so this round trip is what shows that the message was
  // handled before the next client subscribes.
  Drain(*pub);

  auto later = Client("later");
  Sub(*later, "r/#", QoS::kAtLeastOnce);
  auto got = later->NextAs<Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "r/1");
  EXPECT_EQ(got->payload.text(), "kept");
  EXPECT_TRUE(got->retain);
  EXPECT_EQ(got->qos, QoS::kAtMostOnce);

  // An empty retained payload removes it (and still reaches subscribers).
  ASSERT_TRUE(pub->Send(Pub("r/1", "", QoS::kAtMostOnce, 0, true)));
  // The first subscriber is still connected and gets the empty message live. Waiting for it keeps
  // the next client from subscribing before the broker has come to the removing publish.
  auto empty = later->NextAs<Publish>();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  auto last = Client("last");
  Sub(*last, "r/#", QoS::kAtMostOnce);
  EXPECT_TRUE(Drain(*last).empty());
}

// The polite client goes first and is fully closed before the second one drops. A will wrongly
// sent for it would therefore arrive ahead of the expected one and fail the topic check.
TEST_F(BrokerTest, WillOnADroppedConnectionNotAfterDisconnect) {
  StartBroker();
  auto watcher = Client("watcher");
  Sub(*watcher, "will/#", QoS::kAtLeastOnce);

  auto polite = Client("polite", true, Will{"will/polite", Payload::Copy("bye"), QoS::kAtMostOnce, false});
  ASSERT_TRUE(polite->Send(Disconnect{}));
  EXPECT_TRUE(polite->WaitClosed());

  auto dropped =
      Client("dropped", true, Will{"will/dropped", Payload::Copy("gone"), QoS::kAtLeastOnce, true});
  // Ends the connection without a DISCONNECT, which is the condition for the will to be published.
  dropped->Drop();
  auto will = watcher->NextAs<Publish>();
  ASSERT_TRUE(will);
  EXPECT_EQ(will->topic, "will/dropped");
  EXPECT_EQ(will->payload.text(), "gone");
  EXPECT_EQ(will->qos, QoS::kAtLeastOnce);
  EXPECT_NE(will->packet_id, 0) << "a QoS 1 will gets an identifier";
  ASSERT_TRUE(watcher->Send(PubAck{will->packet_id}));
  EXPECT_TRUE(Drain(*watcher).empty()) << "no will after DISCONNECT";

  // Its retain flag is honoured.
  auto later = Client("later");
  Sub(*later, "will/#", QoS::kAtMostOnce);
  auto retained = later->NextAs<Publish>();
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->topic, "will/dropped");
  EXPECT_TRUE(retained->retain);
}

// With a keep-alive of one second the broker may close after 1.5 seconds of silence. The test
// brackets that moment: still open after 1200 ms, closed within the following 3 s, and no earlier
// than 1400 ms in total.
TEST_F(BrokerTest, SilentClientIsClosedAfterOneAndAHalfKeepAlivesWithItsWill) {
  StartBroker();
  auto watcher = Client("watcher");
  Sub(*watcher, "will/#", QoS::kAtMostOnce);
  // Taken before the connection is made, so the measured time includes the login and can only be
  // longer than the silence itself. The bound of 1400 ms leaves a tenth of a second for timer
  // granularity.
  auto start = std::chrono::steady_clock::now();
  auto silent =
      Client("silent", true, Will{"will/silent", Payload::Copy("timeout"), QoS::kAtMostOnce, false}, 1);
  EXPECT_FALSE(silent->WaitClosed(1200ms)) << "still open within 1.5 keep-alives";
  EXPECT_TRUE(silent->WaitClosed(3s));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1400ms);
  auto will = watcher->NextAs<Publish>();
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload.text(), "timeout");
  EXPECT_THAT(Log(), HasSubstr("read packet error: "));
}

// A second login under the same client identifier closes the first connection. The watcher must
// see the events of the old connection completed before the new one is announced, or it would take
// a client that is online for one that is gone.
TEST_F(BrokerTest, TakeOverSendsTheOldWillAndOfflineNoticeBeforeTheNewOnlineNotice) {
  StartBroker();
  auto watcher = Client("watcher");
  Sub(*watcher, "$SYS/broker/connection/clients/#", QoS::kAtMostOnce, 1);
  Sub(*watcher, "w/#", QoS::kAtMostOnce, 2);

  auto first = std::make_unique<RawClient>(broker_->PlainPort());
  Connect connect;
  connect.client_id = "c1";
  connect.keep_alive = 60;
  connect.user_name = "u1";
  connect.password = "s3cret-pw";
  connect.will = Will{"w/c1", Payload::Copy("old"), QoS::kAtMostOnce, false};
  ASSERT_TRUE(first->Login(connect));
  auto online = watcher->NextAs<Publish>();
  ASSERT_TRUE(online);
  EXPECT_EQ(online->topic, "$SYS/broker/connection/clients/c1");
  // regex_match has to cover the whole payload, so the check fixes the field order and fails on
  // any extra field, a password included. The timestamp may end in Z or in a numeric offset, and
  // the will's payload appears encoded, not as its plain text.
  EXPECT_TRUE(std::regex_match(
      std::string(online->payload.text()),
      std::regex(
          R"re(\{"clientID":"c1","online":true,"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re"
          R"re("info":\{"clientId":"c1","username":"u1","keepalive":60,"willMsg":\{"topicName":"w/c1",)re"
          R"re("payload":"b2xk"\}\},"lastMsg":\d+\})re")))
      << online->payload.text();

  // Without will and user name the second connection's notice must show an empty topic and a null
  // payload, which proves that nothing of the first connection's CONNECT leaked into it.
  connect.will.reset();
  connect.password.reset();
  connect.user_name.reset();
  auto second = std::make_unique<RawClient>(broker_->PlainPort());
  ASSERT_TRUE(second->Login(connect));
  EXPECT_TRUE(first->WaitClosed());

  std::vector<std::string> seen;
  // All three messages are collected before any is compared, because it is their order that
  // matters: offline notice, old will, online notice.
  for (int i = 0; i < 3; ++i) {
    auto p = watcher->NextAs<Publish>();
    ASSERT_TRUE(p);
    seen.push_back(std::string(p->topic) + " " + std::string(p->payload.text()));
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0], HasSubstr(R"("online":false)"));
  EXPECT_EQ(seen[1], "w/c1 old");
  EXPECT_THAT(seen[2], HasSubstr(R"("online":true)"));
  EXPECT_THAT(seen[2], HasSubstr(R"("willMsg":{"topicName":"","payload":null})"));
  for (const auto& s : seen) EXPECT_THAT(s, ::testing::Not(HasSubstr("s3cret"))) << "never the password";
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("s3cret")));

  // The closing old connection left the new one's entry alone: it still
  // receives, and a third take-over still finds it.
  Sub(*second, "to/c1", QoS::kAtMostOnce);
  auto pub = Client("pub");
  ASSERT_TRUE(pub->Send(Pub("to/c1", "hello")));
  auto got = second->NextAs<Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.text(), "hello");
  auto third = std::make_unique<RawClient>(broker_->PlainPort());
  ASSERT_TRUE(third->Login(connect));
  EXPECT_TRUE(second->WaitClosed());
}

// Twenty rounds give forty notices, and those with an even index must be online ones. Watching the
// one topic of this client keeps notices of others out of the count.
TEST_F(BrokerTest, AReconnectingClientsNoticesAlternate) {
  StartBroker();
  auto watcher = Client("watcher");
  Sub(*watcher, "$SYS/broker/connection/clients/dev", QoS::kAtMostOnce);
  // Dropped and back at once, again and again: the old connection's offline
  // notice always comes before the new one's online notice.
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    // Client returns only after the CONNACK, so each round is a complete login followed by a drop.
    // The watcher is not read until all rounds are over; its notices queue up in the order they
    // were sent.
    auto c = Client("dev");
    c->Drop();
  }
  for (int i = 0; i < 2 * kRounds; ++i) {
    auto notice = watcher->NextAs<Publish>();
    ASSERT_TRUE(notice) << i;
    bool online = notice->payload.text().find(R"("online":true)") != std::string_view::npos;
    ASSERT_EQ(online, i % 2 == 0) << "notice " << i << ": " << notice->payload.text();
  }
}

// The second client asks for a persistent session while the clean one is still connected. The
// take-over must end the clean session and not pass its subscription on as a stored one.
TEST_F(BrokerTest, ACleanSessionStillOpenIsNotResumed) {
  StartBroker();
  auto clean = Client("dev", true);
  Sub(*clean, "c/#", QoS::kAtMostOnce);
  // Starts as true so that the false expected below can only come from the CONNACK. The next test
  // does the same.
  bool present = true;
  auto persistent = Client("dev", false, {}, 60, &present);
  EXPECT_FALSE(present) << "the clean session ended with its connection";
  EXPECT_TRUE(clean->WaitClosed());
}

// Connects four times under one identifier: a first persistent session, its resumption, a clean
// session that wipes it, and a persistent one again that must find nothing stored.
TEST_F(BrokerTest, PersistentSessionsBringSubscriptionsBackCleanOnesEnd) {
  StartBroker();
  bool present = true;
  auto first = Client("dev", false, {}, 60, &present);
  EXPECT_FALSE(present);
  Sub(*first, "s/#", QoS::kAtLeastOnce);
  ASSERT_TRUE(first->Send(Disconnect{}));
  // Waiting for the close makes the next login a resumption of a stored session and not a
  // take-over of a live connection.
  first->WaitClosed();

  auto back = Client("dev", false, {}, 60, &present);
  EXPECT_TRUE(present);
  auto pub = Client("pub");
  // The returning client has sent no SUBSCRIBE on this connection, so a delivery can only come
  // from the filters kept with its session.
  ASSERT_TRUE(pub->Send(Pub("s/1", "again")));
  auto got = back->NextAs<Publish>();
  ASSERT_TRUE(got) << "the subscription came back with the session";
  EXPECT_EQ(got->payload.text(), "again");
  ASSERT_TRUE(back->Send(Disconnect{}));
  back->WaitClosed();

  // A clean session replaces the stored one and ends with its connection.
  auto clean = Client("dev", true, {}, 60, &present);
  EXPECT_FALSE(present);
  ASSERT_TRUE(clean->Send(Disconnect{}));
  clean->WaitClosed();
  auto after = Client("dev", false, {}, 60, &present);
  EXPECT_FALSE(present);
}

// Sends topics that are not valid MQTT strings: one with a zero character and two that are not
// well-formed UTF-8. Each must end its own connection, with the will published, while the watcher
// and later clients carry on.
TEST_F(BrokerTest, MalformedTopicClosesOnlyThatConnection) {
  StartBroker();
  auto watcher = Client("watcher");
  Sub(*watcher, "#", QoS::kAtMostOnce);
  Sub(*watcher, "will/#", QoS::kAtMostOnce, 2);
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal. As a plain C string the first name would stop at
  // its zero character and arrive as a valid topic.
  for (const std::string& name : {"a\0b"s, "a\xC0\x80"s, "a\xFF"s}) {
    auto bad = Client("bad", true, Will{"will/bad", Payload::Copy("w"), QoS::kAtMostOnce, false});
    // Built by hand around the raw name. The remaining length counts two length bytes, the name
    // and one payload byte, so the three-byte names give 2 + 3 + 1 = 6; below 128 it fits in a
    // single byte.
    Bytes packet{0x30, static_cast<std::uint8_t>(2 + name.size() + 1), 0x00,
                 static_cast<std::uint8_t>(name.size())};
    packet.insert(packet.end(), name.begin(), name.end());
    packet.push_back('x');
    ASSERT_TRUE(bad->SendBytes(packet));
    EXPECT_TRUE(bad->WaitClosed()) << name;
  }
  auto seen = Drain(*watcher);
  // Limits which topics may show up without counting them. A malformed name, or anything cut from
  // one, would fail here.
  for (const auto& p : seen) {
    const auto& publish = std::get<Publish>(p);
    EXPECT_TRUE(publish.topic.starts_with("$SYS/") || publish.topic == "will/bad") << publish.topic;
  }
  EXPECT_THAT(Log(), HasSubstr("Client disconnected due to malformed packet"));
  // The others go on.
  auto pub = Client("pub");
  ASSERT_TRUE(pub->Send(Pub("ok", "fine")));
  Drain(*pub);
  bool found = false;
  // Looks for the message among everything that arrived, since something left over from the closed
  // connections may come before it.
  for (const auto& p : Drain(*watcher)) found = found || std::get<Publish>(p).topic == "ok";
  EXPECT_TRUE(found);
}

// Floods a client that never reads until its queue passes the limit, and follows its fate through
// the $SYS notice. The publisher shares the broker with it and must still get its PINGRESP.
TEST_F(BrokerTest, AClientThatStopsReadingIsDroppedWithoutStallingOthers) {
  Limits limits;
  // 256 KiB is room for sixteen of the 16 KiB messages sent below, so the limit is passed soon
  // after the socket buffers are full.
  limits.MaxQueuedBytes = 256 << 10;
  StartBroker(limits);
  auto watcher = Client("watcher");
  Sub(*watcher, "$SYS/broker/connection/clients/slow", QoS::kAtMostOnce);
  auto online = watcher->NextAs<Publish>(1s);  // none yet
  EXPECT_FALSE(online);

  auto slow = std::make_unique<RawClient>(broker_->PlainPort(), 4096);
  Connect connect;
  connect.client_id = "slow";
  ASSERT_TRUE(slow->Login(connect));
  Sub(*slow, "flood", QoS::kAtMostOnce);
  ASSERT_TRUE(watcher->NextAs<Publish>());  // online

  auto pub = Client("pub");
  std::string chunk(16 << 10, 'x');
  bool offline = false;
  // Sends at most 2000 messages of 16 KiB, a little over 31 MiB, and stops once the drop is seen.
  // The watcher is looked at only after every fiftieth message, for up to 10 ms, so that the flood
  // is not slowed down much.
  for (int i = 0; i < 2000 && !offline; ++i) {
    ASSERT_TRUE(pub->Send(Pub("flood", chunk)));
    if (i % 50 == 49) {
      if (auto notice = watcher->NextAs<Publish>(10ms))
        offline = notice->payload.text().find(R"("online":false)") != std::string_view::npos;
    }
  }
  // The notice may still be on its way when the last message has gone out, so it gets another
  // three seconds.
  if (!offline) {
    auto notice = watcher->NextAs<Publish>(3s);
    ASSERT_TRUE(notice);
    offline = notice->payload.text().find(R"("online":false)") != std::string_view::npos;
  }
  EXPECT_TRUE(offline) << "the client that does not read is dropped";
  EXPECT_TRUE(Drain(*pub).empty()) << "the publisher is still served";
  // Messages that came for it while its close was on the way: one warning.
  std::string log = Log();
  std::size_t warnings = 0;
  // Stepping one past each match keeps find from returning the same place for ever. The count must
  // be exactly one even though many messages met the full queue.
  for (std::size_t at = 0; (at = log.find("client does not read, dropped", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

// Covers three ways of not getting started: a plain connection that sends nothing, one that stops
// inside its first packet, and a TLS port connection without a handshake. Part of a packet must
// not count as having connected.
TEST_F(BrokerTest, ConnectionsThatDoNotConnectInTimeAreClosed) {
  Limits limits;
  limits.ConnectTimeout = 300ms;
  limits.HandshakeTimeout = 300ms;
  // Given only so that StartBroker opens the TLS listener. The connection made to that port sends
  // nothing, so no identity is ever looked up.
  StartBroker(limits, [](std::string_view) -> std::expected<std::vector<std::uint8_t>, std::string> {
    return Hex("00112233445566778899aabbccddeeff");
  });
  RawClient silent(broker_->PlainPort());
  RawClient trickle(broker_->PlainPort());
  ASSERT_TRUE(trickle.SendBytes(Hex("10 0e 00 04 4d 51")));  // a CONNECT that never ends
  RawClient noHandshake(broker_->TlsPort());
  for (auto* c : {&silent, &trickle, &noHandshake}) {
    EXPECT_TRUE(c->WaitClosed(2s));
    EXPECT_TRUE(c->eof());
  }
  // One that connects in time stays.
  auto ok = Client("ok");
  // 600 ms is twice the timeout, enough to show that the timer no longer applies once a CONNECT
  // has been accepted.
  EXPECT_FALSE(ok->WaitClosed(600ms));
}

// The limit is tested from both sides. With topic "t" and its headers, a payload of 1100 bytes
// makes a packet of 1106, over 1024, while one of 1000 makes 1006 and passes.
TEST_F(BrokerTest, PacketsOverTheSizeLimitEndTheirConnection) {
  Limits limits;
  limits.MaxPacketSize = 1024;
  StartBroker(limits);
  auto watcher = Client("watcher");
  Sub(*watcher, "#", QoS::kAtMostOnce);
  auto big = Client("big", true, Will{"will/big", Payload::Copy("w"), QoS::kAtMostOnce, false});
  ASSERT_TRUE(big->Send(Pub("t", std::string(1100, 'x'))));
  EXPECT_TRUE(big->WaitClosed());
  // The first packet the watcher gets must be the will. Had the oversized message been passed on
  // before the close, it would have come first.
  auto will = watcher->NextAs<Publish>();
  ASSERT_TRUE(will);
  EXPECT_EQ(will->topic, "will/big") << "the oversized message itself is not delivered";

  auto fits = Client("fits");
  ASSERT_TRUE(fits->Send(Pub("t", std::string(1000, 'x'))));
  auto got = watcher->NextAs<Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.size(), 1000u);

  // A CONNECT over the limit gets no reply.
  RawClient hugeConnect(broker_->PlainPort());
  Connect connect;
  connect.client_id = std::string(2000, 'c');
  ASSERT_TRUE(hugeConnect.Send(connect));
  EXPECT_TRUE(hugeConnect.ReadBytes(4, 2s).empty());
  EXPECT_TRUE(hugeConnect.eof());
}

// Plug-in doubles that record what the broker asks and tells them.
class RecordingAuth : public Auth {
 public:
  // Refuses by client identifier or by password and ignores the user name, so a test chooses the
  // outcome through its CONNECT alone.
  bool CheckConnect(std::string_view clientID, std::string_view, std::string_view password) override {
    return clientID != "refused" && password != "wrong";
  }
  bool CheckACL(std::string_view action, std::string_view, std::string_view, std::string_view,
                std::string_view topic) override {
    // The broker's worker threads ask as well as the test thread, and both append to the same
    // list.
    std::lock_guard lock(mu);
    asked.push_back(std::string(action) + " " + std::string(topic));
    return !topic.starts_with("secret");
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

class RecordingBridge : public BridgeMQ {
 public:
  // Returning true tells the broker that the message was taken over: it is then neither delivered
  // nor acknowledged. Only the topic "taken" gets that answer; every event is recorded first in
  // either case.
  std::expected<bool, std::string> Publish(const Elements& e) override {
    std::lock_guard lock(mu);
    events.push_back(e.Action + " " + e.ClientID + " " + e.Topic + " " + e.Payload);
    return e.Topic == "taken";
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// Calls the check directly for a table of topics, then repeats refusals over real connections. The
// plug-in's list of questions shows not only the answer but whether the broker decided on its own.
TEST_F(BrokerTest, TopicAuthHookAsksThePluginAboutTheFilterProper) {
  auto auth = std::make_shared<RecordingAuth>();
  StartBroker({}, {}, 4, Plugins{auth, nullptr});
  struct Case {
    const char* action;
    const char* topic;
    bool allowed;
    const char* asked;  // empty: the plug-in is not asked
  };
  // For action 1 the shared prefix and group are cut off, so "$share/g1/a/b" is asked about as
  // "a/b". An empty group, or one with a blank in it, is refused without a question. For action 2
  // the same kind of topic goes to the plug-in whole, as "$share/g1/a".
  const Case cases[] = {
      {"1", "$share/g1/a/b", true, "1 a/b"},
      {"1", "$share//a", false, ""},
      {"1", "$share/g 1/x", false, ""},
      {"2", "$share/g1/a", true, "2 $share/g1/a"},
      {"1", "$SYS/broker/connection/clients/x", true, ""},
      {"1", "secret/x", false, "1 secret/x"},
  };
  for (const auto& c : cases) {
    // No client is connected yet, so only this thread touches the list and the lock is not needed.
    auth->asked.clear();
    EXPECT_EQ(broker_->CheckTopicAuth(c.action, "id", "user", "127.0.0.1", c.topic), c.allowed) << c.topic;
    std::vector<std::string> expected;
    if (*c.asked) expected.emplace_back(c.asked);
    EXPECT_EQ(auth->asked, expected) << c.topic;
  }

  // Over the wire: a refused CONNECT gets code 5, a refused filter 0x80, a
  // refused PUBLISH its acknowledgement (3.1.1 has no refusal; the sender
  // would wait for ever) and no delivery.
  RawClient refused(broker_->PlainPort());
  Connect connect;
  connect.client_id = "refused";
  auto ack = refused.Login(connect);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->return_code, common::mqtt::ConnectReturnCode::kNotAuthorized);
  auto c = Client("c");
  ASSERT_TRUE(c->Send(Subscribe{3, {{"secret/#", QoS::kAtMostOnce}, {"open/#", QoS::kAtLeastOnce}}}));
  auto suback = c->NextAs<SubAck>();
  ASSERT_TRUE(suback);
  // One code for each filter in the order of the SUBSCRIBE: 0x80 for the refused one, 1 for the
  // one granted at QoS 1. A refusal does not spoil the rest of the packet.
  EXPECT_EQ(suback->return_codes, (std::vector<std::uint8_t>{0x80, 1}));
  // Makes the publisher its own receiver: had "secret/1" been delivered, it would stand beside the
  // PUBACK in the list compared below.
  Sub(*c, "#", QoS::kAtMostOnce, 4);
  ASSERT_TRUE(c->Send(Pub("secret/1", "no", QoS::kAtLeastOnce, 9)));
  EXPECT_EQ(Drain(*c), std::vector<Packet>{PubAck{9}}) << "a PUBACK, no delivery";
}

// Drives one client through connect, subscribe, two publishes, unsubscribe and disconnect, and
// compares the recorded events with that order.
TEST_F(BrokerTest, BridgeHookSeesEveryEventAndMayTakeAMessageOver) {
  auto bridge = std::make_shared<RecordingBridge>();
  StartBroker({}, {}, 4, Plugins{nullptr, bridge});
  auto c = Client("c");
  Sub(*c, "#", QoS::kAtMostOnce);
  ASSERT_TRUE(c->Send(Pub("taken", "x", QoS::kAtLeastOnce, 1)));
  ASSERT_TRUE(c->Send(Pub("kept", "y")));
  auto got = c->NextAs<Publish>();
  ASSERT_TRUE(got) << "no PUBACK for the message taken over; the other one is delivered";
  EXPECT_EQ(got->topic, "kept");
  ASSERT_TRUE(c->Send(common::mqtt::Unsubscribe{2, {"#"}}));
  ASSERT_TRUE(c->NextAs<common::mqtt::UnsubAck>());
  ASSERT_TRUE(c->Send(Disconnect{}));
  EXPECT_TRUE(c->WaitClosed());
  // The client can see its connection close before the bridge has been told, so the sixth event is
  // awaited for up to a second. The inner block gives the lock back before the sleep; holding it
  // would keep the broker from recording that event.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(bridge->mu);
      if (bridge->events.size() >= 6) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(bridge->mu);
  // Events without a topic or payload still have the separators, which is why the connect and
  // disconnect lines end in two blanks and the subscribe line in one.
  EXPECT_EQ(bridge->events,
            (std::vector<std::string>{"connect c  ", "subscribe c # ", "publish c taken x",
                                      "publish c kept y", "unsubscribe c # ", "disconnect c  "}));
}

// The payload is the running number, so a lost, doubled or swapped message fails at the first
// position where it shows. Seven topics take turns to show that the order holds across topics of
// one publisher.
TEST_F(BrokerTest, ABurstIsHandledInOrderWithoutLossWhenTheWorkerFallsBehind) {
  // One worker queue for everyone: a burst of several thousand packets fills
  // it, the publisher's reads pause and resume, and nothing is lost.
  StartBroker({}, {}, 1);
  auto sub = Client("sub");
  Sub(*sub, "seq/#", QoS::kAtMostOnce);
  // Other subscribers make each message cost the worker more than reading it.
  std::vector<std::unique_ptr<RawClient>> others;
  // With these thirty each message goes to 31 connections, about 155,000 deliveries for the whole
  // burst.
  for (int i = 0; i < 30; ++i) {
    others.push_back(Client("other" + std::to_string(i)));
    Sub(*others.back(), "seq/#", QoS::kAtMostOnce);
  }
  auto pub = Client("pub");
  constexpr int kCount = 5000;
  Bytes burst;
  for (int i = 0; i < kCount; ++i) {
    // Encode appends to the buffer, so all packets end up back to back and go out in a single
    // send, with no pause in which the worker could catch up.
    ASSERT_TRUE(common::mqtt::Encode(Pub("seq/" + std::to_string(i % 7), std::to_string(i)), burst));
  }
  ASSERT_TRUE(pub->SendBytes(burst));
  for (int i = 0; i < kCount; ++i) {
    // Generous: on a loaded machine one queue for everyone falls seconds
    // behind, and a lost message shows as the wrong payload anyway.
    auto got = sub->NextAs<Publish>(30s);
    ASSERT_TRUE(got) << "message " << i;
    ASSERT_EQ(got->payload.text(), std::to_string(i));
  }
  EXPECT_TRUE(Drain(*pub).empty());
}

// openssl s_client as a PSK client; it sends nothing and ends.
common::testing::RunResult PskClient(std::uint16_t port, const std::string& identity, const std::string& key,
                                     const std::string& extra = "-tls1_2") {
  // Run through the shell for the sake of the redirection: with empty input s_client ends after
  // the handshake, and the caller judges by its output. The extra options replace the default, so
  // a caller that passes its own must name the TLS version too.
  std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + extra +
                        " -psk_identity " + identity + " -psk " + key + " -debug < /dev/null";
  return common::testing::RunProgram({.program = "/bin/sh", .args = {"-c", command}}, 10s);
}

// The lookup notes every identity it is asked about, so the length of that list shows whether a
// handshake reached it at all. Identity dev1 has a key, dev2 an empty one, and any other is an
// error.
TEST_F(BrokerTest, TlsPskLooksTheKeyUpOncePerHandshakeAndNeverResumes) {
  std::mutex mu;
  std::vector<std::string> asked;
  StartBroker({}, [&](std::string_view identity) -> std::expected<std::vector<std::uint8_t>, std::string> {
    std::lock_guard lock(mu);
    asked.emplace_back(identity);
    if (identity == "dev1") return Hex("00112233445566778899aabbccddeeff");
    if (identity == "dev2") return std::vector<std::uint8_t>{};
    return std::unexpected("unknown device");
  });
  ASSERT_NE(broker_->TlsPort(), 0);
  // Copies the list under the lock, since the lookup appends to it on a broker thread.
  auto askedNow = [&] {
    std::lock_guard lock(mu);
    return asked;
  };
  const std::string key = "00112233445566778899aabbccddeeff";

  // Connects twice with the same identity. If the second handshake could resume the first, the
  // lookup would be skipped and the list would hold one entry instead of two.
  for (int i = 0; i < 2; ++i) {
    auto ok = PskClient(broker_->TlsPort(), "dev1", key);
    EXPECT_THAT(ok.output, Not(HasSubstr(":error:"))) << ok.output;
    EXPECT_THAT(ok.output, HasSubstr("NULL received PSK identity hint")) << "no identity hint";
    EXPECT_THAT(ok.output, ::testing::ContainsRegex("Cipher is PSK-AES(128|256)-CBC-SHA"));
    EXPECT_THAT(ok.output, HasSubstr("Protocol  : TLSv1.2"));
    // Neither a session identifier nor a ticket: nothing to resume with.
    EXPECT_THAT(ok.output, ::testing::ContainsRegex("Session-ID: *\n"));
    EXPECT_THAT(ok.output, Not(HasSubstr("TLS session ticket")));
  }
  EXPECT_EQ(askedNow(), (std::vector<std::string>{"dev1", "dev1"})) << "the lookup runs on every handshake";

  // Refused by the lookup: an unknown identity, an empty key.
  for (const char* identity : {"dev9", "dev2"}) {
    auto refused = PskClient(broker_->TlsPort(), identity, key);
    EXPECT_THAT(refused.output, HasSubstr(":error:")) << identity;
  }
  // Two successful and two refused handshakes have asked by now. The count has to stay at four
  // through the next loop, which shows that its refusals come before the identity is looked at.
  EXPECT_EQ(askedNow().size(), 4u);
  // Refused before any lookup: TLS 1.3, and 3DES (the only suite offered).
  for (const char* extra : {"-tls1_3", "-tls1_2 -cipher PSK-3DES-EDE-CBC-SHA:@SECLEVEL=0"}) {
    auto refused = PskClient(broker_->TlsPort(), "dev1", key, extra);
    EXPECT_THAT(refused.output, HasSubstr(":error:")) << extra;
  }
  EXPECT_EQ(askedNow().size(), 4u);
  // Changes only the first byte of the key, from 00 to ff, and leaves the length as it was. The
  // lookup succeeds here, so it is the handshake itself that has to fail.
  auto wrong = PskClient(broker_->TlsPort(), "dev1", "ff" + key.substr(2));
  EXPECT_THAT(wrong.output, HasSubstr(":error:")) << "a wrong key fails the handshake";

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr(R"("msg":"TLS handshake failed: unknown device")"));
  // The quotes around the identity are escaped because the message is a JSON string in the log.
  EXPECT_THAT(log, HasSubstr(R"(TLS handshake failed: no key for PSK identity \"dev2\")"));
  EXPECT_THAT(log, Not(HasSubstr(key)));

  // A device that completed its handshake speaks MQTT over it.
  auto mqtt =
      common::testing::RunProgram({.program = "/usr/bin/mosquitto_pub",
                                   .args = {"-h", "127.0.0.1", "-p", std::to_string(broker_->TlsPort()),
                                            "--psk-identity", "dev1", "--psk", key, "-t", "t", "-m", "x"}},
                                  10s);
  EXPECT_EQ(mqtt.status, 0) << mqtt.output;
}

TEST_F(BrokerTest, PacketsReadInPartsOnOneThreadStayApart) {
  // Four I/O threads: of eight publishers connected in turn, every fifth
  // shares a thread with the first. Each sends half a PUBLISH, then all send
  // their other halves in the opposite order.
  StartBroker();
  auto watcher = Client("watcher");
  Sub(*watcher, "part/#", QoS::kAtMostOnce);
  std::vector<std::unique_ptr<RawClient>> pubs;
  std::vector<Bytes> packets;
  for (int i = 0; i < 8; ++i) {
    pubs.push_back(Client("part" + std::to_string(i)));
    Bytes bytes;
    // Length and letter both depend on the publisher, 300 bytes of a for the first and 301 of b
    // for the second, so bytes that strayed between two connections change the content even where
    // the lengths still add up.
    ASSERT_TRUE(common::mqtt::Encode(Pub("part/" + std::to_string(i), std::string(300 + i, 'a' + i)), bytes));
    packets.push_back(std::move(bytes));
  }
  for (int i = 0; i < 8; ++i) {
    // The cut at 150 + i falls inside the payload: the headers and topic take 11 bytes. The broker
    // has to keep an unfinished packet for each connection at the same time.
    ASSERT_TRUE(pubs[i]->SendBytes(std::span(packets[i]).first(150 + i)));
  }
  std::this_thread::sleep_for(100ms);  // read before the rest comes
  for (int i = 7; i >= 0; --i) {
    ASSERT_TRUE(pubs[i]->SendBytes(std::span(packets[i]).subspan(150 + i)));
  }
  // Keyed by topic because the order between publishers is not fixed. Eight entries from eight
  // messages also mean that no topic came twice.
  std::map<std::string, std::string> got;
  for (int i = 0; i < 8; ++i) {
    auto message = watcher->NextAs<Publish>();
    ASSERT_TRUE(message) << "message " << i;
    got.emplace(message->topic, message->payload.text());
  }
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(got["part/" + std::to_string(i)], std::string(300 + i, 'a' + i)) << i;
  }
  for (auto& pub : pubs) EXPECT_TRUE(Drain(*pub).empty()) << "each still connected";
}

// Bytes the program holds from the allocator: as requested under
// AddressSanitizer, with glibc's chunk headers otherwise.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // Counts what is allocated at the moment; memory freed but kept by the allocator is not part of
  // it.
  return mallinfo2().uordblks;
#endif
}

// Measures the growth of the heap over 500 idle connections and divides it by their number. It
// does not use the fixture, whose log string would grow during the measurement and be counted as a
// cost of the connections.
TEST(BrokerMemoryTest, AnIdleConnectionCostsLittleMemory) {
  // A hub holds tens of thousands of idle device connections: what each
  // costs (its record, session, socket state and pending read) is bounded.
  // Without its own log lines, and with clients that allocate nothing.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr std::size_t kWarm = 64;
  constexpr std::size_t kIdle = 500;
  // Both ends of each connection live in this process, so it needs two descriptors for each: 2 *
  // (64 + 500) + 200 = 1328. A lower soft limit is raised to 4096 or to the hard limit, whichever
  // is smaller.
  if (files.rlim_cur < 2 * (kWarm + kIdle) + 200) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  Config config;
  config.Worker = 64;
  config.Host = "127.0.0.1";
  config.Port = "0";
  config.Limits.IoThreads = 4;
  config.LogSink = [](std::string_view) {};
  auto made = NewBroker(config);
  ASSERT_TRUE(made) << made.error().message;
  auto broker = std::move(*made);
  broker->Start();
  for (int i = 0; i < 100 && broker->PlainPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(broker->PlainPort(), 0);

  std::vector<int> fds;
  // Reserved in advance so that the vector does not allocate between the two heap readings.
  fds.reserve(kWarm + kIdle);
  auto open = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(broker->PlainPort());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // CONNECT, MQTT 3.1.1, clean session, keep-alive 60, client "idle-NNNN".
      std::array<std::uint8_t, 23> connect{0x10, 0x15, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
                                           0x00, 0x3c, 0x00, 0x09, 'i', 'd', 'l', 'e', '-'};
      // The count includes the socket just added and runs on over both calls, so identifiers never
      // repeat and no connection takes another over. The digits are filled in from the right: 65
      // becomes "0065".
      std::size_t number = fds.size();
      for (int d = 3; d >= 0; --d, number /= 10)
        connect[19 + d] = static_cast<std::uint8_t>('0' + number % 10);
      ASSERT_EQ(::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL), 23);
    }
    // Only the sockets of this call are read, those at the end of the list. All CONNECTs go out
    // before the first reply is awaited, and every one must be accepted or the average would be
    // wrong.
    for (std::size_t i = fds.size() - n; i < fds.size(); ++i) {
      std::array<std::uint8_t, 4> ack{};
      ASSERT_EQ(::recv(fds[i], ack.data(), ack.size(), MSG_WAITALL), 4);
      ASSERT_EQ(HexOf(ack), "20020000");
    }
    std::this_thread::sleep_for(300ms);  // admission ends after the CONNACK
  };
  // The first connections of each thread make what the thread keeps for all.
  open(kWarm);
  std::size_t before = HeapInUse();
  open(kIdle);
  // Read while the connections are still open, since closing them would free what is being
  // measured.
  std::size_t after = HeapInUse();
  for (int fd : fds) ::close(fd);
  broker->Stop();

  // Converted to double before subtracting, because the unsigned difference would wrap round to a
  // huge number if the heap had shrunk. A growth of 600,000 bytes, for example, comes to 1200 for
  // each connection.
  double perConnection = (static_cast<double>(after) - static_cast<double>(before)) / kIdle;
  RecordProperty("bytes_per_idle_connection", static_cast<int>(perConnection));
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(perConnection, 1200.0);  // about 1,110 bytes requested
#else
  EXPECT_LT(perConnection, 1400.0);  // about 1,250 with glibc's headers
#endif
}

// A stopped broker closes its clients' connections: a client left with an
// open socket would publish into the void until its keep-alive ran out.
TEST_F(BrokerTest, StopClosesEveryConnection) {
  StartBroker();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(Client("stop-" + std::to_string(i)));
  // Called while all clients are connected and idle, so each close they see comes from the broker
  // and not from a packet or a timeout.
  broker_->Stop();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->WaitClosed(2s)) << i;
  }
}

// The online/offline notices under $SYS are the broker's word: no client may
// publish there, retained or not, nor leave a will there.
TEST_F(BrokerTest, ClientsCannotWriteOnSysTopics) {
  StartBroker();
  auto watcher = Client("watcher");
  // Subscribed by name because a filter that starts with a wildcard does not match topics that
  // begin with $.
  Sub(*watcher, "$SYS/#", QoS::kAtMostOnce, 1);
  Sub(*watcher, "sys/#", QoS::kAtMostOnce, 2);
  auto forger = Client("forger");
  Drain(*watcher);  // the forger's own online notice
  const std::string forged = R"({"clientID":"victim","online":true})";
  for (const char* topic : {"$SYS/broker/connection/clients/victim", "$SYS", "$SYS/x"}) {
    for (QoS qos : {QoS::kAtMostOnce, QoS::kAtLeastOnce, QoS::kExactlyOnce}) {
      ASSERT_TRUE(forger->Send(Pub(topic, forged, qos, 7, true)));
    }
  }
  // Sent last on the same connection. When it arrives at the watcher, the nine before it have been
  // handled, so their absence there is no matter of timing.
  ASSERT_TRUE(forger->Send(Pub("sys/x", "plain", QoS::kAtMostOnce)));
  // Acknowledged as taken, and dropped.
  const std::vector<Packet> acks{PubAck{7}, PubRec{7}, PubAck{7}, PubRec{7}, PubAck{7}, PubRec{7}};
  EXPECT_EQ(Drain(*forger), acks);
  auto seen = Drain(*watcher);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<Publish>(seen[0]).topic, "sys/x") << "other topics are served";

  auto late = Client("late");
  Sub(*late, "$SYS/broker/connection/clients/victim", QoS::kAtMostOnce);
  EXPECT_TRUE(Drain(*late).empty()) << "nothing was retained";
  Drain(*watcher);  // late's online notice

  // A will on $SYS: refused as not authorised, nothing published.
  RawClient willForger(broker_->PlainPort());
  Connect connect;
  connect.client_id = "willforger";
  connect.will = Will{"$SYS/broker/connection/clients/victim", Payload::Copy(forged), QoS::kAtMostOnce, true};
  auto ack = willForger.Login(connect);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->return_code, common::mqtt::ConnectReturnCode::kNotAuthorized);
  EXPECT_TRUE(willForger.WaitClosed());
  // The watcher sees all of $SYS, so this also shows that a refused login is not announced as
  // online.
  EXPECT_TRUE(Drain(*watcher).empty());
  EXPECT_THAT(Log(), HasSubstr(R"("msg":"will on a $SYS topic refused")"));
}

// A subscriber that stops reading with QoS 1 messages unacknowledged: the
// retries must not pile copies behind the ones it has not taken yet.
TEST_F(BrokerTest, RedeliveryDoesNotQueueCopiesBehindUnwrittenOnes) {
  Limits limits;
  limits.RetryInterval = 200ms;
  // 64 MiB is far above the 10 MiB sent, so the subscriber is not dropped for its full queue and
  // the test sees only what the retries add.
  limits.MaxQueuedBytes = 64 << 20;
  StartBroker(limits);
  auto stuck = std::make_unique<RawClient>(broker_->PlainPort(), 4096);
  Connect connect;
  connect.client_id = "stuck";
  ASSERT_TRUE(stuck->Login(connect));
  Sub(*stuck, "q", QoS::kAtLeastOnce);
  auto pub = Client("pub");
  constexpr int kMessages = 160;  // 10 MiB: more than the socket buffers hold
  const std::string chunk(64 << 10, 'x');
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(pub->Send(Pub("q", chunk, QoS::kAtLeastOnce, static_cast<std::uint16_t>(i + 1))));
  }
  Drain(*pub);
  std::this_thread::sleep_for(1500ms);  // seven retry intervals, nothing read

  // Now it reads, acknowledging what it gets.
  int publishes = 0;
  std::set<std::uint16_t> ids;
  // Ends after 1.5 s without a packet. The retry interval is 200 ms, so anything still
  // unacknowledged would have been sent again by then.
  while (auto p = stuck->Next(1500ms)) {
    auto* publish = std::get_if<Publish>(&*p);
    ASSERT_TRUE(publish);
    ++publishes;
    ids.insert(publish->packet_id);
    ASSERT_TRUE(stuck->Send(PubAck{publish->packet_id}));
  }
  // Each message keeps its identifier when repeated, so the set counts messages and not copies:
  // 160 different ones mean that none was lost.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kMessages));
  // Some repeats are legitimate, hence a bound of 480 and not an exact number. A copy queued at
  // each of seven intervals would bring the total to about 1280.
  EXPECT_LT(publishes, 3 * kMessages) << "copies sent while none could be written";
}

// Retained messages far beyond a client's queue: a subscriber that reads
// gets every one of them and is not taken for one that stopped reading.
TEST_F(BrokerTest, RetainedMessagesBeyondTheQueueReachASubscriberThatReads) {
  Limits limits;
  limits.MaxQueuedBytes = 256 << 10;
  StartBroker(limits);
  auto pub = Client("pub");
  constexpr int kRetained = 64;  // 1 MiB, four queues' worth
  const std::string chunk(16 << 10, 'r');
  for (int i = 0; i < kRetained; ++i)
    ASSERT_TRUE(pub->Send(Pub("r/" + std::to_string(i), chunk, QoS::kAtLeastOnce, 1, true)));
  Drain(*pub);
  for (QoS qos : {QoS::kAtMostOnce, QoS::kAtLeastOnce, QoS::kExactlyOnce}) {
    SCOPED_TRACE(static_cast<int>(qos));
    auto sub = std::make_unique<RawClient>(broker_->PlainPort(), 4096);
    Connect connect;
    connect.client_id = "sub";
    ASSERT_TRUE(sub->Login(connect));
    // Two SUBSCRIBEs at once: the second one's messages queue behind the first's.
    ASSERT_TRUE(sub->Send(Subscribe{1, {{"r/#", qos}}}));
    ASSERT_TRUE(sub->Send(Subscribe{2, {{"r/1", qos}}}));
    // The set shows that every topic came, the counter how often: 64 messages for "r/#" and one
    // more for "r/1", 65 in all.
    std::set<std::string> topics;
    int received = 0;
    int subacks = 0;
    while (auto p = sub->Next(700ms)) {
      if (std::holds_alternative<SubAck>(*p)) {
        ++subacks;
        continue;
      }
      if (auto* rel = std::get_if<PubRel>(&*p)) {
        ASSERT_TRUE(sub->Send(PubComp{rel->packet_id}));
        continue;
      }
      auto* publish = std::get_if<Publish>(&*p);
      ASSERT_TRUE(publish) << common::mqtt::ToString(common::mqtt::TypeOf(*p));
      EXPECT_TRUE(publish->retain);
      topics.insert(publish->topic);
      ++received;
      if (qos == QoS::kAtLeastOnce) {
        ASSERT_TRUE(sub->Send(PubAck{publish->packet_id}));
      } else if (qos == QoS::kExactlyOnce) {
        ASSERT_TRUE(sub->Send(PubRec{publish->packet_id}));
      }
    }
    EXPECT_EQ(subacks, 2);
    EXPECT_EQ(topics.size(), static_cast<std::size_t>(kRetained));
    EXPECT_EQ(received, kRetained + 1);
    EXPECT_FALSE(sub->eof()) << "still connected";
    // The next round logs in under the same identifier, so this connection is ended and its close
    // awaited first.
    ASSERT_TRUE(sub->Send(Disconnect{}));
    EXPECT_TRUE(sub->WaitClosed());
  }
  EXPECT_THAT(Log(), Not(HasSubstr("client does not read")));
}

// A persistent session taken up by another user: its stored filters are
// checked again for the connection that resumes it.
TEST_F(BrokerTest, ResumedSubscriptionsAreCheckedForTheNewConnection) {
  // Each user may use only the topics under its own name.
  class OwnTopics : public Auth {
   public:
    bool CheckConnect(std::string_view, std::string_view, std::string_view) override { return true; }
    bool CheckACL(std::string_view, std::string_view, std::string_view username, std::string_view,
                  std::string_view topic) override {
      // The user name with a slash added must begin the topic: for alice "alice/#" and "alice/x"
      // pass. The slash keeps a name that merely starts the same way from matching.
      return topic.starts_with(std::string(username) + "/");
    }
  };
  StartBroker({}, {}, 4, Plugins{std::make_shared<OwnTopics>(), nullptr});
  // Uses the same client identifier and a persistent session every time; only the user name
  // changes. It returns the connection together with the CONNACK's session-present flag.
  auto login = [&](const std::string& user) {
    auto client = std::make_unique<RawClient>(broker_->PlainPort());
    Connect connect;
    connect.client_id = "dev";
    connect.clean_session = false;
    connect.user_name = user;
    auto ack = client->Login(connect);
    EXPECT_TRUE(ack && ack->return_code == common::mqtt::ConnectReturnCode::kAccepted) << user;
    return std::pair{std::move(client), ack && ack->session_present};
  };
  auto [alice, fresh] = login("alice");
  EXPECT_FALSE(fresh);
  Sub(*alice, "alice/#", QoS::kAtMostOnce);
  ASSERT_TRUE(alice->Send(Disconnect{}));
  alice->WaitClosed();

  // The publisher logs in as alice because the same rule covers publishing: under another name its
  // own message would be dropped, and the check below would prove nothing.
  auto pub = std::make_unique<RawClient>(broker_->PlainPort());
  Connect publisher;
  publisher.client_id = "pub";
  publisher.user_name = "alice";
  ASSERT_TRUE(pub->Login(publisher));

  auto [mallory, resumed] = login("mallory");
  // The session itself is resumed, as the flag shows. Only the filter that the new user may not
  // use is without effect.
  EXPECT_TRUE(resumed);
  ASSERT_TRUE(pub->Send(Pub("alice/x", "private")));
  Drain(*pub);
  EXPECT_TRUE(Drain(*mallory).empty()) << "alice's filter is not mallory's";
  ASSERT_TRUE(mallory->Send(Disconnect{}));
  mallory->WaitClosed();

  // The filter stays with the session: its own user gets it back.
  auto [again, back] = login("alice");
  EXPECT_TRUE(back);
  ASSERT_TRUE(pub->Send(Pub("alice/x", "private")));
  auto got = again->NextAs<Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.text(), "private");
}

}  // namespace
}  // namespace hub::quarn::broker

namespace hub::quarn::broker {
namespace {

constexpr const char* kDevX = "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b";
// The same UUID as kDevX in capitals. It is used where the broker must compare identities by value
// and not by their spelling.
constexpr const char* kDevXUpper = "0B7C4F0E-5D3A-4C1E-9F2A-6B8D1E2F3A4B";
constexpr const char* kDevY = "1c8d5a1f-6e4b-4d2f-8a3b-7c9e2f3a4b5c";
// Shared by both devices, so in these tests they differ in their identity alone and not in what
// they know.
constexpr const char* kPskHex = "00112233445566778899aabbccddeeff";

// Devices X and Y over TLS-PSK beside plain clients, with real mosquitto
// clients; X's key can be withdrawn.
class DeviceBrokerTest : public BrokerTest {
 protected:
  void SetUp() override {
    // The identity is parsed before it is compared, so either spelling of a UUID finds its key,
    // and text that is no UUID is refused like an unknown device.
    StartBroker({}, [this](std::string_view identity) -> std::expected<std::vector<std::uint8_t>, std::string> {
      auto id = common::uuid::Parse(identity);
      if (!id || (*id != *common::uuid::Parse(kDevX) && *id != *common::uuid::Parse(kDevY))) {
        return std::unexpected("unknown");
      }
      if (*id == *common::uuid::Parse(kDevX) && withdrawn_.load()) return std::unexpected("withdrawn");
      return Hex(kPskHex);
    });
    ASSERT_NE(broker_->TlsPort(), 0);
  }

  // Connection options of mosquitto_sub and mosquitto_pub: plain without an
  // identity, else TLS-PSK under it.
  std::vector<std::string> Via(const char* identity) const {
    if (identity == nullptr) return {"-h", "127.0.0.1", "-p", std::to_string(broker_->PlainPort())};
    return {"-h", "127.0.0.1", "-p", std::to_string(broker_->TlsPort()), "--psk-identity", identity,
            "--psk", kPskHex};
  }

  // A subscriber that stays connected (and prints what it gets) until killed.
  std::unique_ptr<common::testing::Process> Subscriber(const char* identity, const std::string& clientID,
                                                       const std::string& topic) {
    // Line by line into the output file, which the test reads as it runs.
    std::vector<std::string> args{"-oL", "/usr/bin/mosquitto_sub"};
    for (auto& a : Via(identity)) args.push_back(std::move(a));
    // The -v option prints each message as topic and payload on one line, the form the tests
    // search for. With -d the protocol steps are printed as well, the SUBACK awaited below among
    // them; after it a publish cannot come too early for the subscription.
    args.insert(args.end(), {"-d", "-v", "-i", clientID, "-t", topic});
    auto sub = std::make_unique<common::testing::Process>(
        common::testing::ProcessOptions{.program = "/usr/bin/stdbuf", .args = args});
    EXPECT_TRUE(sub->WaitForOutput("received SUBACK", 10s)) << sub->Output();
    return sub;
  }

  common::testing::RunResult MosquittoPub(const char* identity, const std::string& clientID, const std::string& topic,
                                     const std::string& message, int qos = 0) {
    auto args = Via(identity);
    args.insert(args.end(), {"-d", "-i", clientID, "-t", topic, "-m", message, "-q", std::to_string(qos)});
    return common::testing::RunProgram({.program = "/usr/bin/mosquitto_pub", .args = args}, 5s);
  }

  // Atomic because the test sets it while the lookup reads it on a broker thread. TearDown stops
  // the broker before this member is destroyed.
  std::atomic<bool> withdrawn_{false};
};

// A client identifier stays with the identity that connected under it: a
// device's connection cannot be taken over from the plain port or with
// another device's key, and a device cannot take over a plain client's.
TEST_F(DeviceBrokerTest, OnlyTheSameIdentityTakesAClientIdentifierOver) {
  struct Case {
    const char* victim;    // identity, or nullptr: plain
    const char* attacker;  // likewise
    bool takenOver;
  };
  // Tries a live connection against a second login of another kind. A device gives way only to its
  // own identity, in whatever spelling; a plain client gives way to another plain client but not
  // to a device.
  const Case cases[] = {
      {kDevX, nullptr, false},    {kDevX, kDevY, false}, {kDevX, kDevXUpper, true},
      {nullptr, kDevX, false},    {nullptr, nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new identifier for each case, so no session or connection from an earlier case can affect
    // the next.
    const std::string id = "client-" + std::to_string(++n);
    const std::string where = id + " victim " + (c.victim ? c.victim : "plain") + " attacker " +
                              (c.attacker ? c.attacker : "plain");
    const std::string topic = "own/" + id;
    auto victim = Subscriber(c.victim, id, topic);
    // The log only grows, so searching from this offset on leaves out the lines of earlier cases.
    const std::size_t logFrom = Log().size();

    auto attack = MosquittoPub(c.attacker, id, "other/x", "hello");
    if (c.takenOver) {
      EXPECT_EQ(attack.status, 0) << where << attack.output;
      EXPECT_THAT(attack.output, HasSubstr("received CONNACK (0)")) << where;
      EXPECT_THAT(Log().substr(logFrom), HasSubstr("client exists, close old client")) << where;
      continue;
    }
    EXPECT_NE(attack.status, 0) << where << attack.output;
    EXPECT_THAT(attack.output, HasSubstr("received CONNACK (2)")) << where;
    // The victim was not disturbed: still connected, still served.
    auto watcher = Client("watcher-" + id);
    ASSERT_TRUE(watcher->Send(Pub(topic, "after")));
    // A message that still reaches the first client shows both that its connection survived and
    // that its subscription did.
    EXPECT_TRUE(victim->WaitForOutput(topic + " after", 5s)) << where << victim->Output();
    std::string log = Log().substr(logFrom);
    EXPECT_THAT(log, HasSubstr("client identifier held by another identity, refused")) << where;
    EXPECT_THAT(log, Not(HasSubstr("client exists, close old client"))) << where;
  }
}

// A device's persistent session stays its own while it is away.
TEST_F(DeviceBrokerTest, AStoredSessionOfADeviceIsNotResumedByAnotherIdentity) {
  // Here -c asks for a persistent session and -E ends the program once it has subscribed, which
  // leaves a stored session without a connection.
  auto args = Via(kDevX);
  args.insert(args.end(), {"-i", "dev-x", "-c", "-q", "1", "-t", "own/x", "-E"});
  auto stored = common::testing::RunProgram({.program = "/usr/bin/mosquitto_sub", .args = args}, 5s);
  ASSERT_EQ(stored.status, 0) << stored.output;

  RawClient plain(broker_->PlainPort());
  Connect connect;
  connect.client_id = "dev-x";
  connect.clean_session = false;
  auto refused = plain.Login(connect);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->return_code, common::mqtt::ConnectReturnCode::kIdentifierRejected);
  auto other = MosquittoPub(kDevY, "dev-x", "t", "m");
  EXPECT_NE(other.status, 0) << other.output;
  EXPECT_THAT(other.output, HasSubstr("received CONNACK (2)"));
  // The device itself still gets in, so the two refusals before did not pass the identifier on to
  // anyone else.
  auto back = MosquittoPub(kDevX, "dev-x", "t", "m");
  EXPECT_EQ(back.status, 0) << back.output;
}

// A withdrawn key closes the device's open connections too, not only its
// next handshake; other devices stay.
TEST_F(DeviceBrokerTest, ClosingAnIdentityEndsItsConnectionsOnly) {
  auto local = Client("local");
  Sub(*local, "$SYS/broker/connection/clients/+", QoS::kAtMostOnce);
  auto x = Subscriber(kDevX, "x", "own/x");
  auto y = Subscriber(kDevY, "y", "own/y");
  Drain(*local);  // their online notices
  // Set before the connections are closed. The client reconnects by itself, and with the key still
  // valid it could be back at once.
  withdrawn_ = true;
  // Passed in capitals although the client connected with the lower-case form, so the broker has
  // to match the identity by value.
  broker_->CloseIdentity(kDevXUpper);
  // Closed by the broker (the client's attempts to come back fail the
  // handshake); y is not.
  auto notice = local->NextAs<Publish>();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->topic, "$SYS/broker/connection/clients/x");
  EXPECT_THAT(std::string(notice->payload.text()), HasSubstr(R"("online":false)"));
  ASSERT_TRUE(local->Send(Pub("own/y", "still")));
  EXPECT_TRUE(y->WaitForOutput("own/y still", 5s)) << y->Output();
  ASSERT_TRUE(local->Send(Pub("own/x", "gone")));
  Drain(*local);
  EXPECT_THAT(x->Output(), Not(HasSubstr("own/x gone")));
  EXPECT_THAT(Log(), HasSubstr("key withdrawn, close client"));
  EXPECT_THAT(Log(), HasSubstr(R"("clientID":"x")"));
}

// A key withdrawn between the lookup of a handshake and the registration of
// its connection: the close that came with it could not find the
// connection yet, so the connection asks the lookup again and ends.
TEST_F(BrokerTest, AKeyWithdrawnDuringTheHandshakeEndsTheConnection) {
  std::atomic<int> asked{0};
  StartBroker({}, [&](std::string_view) -> std::expected<std::vector<std::uint8_t>, std::string> {
    // The first lookup belongs to the handshake. It withdraws the identity right there, when no
    // connection is registered for it, and still returns the key so that the handshake succeeds.
    // Every later lookup refuses.
    if (++asked == 1) {
      broker_->CloseIdentity(kDevX);
      return Hex(kPskHex);
    }
    return std::unexpected("withdrawn");
  });
  auto r = common::testing::RunProgram(
      {.program = "/usr/bin/mosquitto_pub",
       .args = {"-h", "127.0.0.1", "-p", std::to_string(broker_->TlsPort()), "--psk-identity", kDevX, "--psk",
                kPskHex, "-i", "late", "-q", "1", "-t", "t", "-m", "m"}},
      3s);
  // With QoS 1 the program waits for a PUBACK, so it cannot report success if the connection ends
  // before its message is acknowledged.
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_GE(asked.load(), 2);
  EXPECT_THAT(Log(), HasSubstr(R"("msg":"key withdrawn, close client","clientID":"late")"));
}

// A publish a device may not make is acknowledged and dropped: MQTT 3.1.1
// has no refusal, and an unanswered sender would wait for ever.
TEST_F(DeviceBrokerTest, ARefusedPublishIsAcknowledgedAndDropped) {
  const std::string own = std::string("$vyl/devices/") + kDevX + "/telemetry";
  const std::string other = std::string("$vyl/devices/") + kDevY + "/telemetry";
  auto watcher = Client("watcher");
  Sub(*watcher, "$vyl/devices/#", QoS::kAtMostOnce);
  struct Case {
    std::string topic;
    int qos;
    bool delivered;
  };
  // The same device publishes under its own identifier and under the other device's. Each reply
  // must look the same to the sender, and only the watcher's count tells the two apart.
  const Case cases[] = {{other, 1, false}, {other, 2, false}, {own, 1, true}, {own, 2, true}};
  for (const auto& c : cases) {
    auto sent = MosquittoPub(kDevX, "dev-x", c.topic, "m", c.qos);
    EXPECT_EQ(sent.status, 0) << c.topic << " " << c.qos << sent.output;
    EXPECT_THAT(sent.output, HasSubstr(c.qos == 1 ? "received PUBACK" : "received PUBCOMP"));
    // The sender has its acknowledgement by now, so the message has been handled, and an empty
    // result means that it was dropped and not just late.
    auto seen = Drain(*watcher);
    EXPECT_EQ(seen.size(), c.delivered ? 1u : 0u) << c.topic << " " << c.qos;
  }
}

}  // namespace
}  // namespace hub::quarn::broker
