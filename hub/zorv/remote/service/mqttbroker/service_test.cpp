/*
 * Tests the broker service against real sockets, the mosquitto command-line clients and a fake
 * provisioning service. The fixture gives each test its own root directory, boot manager and pair
 * of ports; a test then adds certificates and provisioning as it needs them, builds the service
 * and starts it. What happened is read from client exit codes, the fake's call counter and the
 * hub's log file. Ports, certificates and provisioning have to be in place before the step that
 * reads them: NewService for the ports, Start for the other two.
 */
#include "hub/zorv/remote/service/mqttbroker/service.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <thread>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/pkg/quarn/broker/broker.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/logging/logger.hpp"
#include "hub/zorv/remote/service/dps/interface.hpp"

namespace hub::remote::mqttbroker {
namespace {

namespace fs = std::filesystem;
using common::testing::RunProgram;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The one identity FakeDps knows. Its key is 64 hex digits, the form mosquitto takes with --psk,
// and decodes to 32 bytes.
constexpr const char* kDevice = "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b";
constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Provisioning reduced to what the broker uses: a key lookup and the revocation listeners. The
// atomics and the mutex are there because the broker may call in from its own threads while the
// test thread reads or withdraws.
class FakeDps final : public dps::DPSInterface {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> GetPSK(std::string_view identity) override {
    // Counted before the identity is checked, so refused lookups count too; the start test relies
    // on that.
    ++calls;
    if (identity == kDevice && !withdrawn.load()) {
      std::vector<std::uint8_t> key;
      // Two digits make one byte: "00", "11", "22" become 0x00, 0x11, 0x22.
      for (std::size_t i = 0; i + 1 < std::string_view(kKeyHex).size(); i += 2) {
        key.push_back(static_cast<std::uint8_t>(std::stoul(std::string(kKeyHex + i, 2), nullptr, 16)));
      }
      return key;
    }
    return std::unexpected("record not found");
  }
  void AddPSKRevokedListener(PSKRevokedListener listener) override {
    std::lock_guard lock(mu);
    listeners.push_back(std::move(listener));
  }
  // What the provisioning service does when a device's link is switched off.
  void Withdraw(const std::string& id) {
    // Set before the listeners run, so a device that reconnects as soon as it is cut off is
    // already refused its key.
    withdrawn = true;
    // The listeners are copied out and called without the lock; one that registered another
    // listener from inside its call would otherwise deadlock on mu.
    std::vector<PSKRevokedListener> all;
    {
      std::lock_guard lock(mu);
      all = listeners;
    }
    for (const auto& l : all) l(id);
  }
  std::atomic<int> calls{0};
  std::atomic<bool> withdrawn{false};
  std::mutex mu;  // guards listeners
  std::vector<PSKRevokedListener> listeners;

  // The broker asks for keys only.
  std::expected<void, std::string> DeleteEnrollments(const dps::DeleteEnrollmentsInput&) override {
    return Unused();
  }
  std::expected<dps::PostEnrollResponse, std::string> Enroll(const dps::EnrollInput&) override {
    return Unused();
  }
  std::expected<std::string, std::string> GetServiceAPIKey(std::string_view) override { return Unused(); }
  std::expected<dps::RegisterResponse, std::string> Register(const std::string&) override { return Unused(); }
  std::expected<dps::PostEnrollResponse, std::string> RenewCertificate(
      const dps::RenewCertificateInput&) override {
    return Unused();
  }
  std::expected<void, std::string> UpdateEnrollment(const dps::UpdateEnrollmentInput&) override {
    return Unused();
  }
  std::expected<void, std::string> UpdateEnrollments(
      const std::vector<dps::UpdateEnrollmentInput>&) override {
    return Unused();
  }

 private:
  static std::unexpected<std::string> Unused() {
    return std::unexpected(std::string("not used by the broker"));
  }
};

// A listening socket on 127.0.0.1 that accepts (the kernel does) but never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The address was bound with port 0, which lets the kernel pick a free one; the choice is read
    // back here.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

// The listener closes on return, which leaves the port free for the broker under test to bind.
std::uint16_t FreePort() {
  SilentListener l;
  return l.port();
}

class MqttBrokerServiceTest : public ::testing::Test {
 protected:
  // Prepares the process before anything is built: threads started later inherit the signal mask,
  // and the paths the tests expect lie under root_, so KELDPATH is set before env::Init.
  void SetUp() override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    env::Init();
    logging::Init();
    boot_ = std::make_unique<bootstrap::BootManager>();
    boot_->SetLogo("testsys", "");
    port_ = FreePort();
    tlsPort_ = FreePort();
  }

  // Writes a self-signed pair to the place the Service constructor names in its configuration. The
  // key is left unencrypted (-nodes), so no passphrase is needed to load it.
  void MakeCerts() {
    auto dir = root_.path() / "default/certs/dm";
    fs::create_directories(dir);
    auto made =
        RunProgram({.program = "/usr/bin/openssl",
                    .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-subj", "/CN=dm", "-days", "1", "-keyout",
                             (dir / "privkey.pem").string(), "-out", (dir / "cert.pem").string()}});
    ASSERT_EQ(made.status, 0) << made.output;
  }

  // Wraps the broker's settings in the nesting the service reads: {"port":1} becomes
  // {"remoteDeviceHub":{"mqtt":{"broker":{"port":1}}}}.
  std::string Conf(const std::string& broker) const {
    return R"({"remoteDeviceHub":{"mqtt":{"broker":)" + broker + "}}}";
  }

  // Reads port_ and tlsPort_ at the time of the call, so a test that wants another port changes it
  // first. One port goes in as a number and the other as a string, to show that both forms reach
  // the broker as text.
  std::shared_ptr<Service> NewService(ReadinessWait wait = {}) {
    boot_->SetOverrideConfMap(Conf(R"({"addr":"0.0.0.0","port":)" + std::to_string(port_) +
                                   R"(,"tlsPort":")" + std::to_string(tlsPort_) + R"("})"));
    auto root = std::make_shared<bootstrap::ServiceRootImpl>(
        "remoteDeviceHub", "mqttBroker", *boot_, env::NewDir("remoteDeviceHub"), boot_->GetConfMap());
    return std::make_shared<Service>(root, wait);
  }

  void ProvideDps() {
    // The container hands out this same object, so the test can watch its counter and withdraw the
    // key while the broker uses it.
    auto fake = dps_;
    ASSERT_TRUE(boot_->Container().Provide<dps::DPSInterface>(
        std::function<std::shared_ptr<dps::DPSInterface>()>([fake] { return fake; })));
  }

  // Publishes one message through the TLS port. A refused handshake shows as a non-zero status,
  // and the time limit keeps a client that hangs from holding up the test.
  common::testing::RunResult PskPub(const std::string& identity, const std::string& key) {
    return RunProgram({.program = "/usr/bin/mosquitto_pub",
                       .args = {"-h", "127.0.0.1", "-p", std::to_string(tlsPort_), "--psk-identity", identity,
                                "--psk", key, "-t", "t", "-m", "m"}},
                      10s);
  }

  std::string Log() {
    // Flushed first, or the latest lines might not be in the file yet.
    logging::Flush();
    return common::testing::ReadFile(logging::LogFilePath());
  }

  // Declared first and so destroyed last, after the boot manager that works in this directory.
  common::testing::TempDir root_;
  std::unique_ptr<bootstrap::BootManager> boot_;
  std::shared_ptr<FakeDps> dps_ = std::make_shared<FakeDps>();
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
};

TEST_F(MqttBrokerServiceTest, ConfigurationIsTheHubsBrokerWithTheDmPair) {
  auto service = NewService();
  const auto& c = service->secureConfig();
  EXPECT_EQ(c.Worker, 4096);
  EXPECT_EQ(c.Host, "0.0.0.0");
  EXPECT_EQ(c.Port, std::to_string(port_));  // a number in the configuration, as text
  EXPECT_EQ(c.TlsPort, std::to_string(tlsPort_));
  EXPECT_EQ(c.TlsHost, "");
  EXPECT_EQ(c.HTTPPort, "");
  // Not set by the constructor; this pins the initial value in Config itself.
  EXPECT_EQ(c.WsPort, "");
  EXPECT_TRUE(c.TlsInfo.PSK);
  EXPECT_FALSE(c.TlsInfo.Verify);
  EXPECT_EQ(c.TlsInfo.CertFile, (root_.path() / "default/certs/dm/cert.pem").lexically_normal().string());
  EXPECT_EQ(c.TlsInfo.KeyFile, (root_.path() / "default/certs/dm/privkey.pem").lexically_normal().string());
  EXPECT_FALSE(c.Plugin.Auth);
  EXPECT_FALSE(c.Plugin.Bridge);
  EXPECT_FALSE(service->Export());
}

TEST_F(MqttBrokerServiceTest, MissingPortSettingsStopTheBoot) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"addr":"0.0.0.0","tlsPort":8884})", "remoteDeviceHub.mqtt.broker.port is not set"},
      {R"({"addr":"0.0.0.0","port":1884})", "remoteDeviceHub.mqtt.broker.tlsPort is not set"},
  };
  // Goes through a whole boot to show that the constructor's panic comes back as the boot's error
  // and is logged too. Both cases share one log file, which works because their messages differ.
  for (const auto& [broker, message] : cases) {
    auto boot = std::make_unique<bootstrap::BootManager>();
    boot->SetLogo("testsys", "");
    boot->AddModule(
        bootstrap::Module{.Name = "remoteDeviceHub",
                          .ConfMap = Conf(broker),
                          .Services = {bootstrap::ServiceMeta{.Name = "mqttBroker", .NewFunc = New}}});
    auto booted = boot->Boot();
    ASSERT_FALSE(booted) << broker;
    EXPECT_EQ(booted.error(), message);
    EXPECT_THAT(Log(), HasSubstr(message));
  }
}

TEST_F(MqttBrokerServiceTest, StartsTheBrokerAndLooksKeysUpThroughProvisioning) {
  MakeCerts();
  ProvideDps();
  auto service = NewService();
  auto started = service->Start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(isPortOpen("127.0.0.1:" + std::to_string(port_)));
  EXPECT_TRUE(TryMqttConnect("127.0.0.1:" + std::to_string(port_), 2s));

  // Three handshakes, three lookups: a good key, an identity with no record, and a known identity
  // whose first key byte is ff instead of 00. The last one's lookup succeeds, so its failure comes
  // from the key itself.
  auto ok = PskPub(kDevice, kKeyHex);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(dps_->calls.load(), 1);
  auto unknown = PskPub("0b7c4f0e-0000-4c1e-9f2a-6b8d1e2f3a4b", kKeyHex);
  EXPECT_NE(unknown.status, 0) << unknown.output;
  auto wrong = PskPub(kDevice, std::string("ff") + (kKeyHex + 2));
  EXPECT_NE(wrong.status, 0) << wrong.output;
  EXPECT_EQ(dps_->calls.load(), 3);

  ASSERT_TRUE(service->Stop());
  EXPECT_FALSE(isPortOpen("127.0.0.1:" + std::to_string(port_)));
  EXPECT_THAT(Log(), Not(HasSubstr("failed to get dps service")));
}

TEST_F(MqttBrokerServiceTest, AWithdrawnKeyClosesTheDevicesOpenConnection) {
  MakeCerts();
  ProvideDps();
  auto service = NewService();
  ASSERT_TRUE(service->Start());
  // The broker's notices of the device's connection: online, then offline.
  auto mqttSub = [](std::vector<std::string> args) {
    // stdbuf -oL makes mosquitto_sub write line by line into the pipe, so WaitForOutput sees its
    // output while it still runs; -d prints the SUBACK lines waited for below.
    args.insert(args.begin(), {"-oL", "/usr/bin/mosquitto_sub", "-d", "-h", "127.0.0.1"});
    return std::make_unique<common::testing::Process>(
        common::testing::ProcessOptions{.program = "/usr/bin/stdbuf", .args = args});
  };
  // Subscribed before the device connects, so its online notice is not missed. With -C 2 the
  // client exits after two messages, which makes its exit the sign that the offline notice has
  // come.
  auto notices = mqttSub({"-p", std::to_string(port_), "-t", "$SYS/broker/connection/clients/held", "-C", "2"});
  ASSERT_TRUE(notices->WaitForOutput("received SUBACK", 10s)) << notices->Output();
  auto device = mqttSub({"-p", std::to_string(tlsPort_), "--psk-identity", kDevice, "--psk", kKeyHex, "-i",
                         "held", "-t", "t"});
  ASSERT_TRUE(device->WaitForOutput("received SUBACK", 10s)) << device->Output();
  ASSERT_TRUE(notices->WaitForOutput(R"("online":true)", 5s)) << notices->Output();
  // The connection must hold by itself for a while; otherwise the offline notice below would not
  // prove that the withdrawal caused it.
  EXPECT_FALSE(notices->WaitForOutput(R"("online":false)", 500ms));
  dps_->Withdraw(kDevice);
  EXPECT_EQ(notices->Wait(5s), 0) << notices->Output();
  EXPECT_THAT(notices->Output(), HasSubstr(R"("online":false)"));
  // Its attempts to come back fail the handshake.
  auto again = PskPub(kDevice, kKeyHex);
  EXPECT_NE(again.status, 0) << again.output;
  service->Stop();
}

TEST_F(MqttBrokerServiceTest, WithoutProvisioningEveryPskHandshakeFails) {
  MakeCerts();
  auto service = NewService();
  EXPECT_FALSE(service->getDevicePSK());
  // Succeeds without provisioning because readiness is checked on the plain port, which needs no
  // key.
  ASSERT_TRUE(service->Start());
  auto refused = PskPub(kDevice, kKeyHex);
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_THAT(Log(), HasSubstr("failed to get dps service"));
  service->Stop();
}

TEST_F(MqttBrokerServiceTest, APortHeldByAnotherBrokerIsUsedAsItIs) {
  hub::quarn::broker::Config other;
  other.Host = "127.0.0.1";
  other.Port = std::to_string(port_);
  other.Worker = 4;
  other.LogSink = [](std::string_view) {};
  auto broker = hub::quarn::broker::NewBroker(other);
  ASSERT_TRUE(broker);
  (*broker)->Start();
  // Waits up to 1 s, 100 rounds of 10 ms, for the other broker to report its port; before that the
  // service might find the port free and build its own.
  for (int i = 0; i < 100 && (*broker)->PlainPort() == 0; ++i) std::this_thread::sleep_for(10ms);

  auto service = NewService();  // no certificates: no broker of its own is built
  auto started = service->Start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_THAT(Log(), HasSubstr("Port " + std::to_string(port_) + " is already in use.\n"));
  EXPECT_FALSE(isPortOpen("127.0.0.1:" + std::to_string(tlsPort_))) << "neither listener is started";
  (*broker)->Stop();
}

TEST_F(MqttBrokerServiceTest, APortHeldByAProgramThatNeverAnswersFailsTheStartInBoundedTime) {
  SilentListener holder;
  // Must come before NewService, which copies the port into the configuration.
  port_ = holder.port();
  // Each attempt takes 300 ms and each pause 100 ms, so attempts end at about 300, 700, 1100 and
  // 1500 ms and the fourth gives up. The limits checked below leave room on both sides for a slow
  // machine.
  auto service = NewService({.pause = 100ms, .bound = 1500ms, .attempt = 300ms});
  auto begin = std::chrono::steady_clock::now();
  auto started = service->Start();
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), HasSubstr("is not ready after 1500 ms"));
  EXPECT_LT(took, 4s);
  EXPECT_GE(took, 1200ms);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Port " + std::to_string(port_) + " is already in use.\n"));
  EXPECT_THAT(log, HasSubstr("broker is not ready, retrying..., err: i/o timeout waiting for CONNACK"));
  EXPECT_FALSE(isPortOpen("127.0.0.1:" + std::to_string(tlsPort_)));
}

TEST_F(MqttBrokerServiceTest, PortProbeAndMqttAttemptSayWhatTheyFound) {
  std::uint16_t closed = FreePort();
  EXPECT_FALSE(isPortOpen("127.0.0.1:" + std::to_string(closed)));
  auto refused = TryMqttConnect("127.0.0.1:" + std::to_string(closed), 1s);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("connect: Connection refused"));
  EXPECT_FALSE(isPortOpen("no-port"));

  SilentListener silent;
  EXPECT_TRUE(isPortOpen("0.0.0.0:" + std::to_string(silent.port())));
  auto quiet = TryMqttConnect("127.0.0.1:" + std::to_string(silent.port()), 200ms);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "i/o timeout waiting for CONNACK");
}

}  // namespace
}  // namespace hub::remote::mqttbroker
