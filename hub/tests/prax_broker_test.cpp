// The hub's device broker as devices meet it: the real prax (or, where a
// device key is needed before provisioning hands keys out, quarn-harness with
// a static key table) in a network namespace of its own, driven by Debian's
// mosquitto clients.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

namespace fs = std::filesystem;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;
using common::testing::RunResult;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kX = "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b";
constexpr const char* kXUpper = "0B7C4F0E-5D3A-4C1E-9F2A-6B8D1E2F3A4B";
constexpr const char* kY = "1c8d5a1f-6e4b-4d2f-8a3b-7c9e2f3a4b5c";
constexpr const char* kKeyX = "00112233445566778899aabbccddeeff";
constexpr const char* kKeyY = "ffeeddccbbaa99887766554433221100";

std::string Dev(const std::string& id, const std::string& type) { return "$vyl/devices/" + id + "/" + type; }

RunResult Pub(std::vector<std::string> args) {
  return RunProgram({.program = "/usr/bin/mosquitto_pub", .args = std::move(args)}, 10s);
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool CanConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (CanConnect(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whatever holds a port in place of the hub's broker: it accepts
// connections (the kernel does) and never answers.
class SilentHolder {
 public:
  explicit SilentHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
  }
  ~SilentHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class PraxBrokerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (daemon_ && daemon_->Running()) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
    }
  }

  void Start() {
    daemon_ = std::make_unique<Process>(ProcessOptions{
        .program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root_.path().string()}}});
  }
  void StartReady() {
    hub::testing::PrepareInstallRoot(root_.path());
    Start();
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ", 60s)) << daemon_->Output();
  }
  std::string Log() const { return common::testing::ReadFile(root_ / "log/application.log"); }

  // A mosquitto_sub on the plain port that has subscribed and waits.
  std::unique_ptr<Process> Watch(const std::string& host, std::vector<std::string> args) {
    std::size_t mark = daemon_->Output().size();
    args.insert(args.begin(), {"-h", host, "-p", "1884", "-i", "watch"});
    auto sub = std::make_unique<Process>(ProcessOptions{.program = "/usr/bin/mosquitto_sub", .args = args});
    EXPECT_TRUE(daemon_->WaitForOutput(R"("clientID":"watch")", 10s, mark)) << daemon_->Output();
    // The SUBSCRIBE follows the CONNECT on the same connection.
    std::this_thread::sleep_for(300ms);
    return sub;
  }

  TempDir root_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(PraxBrokerTest, PlainMqttOn1884AndTlsPskOn8884) {
  StartReady();
  // A retained message reaches a later subscriber: no race with the subscribe.
  auto pub = Pub({"-h", "127.0.0.1", "-p", "1884", "-t", "a/x", "-q", "1", "-r", "-m", "hi"});
  ASSERT_EQ(pub.status, 0) << pub.output;
  auto sub = RunProgram(
      {.program = "/usr/bin/mosquitto_sub",
       .args = {"-h", "127.0.0.1", "-p", "1884", "-t", "a/#", "-C", "1", "-F", "%r %t %p", "-W", "5"}},
      10s);
  EXPECT_EQ(sub.status, 0) << sub.output;
  EXPECT_EQ(sub.output, "1 a/x hi\n");

  // 8884 speaks TLS with pre-shared keys; an identity provisioning does not
  // know gets no handshake.
  std::size_t mark = daemon_->Output().size();
  auto unknown =
      Pub({"-h", "127.0.0.1", "-p", "8884", "--psk-identity", kX, "--psk", kKeyX, "-t", "t", "-m", "m"});
  EXPECT_NE(unknown.status, 0) << unknown.output;
  EXPECT_TRUE(daemon_->WaitForOutput("TLS handshake failed: ", 5s, mark)) << daemon_->Output();

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr(">> SERVICE:mqttBroker("));
  EXPECT_THAT(log, Not(HasSubstr("already in use")));
  EXPECT_THAT(log, Not(HasSubstr("failed to start service:mqttBroker")));
}

TEST_F(PraxBrokerTest, APlainPortHeldByAnotherBrokerIsLeftToIt) {
  auto other =
      std::make_unique<Process>(ProcessOptions{.program = "/usr/sbin/mosquitto", .args = {"-p", "1884"}});
  ASSERT_TRUE(WaitForPort(1884, 10s)) << other->Output();
  StartReady();
  EXPECT_THAT(Log(), HasSubstr("Port 1884 is already in use.\n"));
  EXPECT_FALSE(CanConnect(8884)) << "the hub starts neither of its listeners";
  EXPECT_THAT(daemon_->Output(), Not(HasSubstr("Start TLS Listening client on ")));
  other->Signal(SIGTERM);
}

TEST_F(PraxBrokerTest, APlainPortHeldByAProgramThatNeverAnswersDoesNotHangTheBoot) {
  SilentHolder holder(1884);
  ASSERT_TRUE(holder.ok());
  hub::testing::PrepareInstallRoot(root_.path());
  auto begin = std::chrono::steady_clock::now();
  Start();
  ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ", 40s)) << daemon_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 25s);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Port 1884 is already in use.\n"));
  EXPECT_THAT(log, HasSubstr("broker is not ready, retrying..., err: i/o timeout waiting for CONNACK"));
  EXPECT_THAT(log,
              HasSubstr("failed to start service:mqttBroker, err:broker on 0.0.0.0:1884 is not ready after"));
  EXPECT_FALSE(CanConnect(8884));
}

TEST_F(PraxBrokerTest, WithoutTheConnectionCaKeyTheHubEnds) {
  hub::testing::PrepareInstallRoot(root_.path());
  fs::remove(root_ / "default/certs/dm/privkey.pem");
  Start();
  EXPECT_EQ(daemon_->Wait(40s), 1) << daemon_->Output();
  // The provisioning service, which starts first and signs with the same
  // pair, is the one that finds it missing.
  EXPECT_THAT(Log(), HasSubstr("default/certs/dm/privkey.pem: No such file or directory"));
}

TEST_F(PraxBrokerTest, PlainClientsFromOtherAddressesGetNoDeviceTopics) {
  // A second address of this namespace: clients that use it are not on
  // loopback as far as the broker can tell.
  auto added = RunProgram({.program = "/usr/sbin/ip", .args = {"addr", "add", "10.77.0.1/32", "dev", "lo"}});
  ASSERT_EQ(added.status, 0) << added.output;
  StartReady();

  auto watch = Watch("127.0.0.1", {"-t", "$vyl/devices/+/status", "-t", "a/b", "-C", "2", "-F", "%t %p"});
  // Dropped without a word (at QoS 1 it would get no PUBACK either).
  std::size_t mark = daemon_->Output().size();
  auto dropped = Pub({"-h", "10.77.0.1", "-p", "1884", "-t", Dev(kX, "status"), "-m", "spoofed"});
  EXPECT_EQ(dropped.status, 0) << dropped.output;
  EXPECT_TRUE(
      daemon_->WaitForOutput(R"("msg":"Pub Topics Auth failed, ","topic":")" + Dev(kX, "status"), 5s, mark))
      << daemon_->Output();
  auto hub = Pub({"-h", "127.0.0.1", "-p", "1884", "-q", "1", "-t", Dev(kX, "status"), "-m", "1"});
  EXPECT_EQ(hub.status, 0) << hub.output;
  auto other = Pub({"-h", "10.77.0.1", "-p", "1884", "-q", "1", "-t", "a/b", "-m", "marker"});
  EXPECT_EQ(other.status, 0) << other.output;
  ASSERT_EQ(watch->Wait(10s), 0) << watch->Output();
  EXPECT_EQ(SortedLines(watch->Output()), (std::vector<std::string>{Dev(kX, "status") + " 1", "a/b marker"}));

  auto denied =
      RunProgram({.program = "/usr/bin/mosquitto_sub",
                  .args = {"-h", "10.77.0.1", "-p", "1884", "-t", "$vyl/devices/+/server", "-W", "3"}},
                 10s);
  // mosquitto_sub reports the refusal and ends (status 0); a granted filter
  // would have waited for the -W time-out instead.
  EXPECT_EQ(denied.status, 0) << denied.output;
  EXPECT_THAT(denied.output, HasSubstr("All subscription requests were denied."));
}

// Devices with keys: the harness, whose broker is the hub's own code.
class DeviceIsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<Process>(ProcessOptions{
        .program = BuildPath("hub/quarn-harness"),
        .args = {"--psk", std::string(kX) + "=" + kKeyX, "--psk", std::string(kY) + "=" + kKeyY}});
    ASSERT_TRUE(harness_->WaitForOutput("quarn-harness ready")) << harness_->Output();
    ASSERT_TRUE(WaitForPort(8884, 10s));
  }

  std::vector<std::string> AsX(std::vector<std::string> args) {
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", "8884", "--psk-identity", kX, "--psk", kKeyX});
    return args;
  }
  std::vector<std::string> AsY(std::vector<std::string> args) {
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", "8884", "--psk-identity", kY, "--psk", kKeyY});
    return args;
  }

  std::unique_ptr<Process> Sub(std::vector<std::string> args, const std::string& id) {
    std::size_t mark = harness_->Output().size();
    args.insert(args.end(), {"-i", id});
    auto sub = std::make_unique<Process>(ProcessOptions{.program = "/usr/bin/mosquitto_sub", .args = args});
    EXPECT_TRUE(harness_->WaitForOutput(R"("clientID":")" + id + R"(")", 10s, mark)) << harness_->Output();
    std::this_thread::sleep_for(300ms);
    return sub;
  }

  std::unique_ptr<Process> harness_;
};

TEST_F(DeviceIsolationTest, ADeviceUsesOnlyItsOwnDeviceTopics) {
  // The hub's side: every device topic, from loopback.
  auto hub = Sub({"-h", "127.0.0.1", "-p", "1884", "-t", "$vyl/devices/#", "-C", "3", "-F", "%t %p"}, "hub");

  // Speaking for another device: the message is dropped.
  std::size_t mark = harness_->Output().size();
  auto spoof = Pub(AsX({"-t", Dev(kY, "status"), "-m", "spoofed"}));
  EXPECT_EQ(spoof.status, 0) << spoof.output;
  EXPECT_TRUE(
      harness_->WaitForOutput(R"("msg":"Pub Topics Auth failed, ","topic":")" + Dev(kY, "status"), 5s, mark))
      << harness_->Output();
  // Nor may its will speak for another device.
  {
    mark = harness_->Output().size();
    auto willed = Sub(AsX({"-t", "w", "--will-topic", Dev(kY, "status"), "--will-payload", "0"}), "willed");
    EXPECT_THAT(harness_->Output().substr(mark),
                HasSubstr(R"("msg":"Pub Topics Auth failed, ","topic":")" + Dev(kY, "status")));
    mark = harness_->Output().size();
    willed->Signal(SIGKILL);
    EXPECT_TRUE(harness_->WaitForOutput("read packet error", 5s, mark)) << harness_->Output();
  }
  // At QoS 1 and 2 too, acknowledged (3.1.1 has no refusal; unanswered, the
  // device would wait for ever) and dropped.
  for (const char* qos : {"1", "2"}) {
    mark = harness_->Output().size();
    auto acked = Pub(AsX({"-q", qos, "-t", Dev(kY, "status"), "-m", "spoofed"}));
    EXPECT_EQ(acked.status, 0) << qos << ": " << acked.output;
    EXPECT_TRUE(
        harness_->WaitForOutput(R"("msg":"Pub Topics Auth failed, ","topic":")" + Dev(kY, "status"), 5s, mark))
        << harness_->Output();
  }
  // Its own topics, its id in any letter case.
  auto own = Pub(AsX({"-q", "1", "-t", Dev(kX, "status"), "-m", "1"}));
  EXPECT_EQ(own.status, 0) << own.output;
  auto upper = Pub(AsX({"-q", "1", "-t", Dev(kXUpper, "telemetry"), "-m", "{}"}));
  EXPECT_EQ(upper.status, 0) << upper.output;
  // The hub speaks to any device.
  auto job = Pub({"-h", "127.0.0.1", "-p", "1884", "-q", "1", "-t", Dev(kY, "server"), "-m", "job"});
  EXPECT_EQ(job.status, 0) << job.output;

  ASSERT_EQ(hub->Wait(10s), 0) << hub->Output();
  EXPECT_EQ(SortedLines(hub->Output()),
            (std::vector<std::string>{Dev(kXUpper, "telemetry") + " {}", Dev(kX, "status") + " 1",
                                      Dev(kY, "server") + " job"}));
}

TEST_F(DeviceIsolationTest, ADeviceSubscribesOnlyToItsOwnDeviceTopics) {
  const std::vector<std::string> refused = {"$vyl/devices/+/server", "$vyl/devices/#", "$vyl/#",
                                            Dev(kY, "server"), "$share/g/$vyl/devices/+/server"};
  for (const auto& filter : refused) {
    auto denied =
        RunProgram({.program = "/usr/bin/mosquitto_sub", .args = AsX({"-t", filter, "-W", "3"})}, 10s);
    EXPECT_EQ(denied.status, 0) << filter << ": " << denied.output;
    EXPECT_THAT(denied.output, HasSubstr("All subscription requests were denied.")) << filter;
  }

  auto device = Sub(AsX({"-t", Dev(kX, "server"), "-t", "news/#", "-C", "2", "-F", "%t %p"}), "devx");
  auto other = Pub({"-h", "127.0.0.1", "-p", "1884", "-q", "1", "-t", Dev(kY, "server"), "-m", "not for x"});
  EXPECT_EQ(other.status, 0) << other.output;
  auto mine = Pub({"-h", "127.0.0.1", "-p", "1884", "-q", "1", "-t", Dev(kX, "server"), "-m", "for x"});
  EXPECT_EQ(mine.status, 0) << mine.output;
  auto news = Pub({"-h", "127.0.0.1", "-p", "1884", "-q", "1", "-t", "news/1", "-m", "all"});
  EXPECT_EQ(news.status, 0) << news.output;
  ASSERT_EQ(device->Wait(10s), 0) << device->Output();
  EXPECT_EQ(SortedLines(device->Output()),
            (std::vector<std::string>{Dev(kX, "server") + " for x", "news/1 all"}));
}

TEST_F(DeviceIsolationTest, ADeviceCannotTakeUpAHubClientsSession) {
  // A hub-side client keeps a session with a filter over every device...
  auto kept = RunProgram({.program = "/usr/bin/mosquitto_sub",
                          .args = {"-h", "127.0.0.1", "-p", "1884", "-i", "shared", "-c", "-q", "1", "-t",
                                   "$vyl/devices/+/server", "-W", "1"}},
                         10s);
  EXPECT_EQ(kept.status, 27) << kept.output;  // -W ran out: subscribed, nothing came
  // ...and a device asking for that client identifier is refused.
  auto device = RunProgram(
      {.program = "/usr/bin/mosquitto_sub", .args = AsX({"-i", "shared", "-c", "-q", "1", "-t", "news/x", "-W", "3"})},
      10s);
  EXPECT_NE(device.status, 0) << device.output;
  EXPECT_THAT(device.output, HasSubstr("identifier rejected"));
  // The hub's client still has its session and filter.
  auto back = std::make_unique<Process>(ProcessOptions{
      .program = "/usr/bin/mosquitto_sub",
      .args = {"-h", "127.0.0.1", "-p", "1884", "-i", "shared", "-c", "-q", "1", "-t", "$vyl/devices/+/server",
               "-C", "1", "-F", "%t %p"}});
  std::this_thread::sleep_for(300ms);
  auto job = Pub({"-h", "127.0.0.1", "-p", "1884", "-q", "1", "-t", Dev(kY, "server"), "-m", "job"});
  EXPECT_EQ(job.status, 0) << job.output;
  ASSERT_EQ(back->Wait(10s), 0) << back->Output();
  EXPECT_EQ(back->Output(), Dev(kY, "server") + " job\n");
}

// A device's connection cannot be taken over by naming its client
// identifier, from the plain port or with another device's key; the device
// itself may come back under it.
TEST_F(DeviceIsolationTest, AClientIdentifierStaysWithTheDeviceThatHoldsIt) {
  auto device = Sub(AsX({"-t", Dev(kX, "server"), "-C", "1", "-F", "%t %p"}), "x-conn");
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<std::string> publish = {"-i", "x-conn", "-t", "t", "-m", "m"};
  std::vector<std::string> plain = {"-h", "127.0.0.1", "-p", "1884"};
  plain.insert(plain.end(), publish.begin(), publish.end());
  const Case attacks[] = {{"the plain port", plain}, {"another device's key", AsY(publish)}};
  for (const auto& c : attacks) {
    std::size_t mark = harness_->Output().size();
    auto r = Pub(c.args);
    EXPECT_NE(r.status, 0) << c.name << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr("Connection Refused: identifier rejected.")) << c.name;
    EXPECT_THAT(harness_->Output().substr(mark), Not(HasSubstr("client exists, close old client"))) << c.name;
  }
  // Still connected: the hub's job reaches it.
  auto job = Pub({"-h", "127.0.0.1", "-p", "1884", "-q", "1", "-t", Dev(kX, "server"), "-m", "job"});
  EXPECT_EQ(job.status, 0) << job.output;
  ASSERT_EQ(device->Wait(10s), 0) << device->Output();
  EXPECT_EQ(device->Output(), Dev(kX, "server") + " job\n");
  auto again = Pub(AsX(publish));
  EXPECT_EQ(again.status, 0) << again.output;
}

}  // namespace
