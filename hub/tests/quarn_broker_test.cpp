// The device broker as CI runs it: quarn-harness in a network namespace of
// its own, driven by Debian's mosquitto clients and raw sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/pkg/quarn/broker/testing/raw_client.hpp"

namespace {

using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;
using common::testing::TempDir;
using hub::quarn::broker::testing::Hex;
using hub::quarn::broker::testing::HexOf;
using hub::quarn::broker::testing::RawClient;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The same text goes into the key table, to the clients' --psk option and into the search of the
// harness output, so it has to stay in the hex form that all three share.
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// Google Test builds the fixture anew for each test, so each one talks to a harness of its own,
// plain on port 1884 and with TLS-PSK on 8884.
class QuarnBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = dir_.path() / "psk.txt";
    // dev1 gets a usable key; dev2 is listed with nothing after the equals sign, which the TLS
    // test needs as a case apart from an identity the table lacks.
    common::testing::WriteFile(table, std::string("# test devices\ndev1=") + kKey + "\ndev2=\n");
    harness_ = std::make_unique<Process>(
        ProcessOptions{.program = BuildPath("hub/quarn-harness"), .args = {"--psk-file", table.string()}});
    ASSERT_TRUE(harness_->WaitForOutput("quarn-harness ready")) << harness_->Output();
  }

  // A mosquitto_sub that has subscribed (its SUBSCRIBE was read) and waits.
  std::unique_ptr<Process> Subscriber(std::vector<std::string> args) {
    // Taken before the client starts, so that the wait below matches only what the harness prints
    // from here on, not an earlier login as "watch".
    std::size_t mark = harness_->Output().size();
    // The client id is fixed, so a test can hold only one such subscriber at a time: MQTT lets a
    // second login with the same id push out the first.
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", "1884", "-i", "watch"});
    auto sub = std::make_unique<Process>(ProcessOptions{.program = "/usr/bin/mosquitto_sub", .args = args});
    EXPECT_TRUE(harness_->WaitForOutput(R"("clientID":"watch")", 10s, mark));
    // The SUBSCRIBE follows the CONNECT on the same connection; a round trip
    // of another client after it settles the race.
    std::this_thread::sleep_for(300ms);
    return sub;
  }

  // The port is left to the caller, since it decides between plain and TLS.
  common::testing::RunResult Pub(std::vector<std::string> args) {
    args.insert(args.begin(), {"-h", "127.0.0.1"});
    return RunProgram({.program = "/usr/bin/mosquitto_pub", .args = args}, 10s);
  }

  // Declared before the process so that it is destroyed after it: the key table outlives the
  // harness that was given its path.
  TempDir dir_;
  std::unique_ptr<Process> harness_;
};

TEST_F(QuarnBrokerTest, PlainPublishReachesASubscriberAtTheLowerQos) {
  // The filter a/# also matches its parent level, the bare topic a. Without -q the subscription
  // has QoS 0, so the QoS 1 message arrives as "0 a hi"; -C 1 ends the client after that one
  // message.
  auto sub = Subscriber({"-t", "a/#", "-F", "%q %t %p", "-C", "1"});
  auto pub = Pub({"-p", "1884", "-t", "a", "-q", "1", "-m", "hi"});
  ASSERT_EQ(pub.status, 0) << pub.output;
  ASSERT_EQ(sub->Wait(10s), 0) << sub->Output();
  EXPECT_EQ(sub->Output(), "0 a hi\n");
}

TEST_F(QuarnBrokerTest, TlsPskWithAKnownIdentityOnly) {
  // With -C 1 the first message to arrive ends this client. Had a refused publish slipped through,
  // the output would be "d/x no" and the comparison at the end would fail.
  auto sub = Subscriber({"-t", "d/#", "-F", "%t %p", "-C", "1"});
  // Unknown identity, and an identity whose key is empty: no handshake.
  for (const char* identity : {"dev9", "dev2"}) {
    // Renewed for each identity, or the failure logged for dev9 would satisfy the wait for dev2.
    std::size_t mark = harness_->Output().size();
    auto refused = Pub({"-p", "8884", "--psk-identity", identity, "--psk", kKey, "-t", "d/x", "-m", "no"});
    EXPECT_NE(refused.status, 0) << identity << ": " << refused.output;
    EXPECT_TRUE(harness_->WaitForOutput("TLS handshake failed: ", 5s, mark)) << identity;
  }
  auto wrongKey = Pub({"-p", "8884", "--psk-identity", "dev1", "--psk", "ff", "-t", "d/x", "-m", "no"});
  EXPECT_NE(wrongKey.status, 0) << wrongKey.output;

  auto pub =
      Pub({"-p", "8884", "--psk-identity", "dev1", "--psk", kKey, "-t", "d/1", "-q", "2", "-m", "tls"});
  ASSERT_EQ(pub.status, 0) << pub.output;
  ASSERT_EQ(sub->Wait(10s), 0) << sub->Output();
  EXPECT_EQ(sub->Output(), "d/1 tls\n");
  EXPECT_THAT(harness_->Output(), Not(HasSubstr(kKey))) << "never the key";
}

TEST_F(QuarnBrokerTest, RawConnectTable) {
  struct Case {
    const char* name;
    const char* connect;
    const char* connack;  // empty: closed without a reply
  };
  // A CONNACK is 20 02, a flags byte and the return code, so the last two digits tell the cases
  // apart. In "password without user name" the connect flags 42 are the password bit 40 plus
  // CleanSession 02, and the answer ends in 04.
  const Case cases[] = {
      {"MQTT level 3", "10 0e 00 04 4d 51 54 54 03 02 00 3c 00 02 63 31", "20020001"},
      {"empty id, CleanSession 0", "10 0c 00 04 4d 51 54 54 04 00 00 3c 00 00", "20020002"},
      {"reserved flag", "10 0e 00 04 4d 51 54 54 04 03 00 3c 00 02 63 31", "200200ff"},
      {"password without user name", "10 11 00 04 4d 51 54 54 04 42 00 3c 00 02 63 31 00 01 70", "20020004"},
      {"password without user name, MQIsdp", "10 13 00 06 4d 51 49 73 64 70 03 42 00 3c 00 02 63 31 00 01 70",
       "20020004"},
      {"MQIsdp level 3", "10 10 00 06 4d 51 49 73 64 70 03 02 00 3c 00 02 63 31", "20020000"},
      {"first packet PINGREQ", "c0 00", ""},
      {"first packet SUBSCRIBE", "82 06 00 01 00 01 61 00", ""},
  };
  for (const auto& c : cases) {
    RawClient client(1884);
    ASSERT_TRUE(client.connected()) << c.name;
    ASSERT_TRUE(client.SendBytes(Hex(c.connect))) << c.name;
    EXPECT_EQ(HexOf(client.ReadBytes(4, 3s)), c.connack) << c.name;
    // Only the accepted login keeps its connection; every other row must also see the broker hang
    // up.
    if (std::string_view(c.connack) != "20020000") {
      EXPECT_TRUE(client.WaitClosed(3s)) << c.name;
    }
  }
}

TEST_F(QuarnBrokerTest, WillAfterKeepAliveAndTakeOverOrder) {
  // One client holds both filters, so its output shows the order of notices and wills across
  // topics. Seven messages are expected: three for the first connection, three for the second, one
  // for the third.
  auto sub =
      Subscriber({"-t", "$SYS/broker/connection/clients/c1", "-t", "will/#", "-F", "%t %p", "-C", "7"});
  // c1 with a will and keep-alive 1: silent, it is closed after 1.5 s.
  std::vector<std::uint8_t> connect =
      Hex("10 1b 00 04 4d 51 54 54 04 06 00 01 00 02 63 31 00 06 77 69 6c 6c 2f 31 00 03 6f 6c 64");
  auto first = std::make_unique<RawClient>(1884);
  ASSERT_TRUE(first->SendBytes(connect));
  EXPECT_EQ(HexOf(first->ReadBytes(4)), "20020000");
  EXPECT_TRUE(first->WaitClosed(4s)) << "closed after 1.5 keep-alives";

  // Again, then taken over by a second c1 without a will.
  auto second = std::make_unique<RawClient>(1884);
  ASSERT_TRUE(second->SendBytes(connect));
  EXPECT_EQ(HexOf(second->ReadBytes(4)), "20020000");
  auto third = std::make_unique<RawClient>(1884);
  // The same id c1 with flags 02 and keep-alive 0: no will, and no silence limit that could close
  // it and add an eighth message.
  ASSERT_TRUE(third->SendBytes(Hex("10 0e 00 04 4d 51 54 54 04 02 00 00 00 02 63 31")));
  EXPECT_EQ(HexOf(third->ReadBytes(4)), "20020000");
  EXPECT_TRUE(second->WaitClosed());

  ASSERT_EQ(sub->Wait(10s), 0) << sub->Output();
  std::vector<std::string> lines;
  std::string out = sub->Output();
  for (std::size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    lines.push_back(out.substr(pos, end - pos));
  }
  // Must stop the test on a mismatch, as the checks below index up to lines[6].
  ASSERT_EQ(lines.size(), 7u) << out;
  // Online; closed by keep-alive: offline notice and will; online again;
  // taken over: the old one's offline notice and will, then the new one's
  // online notice.
  EXPECT_THAT(lines[0], HasSubstr(R"("online":true)"));
  // The notice carries the will's payload in base64: the bytes 6f 6c 64, "old", become b2xk.
  EXPECT_THAT(lines[0], HasSubstr(R"("info":{"clientId":"c1","username":"","keepalive":1,)"
                                  R"("willMsg":{"topicName":"will/1","payload":"b2xk"}})"));
  EXPECT_THAT(lines[1], HasSubstr(R"("online":false)"));
  EXPECT_EQ(lines[2], "will/1 old");
  EXPECT_THAT(lines[3], HasSubstr(R"("online":true)"));
  EXPECT_THAT(lines[4], HasSubstr(R"("online":false)"));
  EXPECT_EQ(lines[5], "will/1 old");
  EXPECT_THAT(lines[6], HasSubstr(R"("online":true)"));
  EXPECT_THAT(lines[6], HasSubstr(R"("keepalive":0,"willMsg":{"topicName":"","payload":null})"));
  // A retained message would be delivered right upon subscribing, so this client needs no earlier
  // start. It gives up after the two seconds of -W with a nonzero status, whereas one message
  // would end it with 0.
  auto rest = std::make_unique<Process>(ProcessOptions{
      .program = "/usr/bin/mosquitto_sub",
      .args = {"-h", "127.0.0.1", "-p", "1884", "-t", "will/#", "-F", "%t %p %r", "-C", "1", "-W", "2"}});
  // The will was not retained; nothing comes.
  EXPECT_NE(rest->Wait(10s), 0);
}

}  // namespace
