// The DeviceManager interface of the devicemgr service as later services use
// it, over a real SQLite module database and an in-process bus.
#include "hub/zorv/device/manager/manager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/mqtt/broker.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/http_error.hpp"
#include "hub/runtime/database/dbclient/service_db.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::device::manager {
namespace {

using namespace std::chrono_literals;

class TestRoot final : public bootstrap::ServiceRoot {
 public:
  std::stop_source stop;
  std::shared_ptr<common::mqtt::Broker> broker;
  std::shared_ptr<database::ServiceDB> db;
  std::shared_ptr<api::Engine> engine;
  env::Dir dir;

  std::stop_token Context() const override { return stop.get_token(); }
  bootstrap::BootManager& GetBootManager() const override { std::abort(); }
  confmap::ConfMap GetConfMap() const override { return {}; }
  ipc::ClientPtr GetIPCClient() const override {
    return ipc::New(logging::New(), ipc::Conf{.InlineServer = broker});
  }
  eventlog::client::ClientPtr GetEventClient() const override { return nullptr; }
  logging::LoggerPtr GetLogger() const override {
    return logging::NewWithField("service", "devicemgr.devicemgr");
  }
  std::shared_ptr<database::ServiceDB> GetServiceDB() const override { return db; }
  const env::Dir& GetWorkDir() const override { return dir; }
  void RegisterPostStartFunc(std::string, bootstrap::Hook) override {}
  std::shared_ptr<api::Route> Route() const override { return engine; }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", dir_.path().c_str(), 1);
    env::Init();
    logging::Init();
    sr_ = std::make_shared<database::scheduler::Scheduler>(logging::New());
    ASSERT_TRUE(sr_->Start());
    manager_ =
        std::make_shared<database::manager::SQLiteDb>((dir_ / "conf/runtime/database/sqlite").string(), sr_);
    root_ = std::make_shared<TestRoot>();
    root_->broker = std::make_shared<common::mqtt::Broker>(common::mqtt::BrokerOptions{.listen_address = ""});
    root_->db = database::dbclient::NewServiceDB(
        "devicemgr", "devicemgr", manager_, common::testing::SourcePath("hub/default/devicemgr").string());
    root_->engine = api::NewEngine(logging::New());
    root_->dir = env::NewDir("devicemgr");
    service_ = std::make_shared<Service>(root_);
    ASSERT_TRUE(service_->SDK());
    ASSERT_TRUE(service_->Start());
  }
  void TearDown() override {
    sr_->Stop();
    (void)manager_->CloseAllServiceDBs();
  }
  common::testing::TempDir dir_;
  std::shared_ptr<database::scheduler::Scheduler> sr_;
  std::shared_ptr<database::manager::SQLiteDb> manager_;
  std::shared_ptr<TestRoot> root_;
  std::shared_ptr<Service> service_;
};

TEST_F(ManagerTest, RecordsThroughTheInterface) {
  DeviceManager& dm = *service_;
  auto made = dm.CreateDevice({{.serialNumber = "sn1", .mac = "aa", .protocol = {"prax"}}});
  ASSERT_TRUE(made) << made.error();
  std::string id = made->front().deviceId;
  auto read = dm.GetDeviceById(schema::ToUpper(id));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->serialNumber, "SN1");
  EXPECT_FALSE(dm.GetDeviceById("nope"));
  EXPECT_EQ(dm.GetDevices({.Limit = 10}).size(), 1u);

  auto deleted = dm.DeleteDevices({"11111111-2222-4333-8444-555555555555", "bad-1", id, "bad-2"});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "invalid UUID: bad-1\ninvalid UUID: bad-2");
  EXPECT_FALSE(dm.GetDeviceById(id));
}

TEST_F(ManagerTest, UpdateDeviceDataSavesAndAnnouncesUnderTheGivenId) {
  auto bus = root_->GetIPCClient();
  std::mutex mutex;
  std::condition_variable got;
  std::vector<std::pair<std::string, std::string>> messages;
  bus->Subscribe("dm/device/+/info", [&](std::string_view topic, const ipc::Payload& payload) {
    std::lock_guard lock(mutex);
    messages.emplace_back(std::string(topic), std::string(payload.text()));
    got.notify_all();
  });
  auto made = service_->CreateDevice({{.serialNumber = "sn1", .mac = "aa"}});
  ASSERT_TRUE(made);
  auto record = made->front();
  record.protocolData.prax = schema::DevicePraxModel{.hostname = "h", .online = true};
  const std::string other = "0B5E8A4C-2F4D-4C1E-9A3B-5D6E7F8A9B0C";
  ASSERT_TRUE(service_->UpdateDeviceData(other, record));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(got.wait_for(lock, 3s, [&] { return !messages.empty(); }));
  EXPECT_EQ(messages[0].first, "dm/device/0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c/info");
  auto body = nlohmann::json::parse(messages[0].second);
  EXPECT_EQ(body["deviceId"], record.deviceId);
  EXPECT_EQ(body["protocolData"]["prax"]["online"], true);
  EXPECT_TRUE(service_->GetDeviceById(record.deviceId)->protocolData.prax->online);
}

TEST_F(ManagerTest, CredentialsFeatureMapAndExport) {
  service_->UpdateDeviceSecret("d1", schema::DeviceSecrets{.globalUsername = "admin"});
  EXPECT_EQ(service_->Vault().GetSecrets("d1").globalUsername, "admin");
  auto constructor = service_->Export();
  ASSERT_TRUE(constructor);
  EXPECT_EQ(constructor->type, std::type_index(typeid(DeviceManager)));
  EXPECT_EQ(constructor->make().get(), static_cast<DeviceManager*>(service_.get()));

  // Registration while requests read the map.
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done) (void)service_->SDK()->GetFeature("reboot");
  });
  for (int i = 0; i < 200; ++i) {
    feature::Map m;
    m.AddFeatureImpl(feature::MakeImpl<schema::RebootInput, schema::GenericOutput>(
        "reboot", "prax", "p" + std::to_string(i),
        [](const schema::FeatureParams&, const schema::RebootInput&)
            -> std::expected<schema::GenericOutput, std::string> { return schema::MakeOutput(1); }));
    service_->SetFeatureMap(m);
  }
  done = true;
  EXPECT_EQ(service_->SDK()->GetFeature("reboot")->Plugins.at("prax").size(), 200u);
}

}  // namespace
}  // namespace hub::device::manager
