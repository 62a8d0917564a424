/*
 * Starts the whole service in a boot manager made for the test and checks it from outside: through
 * its log, its exported interface, the registry and the messages that devices receive. The fixture
 * sets up the environment and an internal bus, but each test decides for itself whether a device
 * manager is provided and when the mosquitto broker starts. That choice is what the tests differ
 * in: missing parts, a broker that is there from the start, and one that comes late.
 */
#include "hub/zorv/remote/service/prax/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "common/mqtt/broker.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/zorv/remote/service/prax/sender.hpp"
#include "hub/zorv/remote/service/prax/test_support.hpp"

namespace hub::remote::prax {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kId = "6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b";

class PraxServiceTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored because writing to a socket closed by its peer would otherwise end the test
  // process. KELDPATH is set to the temporary folder before the environment and logging are
  // initialised.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("KELDPATH", dir_.path().c_str(), 1);
    env::Init();
    logging::Init();
    boot_ = std::make_unique<bootstrap::BootManager>();
    boot_->SetLogo("testsys", "");
    // This broker is the hub's internal bus, passed on as the inline IPC server. It is separate
    // from the mosquitto that devices connect to.
    bus_ = std::make_shared<common::mqtt::Broker>(common::mqtt::BrokerOptions{.listen_address = ""});
    boot_->SetIPCContext(ipc::Conf{.InlineServer = bus_});
  }
  // Kept out of SetUp so that a test can start the service without a device manager.
  void ProvideRegistry() {
    auto registry = registry_;
    ASSERT_TRUE(boot_->Container().Provide<device::manager::DeviceManager>(
        std::function<std::shared_ptr<device::manager::DeviceManager>()>([registry] { return registry; })));
  }
  std::shared_ptr<Service> Make(const std::string& conf) {
    // The override has to be set before GetConfMap is called for the service root below.
    boot_->SetOverrideConfMap(conf);
    auto root = std::make_shared<bootstrap::ServiceRootImpl>(
        "remoteDeviceHub", "prax-receiver", *boot_, env::NewDir("remoteDeviceHub"), boot_->GetConfMap());
    // Short pauses between attempts: the broker of a test may start late.
    return std::make_shared<Service>(root, Folders{dir_.path() / "tmp", dir_.path() / "upload"},
                                     ConnectOptions{.minRetry = 200ms, .maxRetry = 1s});
  }
  static std::string Conf() { return R"({"remoteDeviceHub":{"prax":{"addr":"127.0.0.1","port":1884}}})"; }

  common::testing::TempDir dir_;
  std::unique_ptr<bootstrap::BootManager> boot_;
  std::shared_ptr<common::mqtt::Broker> bus_;
  std::shared_ptr<Ipc> ipc_ = std::make_shared<Ipc>();
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>(ipc_);
};

TEST_F(PraxServiceTest, TheStartNeedsItsSectionAndTheDeviceManager) {
  // The first configuration has no `prax` section. The second has one, so that start gets as far
  // as the device manager, which no one has provided.
  EXPECT_THROW(Make(R"({"remoteDeviceHub":{}})")->Start(), logging::PanicError);
  EXPECT_THROW(Make(Conf())->Start(), logging::PanicError);
  // Written out first so that both messages are in the file when it is read.
  logging::Flush();
  auto log = common::testing::ReadFile(logging::LogFilePath());
  EXPECT_THAT(log, HasSubstr("failed to get mqtt config"));
  EXPECT_THAT(log, HasSubstr("failed to get device manager"));
}

TEST_F(PraxServiceTest, RequestsOfTheExportedInterfaceReachTheDevices) {
  Broker broker;
  ProvideRegistry();
  auto service = Make(Conf());
  ASSERT_TRUE(service->Start());
  for (const char* name : {"reboot", "exportConfig", "importConfig", "firmwareUpgrade"}) {
    auto f = registry_->Features().GetFeatureByName(name);
    ASSERT_TRUE(f && f->Plugins.contains("prax")) << name;
  }
  auto exported = service->Export();
  ASSERT_TRUE(exported);
  auto prax = std::static_pointer_cast<PraxInterface>(exported->make());
  // The exported object is the service itself, so calls through it use the sender that Start
  // created.
  ASSERT_EQ(prax.get(), static_cast<PraxInterface*>(service.get()));

  // Three calls follow but two messages are expected, since the first call has no valid id.
  auto device = Device("$vyl/devices/+/server", 2);
  std::this_thread::sleep_for(300ms);
  prax->Rebirth("not-a-uuid");
  // The braces are accepted on input and are gone from the topic, which holds the bare id.
  prax->Rebirth(std::string("{") + kId + "}");  // no record: sent all the same
  // An offline device still hears of its deletion.
  prax->PraxAction(device::schema::DeviceBase{.deviceId = kId, .deviceName = "gw1"}, "20240101000000");
  ASSERT_TRUE(device->Wait(15s));
  // The pattern must match the entire output, which fixes the order of the two messages. The first
  // job id comes from the real clock, so only its 14 digits are checked; the second is the
  // caller's.
  EXPECT_THAT(
      device->Output(),
      MatchesRegex(
          std::string("\\$vyl/devices/") + kId +
          "/server \\{\"jobId\":\"[0-9]{14}\",\"action\":\"info\",\"method\":\"post\",\"payload\":\\{\\}\\}\n"
          "\\$vyl/devices/" +
          kId +
          "/server \\{\"jobId\":\"20240101000000\",\"action\":\"device\",\"method\":\"delete\","
          "\"payload\":\\{\"enable\":true,\"name\":\"gw1\"\\}\\}\n"));
}

TEST_F(PraxServiceTest, WithoutABrokerTheStartGoesOnAndConnectsLater) {
  ProvideRegistry();
  // The record is stored without a prax part, so `online` can only come from a status message that
  // the receiver handled.
  registry_->Put(device::schema::DeviceBase{.deviceId = kId});
  auto service = Make(Conf());
  ASSERT_TRUE(service->Start());
  // Started after the service on purpose: the first attempt to connect may already have failed by
  // now.
  Broker broker;
  bool online = false;
  // Reconnection pauses grow; a loaded machine may need several of them.
  for (int i = 0; i < 300 && !online; ++i) {
    (void)DevicePublish(std::string("$vyl/devices/") + kId + "/status", "1");
    // A status sent before the hub has subscribed is lost, so each round publishes it again. The
    // 300 rounds pause 100 ms each, which allows at least 30 seconds.
    auto d = registry_->Get(kId);
    online = d && d->protocolData.prax && d->protocolData.prax->online;
    if (!online) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(online);
}

}  // namespace
}  // namespace hub::remote::prax
