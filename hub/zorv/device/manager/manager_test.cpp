// The DeviceManager interface of the devicemgr service as later services use
// it, over a real SQLite module database and an in-process bus.
#include "hub/zorv/device/manager/manager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/http/test_client.hpp"
#include "common/mqtt/broker.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/http_error.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "hub/runtime/database/dbclient/service_db.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/zorv/device/sdk/plugin/local/network/trust.hpp"

namespace hub::device::manager {
namespace {

using namespace std::chrono_literals;

// Gives the service a real database, broker and engine, chosen by the fixture. GetBootManager
// aborts, so a test that comes to need it fails loudly, and post-start hooks are dropped.
class TestRoot final : public bootstrap::ServiceRoot {
 public:
  std::stop_source stop;
  std::shared_ptr<common::mqtt::Broker> broker;
  std::shared_ptr<database::ServiceDB> db;
  std::shared_ptr<api::Engine> engine;
  env::Dir dir;
  confmap::ConfMap conf;

  std::stop_token Context() const override { return stop.get_token(); }
  bootstrap::BootManager& GetBootManager() const override { std::abort(); }
  confmap::ConfMap GetConfMap() const override { return conf; }
  // Each call makes a new client on the one shared broker, so a test can subscribe with its own
  // client and receive what the service publishes.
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

// Runs a whole service behind a served engine, with only the clock and the device made by the
// test. Tests call the service directly or through Send.
class ManagerTest : public ::testing::Test {
 protected:
  // The module's settings of each test.
  virtual std::string Settings() const { return "{}"; }
  // root_ is filled before the service is made, because the constructor already reads its
  // database, work folder and settings, and Start its broker and engine.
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
    root_->conf = confmap::ConfMap(Settings());
    // With no SDK option the service builds its own over the module database. The manual clock
    // makes its time limits pass only when a test advances it.
    service_ = std::make_shared<Service>(root_, std::nullopt, clock_);
    // A constructor that failed to open the SDK still returns, so the pointer has to be checked
    // here.
    ASSERT_TRUE(service_->SDK());
    ASSERT_TRUE(service_->Start());
    // Served only after Start, which registers the routes.
    server_ = api::testing::Serve(root_->engine);
  }
  void TearDown() override {
    // The gate opens first, so a feature still held in the device can return before the server and
    // service are stopped.
    if (device_) device_->Open();
    // server_ and service_ may be null here, since a failed ASSERT leaves SetUp early.
    if (server_) server_->Stop();
    if (service_) (void)service_->Stop();
    sr_->Stop();
    (void)manager_->CloseAllServiceDBs();
  }
  // One request to the served engine; its status and body.
  std::pair<int, std::string> Send(std::string_view method, std::string_view target,
                                   std::string_view body = {}) {
    common::http::testing::TestClient client(server_->Port());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    EXPECT_TRUE(client.Send(common::http::testing::RequestText(method, target, headers, body)));
    // The 20 seconds are real time, not the manual clock's. A missing answer is recorded with
    // EXPECT, because ASSERT cannot be used in a function that returns a value, and gives status 0
    // with an empty body.
    auto answer = client.Read(20s);
    EXPECT_TRUE(answer) << method << " " << target;
    return answer ? std::pair{answer->status, answer->body} : std::pair{0, std::string()};
  }
  // A device served by a "reboot" of the test's own under the label prax.
  std::string PraxDevice();

  // State shared between the test and the feature that plays the device. The feature holds it by
  // shared_ptr, so it stays alive as long as the registered feature does. While `open` is false,
  // calls stay blocked inside the device.
  struct Device {
    std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    bool open = true;
    int entered = 0;
    std::vector<schema::DeviceSecrets> secrets;
    // The flag changes under the mutex, so a call that has just checked it cannot miss the
    // wake-up. Notifying after the unlock lets the woken call take the mutex at once.
    void Open() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      cv.notify_all();
    }
    // Counts calls that have reached the device, whether or not they have returned. Gives false
    // after 10 real seconds, so a call that never arrives fails the test and does not hang it.
    bool WaitEntered(int n) {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, 10s, [&] { return entered >= n; });
    }
  };

  std::shared_ptr<auth::schedule::ManualClock> clock_ = std::make_shared<auth::schedule::ManualClock>();
  std::shared_ptr<Device> device_ = std::make_shared<Device>();
  std::unique_ptr<common::http::Server> server_;
  // Declared before the scheduler, the database manager and the service, and so destroyed after
  // them: the SQLite files lie in this folder.
  common::testing::TempDir dir_;
  std::shared_ptr<database::scheduler::Scheduler> sr_;
  std::shared_ptr<database::manager::SQLiteDb> manager_;
  std::shared_ptr<TestRoot> root_;
  std::shared_ptr<Service> service_;
};

// Registers the feature, then creates a device whose protocol matches its label, which is how a
// reboot request for that device finds this code. Returns the new id, or an empty string when
// creation failed.
std::string ManagerTest::PraxDevice() {
  feature::Map m;
  m.AddFeatureImpl(feature::MakeImpl<schema::RebootInput, schema::GenericOutput>(
      "reboot", "prax", "default",
      [device = device_](const schema::FeatureParams& p,
                         const schema::RebootInput&) -> std::expected<schema::GenericOutput, std::string> {
        // Secrets and count are recorded before the gate, so a test can see that a call has
        // arrived while it is still blocked. The wait releases the mutex, which lets WaitEntered
        // read the count and further calls enter.
        std::unique_lock lock(device->mutex);
        device->secrets.push_back(p.Secrets);
        ++device->entered;
        device->cv.notify_all();
        device->cv.wait(lock, [&] { return device->open; });
        return schema::MakeOutput(1);
      }));
  service_->SetFeatureMap(m);
  auto made = service_->CreateDevice(
      {{.serialNumber = "s", .mac = "m", .modelName = "TSW-2008", .protocol = {"prax"}}});
  EXPECT_TRUE(made);
  return made ? made->front().deviceId : "";
}

TEST_F(ManagerTest, RecordsThroughTheInterface) {
  DeviceManager& dm = *service_;
  auto made = dm.CreateDevice({{.serialNumber = "sn1", .mac = "aa", .protocol = {"prax"}}});
  ASSERT_TRUE(made) << made.error();
  std::string id = made->front().deviceId;
  // The id is looked up in upper case to show that it is brought to its canonical form first.
  auto read = dm.GetDeviceById(schema::ToUpper(id));
  ASSERT_TRUE(read);
  // The serial number was given as "sn1": records hold it in upper case.
  EXPECT_EQ(read->serialNumber, "SN1");
  EXPECT_FALSE(dm.GetDeviceById("nope"));
  EXPECT_EQ(dm.GetDevices({.Limit = 10}).size(), 1u);

  // The first id is well formed but belongs to no device, and adds no failure. "bad-1" is refused
  // without stopping the loop, so the real id after it is still deleted, and the error holds just
  // the two malformed ids in input order.
  auto deleted = dm.DeleteDevices({"11111111-2222-4333-8444-555555555555", "bad-1", id, "bad-2"});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "invalid UUID: bad-1\ninvalid UUID: bad-2");
  EXPECT_FALSE(dm.GetDeviceById(id));
}

TEST_F(ManagerTest, UpdateDeviceDataSavesAndAnnouncesUnderTheGivenId) {
  // A client of the test's own; it meets the service's client on the shared broker.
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
  // Differs from the record's own id and is in upper case, so the checks can tell which id is used
  // where: the topic carries this one in lower case, while the body and the saved row keep the
  // record's.
  const std::string other = "0B5E8A4C-2F4D-4C1E-9A3B-5D6E7F8A9B0C";
  ASSERT_TRUE(service_->UpdateDeviceData(other, record));
  std::unique_lock lock(mutex);
  // The predicate also covers a message that arrived before the wait began.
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
  // The constructor hands out the running service, not a new one. The cast is needed because
  // DeviceManager is the second base, so its address may differ from that of the Service.
  EXPECT_EQ(constructor->make().get(), static_cast<DeviceManager*>(service_.get()));

  // Registration while requests read the map.
  std::atomic<bool> done{false};
  // Declared after `done`, so at the end of the test the thread is joined before the flag it reads
  // is destroyed.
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
  // Each round registered one plugin under a new name, p0 to p199. All 200 being present shows
  // that SetFeatureMap adds to the earlier maps and does not replace them.
  EXPECT_EQ(service_->SDK()->GetFeature("reboot")->Plugins.at("prax").size(), 200u);
}

TEST(ReadSettings, TheModulesJobSettingsOrTheirDefaults) {
  struct Case {
    std::string conf;
    size_t count;
    int64_t timeout;
  };
  // The first case equals the defaults, 100 and 300. Of the bad values, 0 and -5 fall below the
  // minimum of 1, 5000 exceeds 1024 and "x" is no number; each falls back to its default.
  for (const auto& c : std::vector<Case>{{R"({"job":{"maxCount":100,"timeout":300}})", 100, 300},
                                         {R"({"job":{"maxCount":2,"timeout":30}})", 2, 30},
                                         {R"({})", 100, 300},
                                         {R"({"job":{"maxCount":0,"timeout":-5}})", 100, 300},
                                         {R"({"job":{"maxCount":5000,"timeout":"x"}})", 100, 300}}) {
    auto s = ReadSettings(confmap::ConfMap(c.conf), nullptr);
    EXPECT_EQ(s.MaxCount, c.count) << c.conf;
    EXPECT_EQ(s.Timeout.count(), c.timeout) << c.conf;
  }
}

// The direct device access trusts what the module's settings name, and
// nothing when they cannot be read.
class TrustSettingsTest : public ManagerTest {
 protected:
  std::string Settings() const override { return settings_; }
  // Settings() reads this during SetUp, so a new value takes effect only when SetUp runs again.
  static inline std::string settings_;
};

TEST_F(TrustSettingsTest, TheModulesSettingsReachTheDirectDeviceAccess) {
  const std::string hex(64, 'a');
  struct Case {
    std::string settings;
    bool trusted;
  };
  // The order of the cases matters: the first leaves a trusted key behind, so the second also
  // shows that a malformed fingerprint does not let the earlier key live on.
  for (const auto& c : std::vector<Case>{
           {R"({"trustedDeviceHostKeys":{"10.0.0.9":")" + hex + R"("}})", true},
           {R"({"trustedDeviceHostKeys":{"10.0.0.9":"not a fingerprint"}})", false},
           {R"({})", false},
       }) {
    // The framework has already run SetUp once, so the running service is taken down before each
    // new one. The framework's own TearDown then ends the last.
    TearDown();
    settings_ = c.settings;
    SetUp();
    auto key = network::CurrentTrust()->HostKey("10.0.0.9");
    EXPECT_EQ(key.has_value(), c.trusted) << c.settings;
    if (key) {
      EXPECT_EQ(*key, *network::ParseHostKeyFingerprint(hex));
    }
  }
}

// One worker and a limit of 30 seconds, so a single blocked call makes the next one queue.
class BoundedManagerTest : public ManagerTest {
 protected:
  std::string Settings() const override { return R"({"job":{"maxCount":1,"timeout":30}})"; }
};

// Two calls meet a closed device: the first occupies the only worker, the second waits for it.
// Both must be answered at the limit, and the worker must be usable again once the device opens.
TEST_F(BoundedManagerTest, ASynchronousFeatureCallEndsAtItsTimeLimitOnTheClock) {
  std::string id = PraxDevice();
  // Written without the mutex, which is fine only because no call has been sent yet.
  device_->open = false;
  std::string target = "/dm-api/v1/devices/" + id + "/system/operation/reboot";
  std::pair<int, std::string> first, second;
  // Send blocks until the answer arrives, so each request needs its own thread while the test
  // moves the clock.
  std::thread a([&] { first = Send("POST", target, R"({"timeout":1})"); });
  // Without this wait the second request could take the worker first.
  ASSERT_TRUE(device_->WaitEntered(1));
  // The one worker is taken: the next call waits for it.
  std::thread b([&] { second = Send("POST", target, R"({"timeout":1})"); });
  while (service_->Calls().Waiting() == 0) std::this_thread::yield();
  // The clock has stood still since both requests were sent, so one step of 30 seconds reaches the
  // limit of both.
  clock_->Advance(30s);
  // The device is still closed at this point, so the joins succeed only if the calls are answered
  // without the feature returning.
  a.join();
  b.join();
  // The message names 30 s although the bodies ask for a timeout of 1: the limit comes from the
  // module's setting, while the body's value is input for the feature.
  const std::string late =
      nlohmann::json{{"error", {{"code", 400}, {"message", "reboot: no result within 30 s"}}}}.dump();
  EXPECT_EQ(first, (std::pair<int, std::string>{400, late}));
  EXPECT_EQ(second, (std::pair<int, std::string>{400, late}));
  device_->Open();
  EXPECT_EQ(Send("POST", target, R"({"timeout":1})").second, R"({"data":{"code":1,"result":"success"}})");
  EXPECT_EQ(device_->entered, 2);  // the second call was dropped unrun
}

TEST_F(ManagerTest, CredentialsSetThroughTheRoutesReachFeaturesAndJobsAndAreNeverShown) {
  std::string id = PraxDevice();
  std::string upper = schema::ToUpper(id);
  // Stored under the upper-case id. The listing below shows it under the lower-case one, and the
  // device gets it for calls with either form.
  auto put = Send(
      "PUT", "/dm-api/v1/secrets/" + upper,
      R"({"globalUsername":"admin","globalPassword":"g-pw","https":{"username":"u","password":"h-pw"},)"
      R"("httpsToken":"tok","snmp":{"readCommunity":"rc","writeCommunity":"wc","port":161,)"
      R"("V3":{"authenticationType":"SHA","authenticationPassword":"ap","encryptionMethod":"AES","encryptionKey":"ek"}}})");
  EXPECT_EQ(put, (std::pair<int, std::string>{200, ""}));
  // An id that is no UUID is accepted and listed as given.
  EXPECT_EQ(Send("PUT", "/dm-api/v1/secrets/any-text", "{}").first, 200);
  // The refused body must leave the stored credentials alone, which the listing and the device's
  // record check afterwards.
  auto bad = Send("PUT", "/dm-api/v1/secrets/" + id, R"({"https":"not a block"})");
  EXPECT_EQ(bad.second, R"({"error":{"code":400,"message":"invalid request payload"}})");

  auto listed = Send("GET", "/dm-api/v1/secrets");
  EXPECT_EQ(listed.first, 200);
  // The ordered type keeps the keys as the server wrote them, so the dumps below compare the exact
  // text.
  auto data = nlohmann::ordered_json::parse(listed.second)["data"];
  EXPECT_EQ(data.size(), 2u);
  EXPECT_EQ(data[id].dump(),
            R"({"globalUsername":"admin","https":{"username":"u"},"snmp":{"username":"","port":161,)"
            R"("V3":{"authenticationType":"SHA","encryptionMethod":"AES"}}})");
  EXPECT_EQ(data["any-text"].dump(), R"({"globalUsername":""})");
  // The values are searched for with their quotes, so that short ones such as "ap" or "rc" cannot
  // match inside a longer word.
  for (const char* secret : {"g-pw", "h-pw", "tok", "rc", "wc", "ap", "ek"}) {
    EXPECT_EQ(listed.second.find(std::string("\"") + secret + "\""), std::string::npos) << secret;
  }

  // A synchronous call with the id in lower case, and a job.
  EXPECT_EQ(Send("POST", "/dm-api/v1/devices/" + id + "/system/operation/reboot", "{}").first, 200);
  // The 202 answer reports that the job was accepted, not that it has run, so the recorded secrets
  // are read only after WaitForRuns.
  auto async = Send("POST", "/dm-api/v1/devices/" + upper + "/system/operation/reboot?async=true", "{}");
  EXPECT_EQ(async, (std::pair<int, std::string>{202, R"({"data":{"code":1,"result":"success"}})"}));
  ASSERT_TRUE(service_->Jobs().WaitForRuns(1, 10s));
  // One entry from the synchronous call and one from the job, both with the credentials set above.
  ASSERT_EQ(device_->secrets.size(), 2u);
  for (const auto& seen : device_->secrets) {
    EXPECT_EQ(seen.globalPassword, "g-pw");
    EXPECT_EQ(seen.httpsToken, "tok");
  }
}

TEST_F(ManagerTest, AnAsynchronousCallWithAStartTimeWaitsForIt) {
  std::string id = PraxDevice();
  std::string base = "/dm-api/v1/devices/" + id + "/system/operation/reboot?async=true&startTime=";
  // Taken from the manual clock, so the job is due exactly one hour ahead of the service's time.
  auto later = schema::FormatTime(clock_->Now() + 1h);
  EXPECT_EQ(Send("POST", base + later, "{}").first, 202);
  auto list = nlohmann::json::parse(Send("GET", "/dm-api/v1/jobs").second);
  ASSERT_EQ(list["count"], 1) << list;
  // The job is stored and listed at once but does not run while the clock stands still.
  EXPECT_EQ(list["data"][0]["status"], "scheduling");
  EXPECT_EQ(list["data"][0]["schedule"]["startTime"], later);
  // Lands exactly on the start time, which is enough to make the job due. It then runs on a
  // worker, so the test waits in real time for it to end.
  clock_->Advance(1h);
  ASSERT_TRUE(service_->Jobs().WaitForRuns(1, 10s));
  auto job = nlohmann::json::parse(
      Send("GET", "/dm-api/v1/jobs/" + std::to_string(list["data"][0]["jobId"].get<int64_t>())).second);
  EXPECT_EQ(job["data"]["status"], "success");
  EXPECT_EQ(job["data"]["result"].dump(), R"({"code":1,"result":"success"})");

  // A word, a date alone, a space in place of the T, and a time without an offset: each breaks RFC
  // 3339 in a different way.
  for (const std::string bad : {"tomorrow", "2024-05-01", "2024-05-01 10:00:00Z", "2024-05-01T10:00:00"}) {
    std::string query;
    // A raw space would end the target in the HTTP request line. The expected message holds the
    // space itself, as the server decodes the query.
    for (char ch : bad) query += ch == ' ' ? std::string("%20") : std::string(1, ch);
    auto refused = nlohmann::json::parse(Send("POST", base + query, "{}").second);
    EXPECT_EQ(refused["error"]["message"], "invalid schedule format, must be RFC3339: parsing time \"" + bad +
                                               "\": not an RFC 3339 date and time")
        << bad;
  }
}

}  // namespace
}  // namespace hub::device::manager
