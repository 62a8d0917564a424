/*
 * Runs the service against a real broker on the loopback address, with the mosquitto command line
 * clients in the part of edge nodes and observers. The fixture prepares the environment, the logs
 * and a boot manager, and each test builds its service from a piece of JSON configuration. Results
 * are read from outside: the retained state message, the log file, the webhook's posts, the node
 * registry and HTTP answers. As the broker, the service and the clients run side by side, the
 * tests wait for a visible effect with a time limit before they go on.
 */
#include "hub/zorv/remote/service/sparkplugb/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/http/test_client.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/pkg/quarn/broker/broker.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/logging/logger.hpp"
#include "nodeward/internal/app/sparkplug/help/typed_value.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"
#include "nodeward/tests/webhook_receiver.hpp"

namespace hub::remote::sparkplugb {
namespace {

namespace fs = std::filesystem;
namespace pb = org::eclipse::tahu::protobuf;
using common::testing::RunProgram;
using common::testing::RunResult;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Kept as text because it goes into the broker's config, the clients' arguments and the JSON
// configuration. The expected log lines spell the number out, so they must change with it.
constexpr const char* kPort = "18840";

// Each case runs in a network namespace of its own: the port is free.
std::unique_ptr<quarn::broker::Broker> StartBroker() {
  quarn::broker::Config c = quarn::broker::DefaultConfig();
  c.Worker = 16;
  c.Host = "127.0.0.1";
  c.Port = kPort;
  c.TlsPort.clear();
  c.HTTPPort.clear();
  auto made = quarn::broker::NewBroker(c);
  // Callers get null when the broker cannot be made and have to assert on the result before using
  // it.
  if (!made) return nullptr;
  (*made)->Start();
  return std::move(*made);
}

// Returns once `count` messages have come, or when mosquitto_sub gives up after 5 s (-W) with a
// nonzero status. The 10 s for the whole program is longer, so the client's own limit comes first.
RunResult Sub(const std::string& topic, int count = 1) {
  return RunProgram(
      {.program = "/usr/bin/mosquitto_sub",
       .args = {"-h", "127.0.0.1", "-p", kPort, "-t", topic, "-C", std::to_string(count), "-W", "5"}},
      10s);
}

class SparkplugbServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Threads started from here on inherit this mask, so the three signals are not delivered to
    // those of the broker or the service. SIGPIPE is ignored so that writing to a closed
    // connection gives an error instead of ending the test process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    ::setenv("NODEWARD_BROKER_CLIENT_ID", "hubhost", 1);
    ::setenv("NODEWARD_SORQ_G2_WEBHOOK", webhook_.url().c_str(), 1);
    env::Init();
    logging::Init();
    boot_ = std::make_unique<bootstrap::BootManager>();
    boot_->SetLogo("testsys", "");
  }

  // `broker` is the whole value of the mqtt section, not just its broker entry. Passing
  // {"other":{}} gives a section without mqtt.broker. The override is set before GetConfMap is
  // called for the service root.
  std::shared_ptr<Service> NewService(const std::string& broker) {
    boot_->SetOverrideConfMap(R"({"remoteDeviceHub":{"mqtt":)" + broker + "}}");
    auto root = std::make_shared<bootstrap::ServiceRootImpl>(
        "remoteDeviceHub", "sparkplugb", *boot_, env::NewDir("remoteDeviceHub"), boot_->GetConfMap());
    // A fixed 100 ms replaces the pauses that grow from 1 s to 30 s, so a broker that comes up
    // late is found well within the 5 s that Sub waits.
    return std::make_shared<Service>(root, Options{.reconnectPause = [](int) { return 100ms; }});
  }
  std::shared_ptr<Service> NewService() {
    return NewService(std::string(R"({"broker":{"addr":"127.0.0.1","port":)") + kPort + "}}");
  }

  std::string Log() {
    // Brings entries the logger may still hold into the file before it is read.
    logging::Flush();
    return common::testing::ReadFile(logging::LogFilePath());
  }

  // An NBIRTH of node N in group G, sent as an edge node sends it.
  void PublishBirth() {
    pb::Payload p;
    p.set_timestamp(1);
    p.set_seq(0);
    auto* bd = p.add_metrics();
    // Datatype 4 is Int64 in Sparkplug B, hence the value in long_value. This metric counts too:
    // with `small` the birth has two, the number the log entry is checked for.
    bd->set_name("bdSeq");
    bd->set_datatype(4);
    bd->set_long_value(3);
    auto* small = p.add_metrics();
    small->set_name("small");
    small->set_datatype(1);
    // All 32 bits set, which a signed reading would take for -1. The registry must show it as
    // 4294967295.
    small->set_int_value(4294967295u);
    auto file = root_.path() / "birth.bin";
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // mosquitto_pub reads it. Binary mode keeps the serialized bytes unchanged.
    std::ofstream(file, std::ios::binary) << p.SerializeAsString();
    auto pub = RunProgram(
        {.program = "/usr/bin/mosquitto_pub",
         .args = {"-h", "127.0.0.1", "-p", kPort, "-t", "spBv1.0/G/NBIRTH/N", "-f", file.string()}},
        10s);
    // A failed assertion here leaves only this helper, not the test that called it; that test then
    // fails in WaitForNode.
    ASSERT_EQ(pub.status, 0) << pub.output;
  }

  // Asks the registry every 20 ms until the node's birth has been handled. Before Start, Nodes()
  // is null and counts as not found yet.
  bool WaitForNode(const Service& s, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (s.Nodes() && s.Nodes()->GetNodeInfo("G", "N")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  common::testing::TempDir root_;
  nodeward::testing::WebhookReceiver webhook_;
  std::unique_ptr<bootstrap::BootManager> boot_;
};

TEST(ReconnectPauseTest, DoublesUpToThirtySeconds) {
  // Attempt 5 is the last below the limit, 6 the first to be cut, and 40 would overflow if the
  // doubling went on.
  const std::pair<int, long> steps[] = {{1, 1000}, {2, 2000}, {3, 4000}, {5, 16000}, {6, 30000}, {40, 30000}};
  for (auto [attempt, ms] : steps) EXPECT_EQ(ReconnectPause(attempt).count(), ms) << attempt;
}

TEST_F(SparkplugbServiceTest, WithoutTheBrokerSectionTheStartPanics) {
  auto service = NewService(R"({"other":{}})");
  try {
    (void)service->Start();
    FAIL() << "no panic";
  } catch (const logging::PanicError& e) {
    EXPECT_STREQ(e.what(), "failed to get mqtt config");
  }
  EXPECT_THAT(Log(), HasSubstr("failed to get mqtt config"));
}

TEST_F(SparkplugbServiceTest, FollowsNodesOnTheHubBrokerInTheHubsTyping) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  auto service = NewService();
  ASSERT_TRUE(service->Start());

  // The last level of the topic is the client id set in SetUp. The message is retained, so a
  // subscriber that comes after the connection was made still gets it.
  auto state = Sub("spBv1.0/STATE/hubhost");
  EXPECT_EQ(state.status, 0) << state.output;
  // The pattern ends in a real line break because mosquitto_sub prints one after the message. In
  // the time stamp, the five characters after the year are month, hyphen and day.
  EXPECT_THAT(state.output,
              MatchesRegex(R"(\{"bdSeq":0,"online":true,"timestamp":"[0-9]{4}-[0-9-]{5}T[0-9:.]+Z"\}
)"));

  PublishBirth();
  ASSERT_TRUE(WaitForNode(*service, 5s)) << Log();
  auto info = service->Nodes()->GetNodeInfo("G", "N");
  const auto* small = info->at("small").Get<nodeward::help::Object>();
  ASSERT_TRUE(small);
  EXPECT_EQ(nodeward::help::ToJSON(small->at("value")).value_or(""), "4294967295");
  // Asserted, not just expected, because Bodies()[0] is read next.
  ASSERT_TRUE(webhook_.WaitFor(1, 5s));
  EXPECT_EQ(
      webhook_.Bodies()[0].body,
      R"({"groupId":"G","nodeId":"N","metric":{"name":"online","value":true,"updatedTimeStamp":"","property":null}})");

  std::string log = Log();
  // Entries of the host's packages carry their origin; the state message
  // ends without a line end of its own.
  EXPECT_THAT(log,
              HasSubstr("Connected to the broker server: tcp://127.0.0.1:18840  origin=sparkplug-host\n"));
  std::size_t at = log.find("State Message: ");
  ASSERT_NE(at, std::string::npos) << log;
  // Cuts out the one entry up to its line end. An escaped \n after the closing brace would break
  // the match below, which allows just two spaces before the origin.
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_THAT(line, MatchesRegex(R"(State Message: \{"bdSeq":0,"online":true,"timestamp":"[-0-9T:.]+Z"\}  )"
                                 R"(origin=sparkplug-host)"));
  EXPECT_THAT(log, HasSubstr("node: N online, metrics count: 2  origin=topic-dispatcher\n"));
  // The birth's bdSeq gets no entry of its own.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("online, bdSeq")));

  // Stop ends the tasks; the connection and its retained birth certificate stay.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(service->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  // A new subscriber still reads online as true, so Stop has not put an offline state in its
  // place.
  state = Sub("spBv1.0/STATE/hubhost");
  EXPECT_THAT(state.output, HasSubstr(R"("online":true)"));
}

TEST_F(SparkplugbServiceTest, ABrokerNotUpYetDoesNotFailTheStart) {
  auto service = NewService();
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(service->Start());
  // Start has to return after the failed attempt and leave the waiting to the background task.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_THAT(Log(), HasSubstr("connect to mqtt broker tcp://127.0.0.1:18840 failed: "));

  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  // Sub itself does the waiting: the state message appears once a retry has got through. The birth
  // is published only after that, because it is not retained and a host not yet connected would
  // miss it.
  auto state = Sub("spBv1.0/STATE/hubhost");
  EXPECT_EQ(state.status, 0) << state.output << Log();
  EXPECT_THAT(state.output, HasSubstr(R"("online":true)"));
  PublishBirth();
  EXPECT_TRUE(WaitForNode(*service, 5s)) << Log();
  EXPECT_TRUE(service->Stop());
}

// The routes come with the service, on the hub's engine: a command reaches
// the node while the broker connection is up, and is an internal error, not
// a success, once it is down.
TEST_F(SparkplugbServiceTest, ACommandIsSentOnlyWhileTheBrokerConnectionIsUp) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  auto service = NewService();
  ASSERT_TRUE(service->Start());
  PublishBirth();
  ASSERT_TRUE(WaitForNode(*service, 5s)) << Log();
  auto server = api::testing::Serve(boot_->Engine());
  // Sends the same command on a new connection each time. Status 0 with an empty body means that
  // no answer came.
  auto put = [&] {
    ::common::http::testing::TestClient client(server->Port());
    const std::string body = R"({"groupId":"G","nodeId":"N","name":"small","value":-1})";
    EXPECT_TRUE(client.Send(::common::http::testing::RequestText(
        "PUT", "/api/v1/metric", {{"Content-Type", "application/json"}}, body)));
    auto a = client.Read(10s);
    return a ? std::make_pair(a->status, a->body) : std::make_pair(0, std::string());
  };

  // -F "%t %l" prints the topic and the payload's length in place of the binary payload, so the
  // output can be searched for the topic.
  common::testing::Process sub({.program = "/usr/bin/mosquitto_sub",
                                .args = {"-h", "127.0.0.1", "-p", kPort, "-t", "spBv1.0/G/NCMD/N", "-C", "1",
                                         "-W", "10", "-F", "%t %l"}});
  // mosquitto_sub prints nothing until a message comes: wait until the
  // broker has its subscription by publishing until it arrives.
  std::pair<int, std::string> sent;
  // The wait comes before each publish, so nothing is sent in the first 100 ms. A message that
  // arrives just after the last round is caught by the longer wait below.
  for (int i = 0; i < 50 && !sub.WaitForOutput("spBv1.0/G/NCMD/N", 100ms); ++i) {
    sent = put();
    ASSERT_EQ(sent.first, 200) << sent.second;
    EXPECT_EQ(sent.second, R"({"data":"Command Submitted"})");
  }
  EXPECT_TRUE(sub.WaitForOutput("spBv1.0/G/NCMD/N", 1s)) << sub.Output();

  broker->Stop();
  // A loaded machine can take seconds to let the client see the closed
  // connection; its keep-alive (30 s) and ping time-out (10 s) bound it.
  for (int i = 0; i < 900 && sent.first != 500; ++i) {
    // 900 rounds with a pause of 50 ms make at least 45 s, more than the 40 s of keep-alive and
    // ping time-out together. An answer of 200 is accepted meanwhile, since the client may not
    // have noticed the closed connection yet.
    sent = put();
    if (sent.first != 500) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sent.first, 500);
  EXPECT_EQ(sent.second,
            R"({"error":{"code":500,"message":"MQTT client is not connected, cannot publish to G/N"}})");
  // The server is still up here; its routes keep pointing into the host, which Stop leaves in
  // place.
  EXPECT_TRUE(service->Stop());
  server->Stop();
}

}  // namespace
}  // namespace hub::remote::sparkplugb
