// The provisioning service over its shipped migrations on SQLite and on a
// real PostgreSQL server, its routes served by a real HTTP server, with the
// development certificate authorities in a temporary install root.
// The framework's headers before the helpers of hub::common (see service.hpp).
#include "hub/zorv/remote/service/dps/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "common/http/test_client.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/runtime/database/pgtest.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/tests/support/install_root.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/remote/service/dps/test_support.hpp"

namespace hub::remote::dps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The module database of a test: one engine's connection, migrated by
// CreateModuleDB as the hub's handle does.
class TestDB final : public database::ServiceDB {
 public:
  TestDB(database::OrmPtr orm, std::string engine)
      : c_(std::make_shared<database::dbclient::DbClientImpl>(orm)), engine_(std::move(engine)) {}
  std::expected<void, std::string> CreateModuleDB() override {
    if (migrated_) return {};
    migrated_ = true;
    auto conn = c_->DBOrm()->Acquire();
    if (!conn) return std::unexpected(conn.error());
    return conn->ExecScript(::common::testing::ReadFile(fs::path(KELD_SOURCE_DIR) /
                                                        "hub/default/remoteDeviceHub/dbmigration" / engine_ /
                                                        "1_provisioning.up.sql"));
  }
  std::expected<void, std::string> CreateServiceDB() override { return CreateModuleDB(); }
  std::expected<void, std::string> DisableDBRotate() override { return {}; }
  std::expected<void, std::string> EnableDBRotate(const database::DBRotateConfig&,
                                                  database::RotateHandler) override {
    return {};
  }
  std::string GetDBType() const override { return "module"; }
  database::OrmPtr DBOrm() const override { return c_->DBOrm(); }
  std::expected<void, std::string> HardDelete(std::string_view t) override { return c_->HardDelete(t); }
  std::expected<void, std::string> Transaction(const database::TransactionFunc& fn) override {
    return c_->Transaction(fn);
  }
  std::expected<void, std::string> CreateRef(const database::RecordRef& v, bool all) override {
    return c_->CreateRef(v, all);
  }
  std::expected<void, std::string> DeleteRef(const database::RecordRef& v) override {
    return c_->DeleteRef(v);
  }
  std::expected<void, std::string> FindFirstRef(const database::RecordRef& d,
                                                const database::Conditions& c) override {
    return c_->FindFirstRef(d, c);
  }
  std::expected<int64_t, std::string> FindInRef(const database::RecordRef& d, const database::RecordSchema& m,
                                                std::string_view col, std::span<const database::SqlArg> v,
                                                int64_t l, int64_t o) override {
    return c_->FindInRef(d, m, col, v, l, o);
  }
  std::expected<int64_t, std::string> FindRawRef(const database::RecordRef& d,
                                                 const database::RecordSchema& m, std::string_view f,
                                                 std::string_view dir, int64_t l, int64_t o,
                                                 std::string_view cond,
                                                 std::span<const database::SqlArg> a) override {
    return c_->FindRawRef(d, m, f, dir, l, o, cond, a);
  }
  std::expected<int64_t, std::string> FindbyFilterRef(const database::RecordRef& d,
                                                      const database::RecordSchema& m,
                                                      const database::Conditions& f, int64_t l,
                                                      int64_t o) override {
    return c_->FindbyFilterRef(d, m, f, l, o);
  }
  std::expected<void, std::string> SaveRef(const database::RecordRef& v) override { return c_->SaveRef(v); }
  std::expected<void, std::string> UpdatesRef(const database::RecordRef& v) override {
    return c_->UpdatesRef(v);
  }

 private:
  std::shared_ptr<database::dbclient::DbClientImpl> c_;
  std::string engine_;
  bool migrated_ = false;
};

// The device registry as the provisioning service uses it.
class Devices final : public device::manager::DeviceManager {
 public:
  std::expected<std::vector<device::schema::DeviceBase>, std::string> CreateDevice(
      const std::vector<device::schema::CreateDeviceInput>& inputs) override {
    std::lock_guard lock(mutex);
    std::vector<device::schema::DeviceBase> out;
    for (const auto& in : inputs) {
      auto [it, fresh] = devices.try_emplace(*in.deviceId);
      if (fresh) {
        it->second.deviceId = *in.deviceId;
        it->second.modelName = in.modelName;
        it->second.serialNumber = in.serialNumber;
        it->second.protocol.items = in.protocol;
      }
      out.push_back(it->second);
    }
    return out;
  }
  std::expected<void, std::string> DeleteDevices(const std::vector<std::string>&) override { return {}; }
  std::optional<device::schema::DeviceBase> GetDeviceById(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = devices.find(id);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }
  std::vector<device::schema::DeviceBase> GetDevices(const device::schema::GetDeviceListInput&) override {
    return {};
  }
  void SetFeatureMap(const device::feature::Map&) override {}
  std::expected<void, std::string> UpdateDeviceData(const std::string& id,
                                                    const device::schema::DeviceBase& d) override {
    std::lock_guard lock(mutex);
    devices[id] = d;
    return {};
  }
  void UpdateDeviceSecret(const std::string&, const device::schema::DeviceSecrets&) override {}

  std::vector<std::string> Protocols(const std::string& id) {
    auto d = GetDeviceById(id);
    return d ? d->protocol.items : std::vector<std::string>{};
  }

  std::mutex mutex;  // guards devices
  std::map<std::string, device::schema::DeviceBase> devices;
};

class TestRoot final : public bootstrap::ServiceRoot {
 public:
  std::stop_source stop;
  std::shared_ptr<database::ServiceDB> db;
  std::shared_ptr<api::Engine> engine;
  std::shared_ptr<logging::testing::CaptureLogger> log = std::make_shared<logging::testing::CaptureLogger>();
  env::Dir dir;
  confmap::ConfMap conf;

  std::stop_token Context() const override { return stop.get_token(); }
  bootstrap::BootManager& GetBootManager() const override { std::abort(); }
  confmap::ConfMap GetConfMap() const override { return conf; }
  ipc::ClientPtr GetIPCClient() const override { return nullptr; }
  eventlog::client::ClientPtr GetEventClient() const override { return nullptr; }
  logging::LoggerPtr GetLogger() const override { return log; }
  std::shared_ptr<database::ServiceDB> GetServiceDB() const override { return db; }
  const env::Dir& GetWorkDir() const override { return dir; }
  void RegisterPostStartFunc(std::string, bootstrap::Hook) override {}
  std::shared_ptr<api::Route> Route() const override { return engine; }
};

constexpr const char* kPresets = R"({"dps":{"service":{
  "sorq":{"protocols":{"lwm2m":{"authType":"psk","hostName":"0.0.0.0","port":5788},
                       "prax":{"authType":"psk","hostName":"0.0.0.0","port":8884},
                       "sparkplug":{"authType":"x509","hostName":"0.0.0.0","port":8884}}},
  "ovant":{"protocols":{"sparkplug":{"authType":"x509","hostName":"10.0.0.1","port":8884}}},
  "kestrix":{"protocols":{"prax":{"authType":"psk","hostName":"0.0.0.0","port":8884}}}}}})";

struct Answer {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "<none>";
  }
};

std::string Error(int code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class ServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres" && !database::pgtest::Server::ProgramsPresent()) {
      GTEST_SKIP() << "the PostgreSQL 15 server programs are not installed";
    }
    ::setenv("KELDPATH", dir_.path().c_str(), 1);
    env::Init();
    logging::Init();
    hub::testing::PrepareInstallRoot(dir_.path());
    auto target = database::pgtest::EmptyDatabase(GetParam(), dir_.path());
    ASSERT_TRUE(target) << target.error();
    auto orm = database::Orm::Open(GetParam(), *target);
    ASSERT_TRUE(orm) << orm.error();
    if (GetParam() == "sqlite") {
      ASSERT_TRUE((*orm)->Exec("PRAGMA foreign_keys=ON"));
    }
    orm_ = *orm;
    db_ = std::make_shared<TestDB>(orm_, GetParam());
    StartService();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  void StartService(Service::Clock clock = nullptr, std::shared_ptr<KeyGenLimit> keyGen = nullptr) {
    if (server_) server_->Stop();
    root_ = std::make_shared<TestRoot>();
    root_->db = db_;
    root_->engine = api::NewEngine(logging::New());
    root_->conf = confmap::ConfMap(kPresets);
    service_ = std::make_shared<Service>(root_, devices_, std::move(clock), std::move(keyGen));
    ASSERT_TRUE(service_->Start());
    server_ = api::testing::Serve(root_->engine);
  }
  std::string Key(const std::string& name) { return *service_->GetServiceAPIKey(name); }

  Answer Send(std::string_view method, std::string_view target, std::string_view body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    ::common::http::testing::TestClient client(server_->Port());
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    EXPECT_TRUE(client.Send(::common::http::testing::RequestText(method, target, headers, body)));
    auto a = client.Read(30s);
    EXPECT_TRUE(a) << method << " " << target;
    return a ? Answer{a->status, a->body, a->headers} : Answer{};
  }
  Answer Enroll(const std::string& key, const std::string& serial, const std::string& query = "") {
    return Send("POST", "/dps-api/v1/devices/enroll" + query,
                R"({"modelName":"TSW-2008","serialNumber":")" + serial + R"("})", {{"api-key", key}});
  }
  Answer RegisterWith(const std::string& certPEM) {
    return Send("POST", "/dps-api/v1/devices/register", {},
                {{"X-KVQ-mtls", testing::PercentEncode(certPEM)}});
  }
  model::EnrollmentServices Link(const std::string& enrollment, const std::string& service) {
    model::Service s;
    EXPECT_TRUE(db_->FindFirst(s, {{"name", service}}));
    model::EnrollmentServices link;
    EXPECT_TRUE(db_->FindFirst(link, {{"enrollment_id", enrollment}, {"service_id", s.ID}}));
    return link;
  }
  std::string CertsFile(const std::string& name) {
    return ::common::testing::ReadFile(dir_ / "default/certs" / name);
  }

  ::common::testing::TempDir dir_;
  database::OrmPtr orm_;
  std::shared_ptr<TestDB> db_;
  std::shared_ptr<Devices> devices_ = std::make_shared<Devices>();
  std::shared_ptr<TestRoot> root_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<::common::http::Server> server_;
};

TEST_P(ServiceTest, TheFirstStartMakesThreeClientServicesWhoseKeysStay) {
  std::set<std::string> keys;
  const std::regex alphabet("[a-zA-Z0-9!@#%-]{128}");
  for (const char* name : {"sorq", "ovant", "kestrix"}) {
    auto key = Key(name);
    EXPECT_TRUE(std::regex_match(key, alphabet)) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 3u);
  auto sorq = Key("sorq");
  auto count = orm_->Query<int64_t>("SELECT COUNT(*) FROM service");
  EXPECT_EQ(count->front(), 3);

  // A second start keeps the keys and the stored presets.
  root_->conf = confmap::ConfMap(R"({"dps":{"service":{"sorq":{"protocols":{}}}}})");
  StartService();
  EXPECT_EQ(Key("sorq"), sorq);
  model::Service stored;
  ASSERT_TRUE(db_->FindFirst(stored, {{"name", "sorq"}}));
  EXPECT_TRUE(nlohmann::json::parse(stored.Properties)["protocols"].contains("lwm2m"));
  EXPECT_TRUE(root_->log->Has("register service: sorq"));
}

TEST_P(ServiceTest, KeysAreDrawnFromTheWholeAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 40; ++i) {
    for (char c : Service::genAPIKey()) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), kAPIKeyAlphabet.size());
}

TEST_P(ServiceTest, AMissingOrBrokenAuthorityStopsTheConstruction) {
  // Line ends written as backslash-n read like real ones.
  std::string cert = CertsFile("pic/cert.pem");
  ::common::testing::WriteFile(dir_ / "default/certs/pic/cert.pem",
                               std::regex_replace(cert, std::regex("\n"), "\\n"));
  EXPECT_NO_THROW(Service(root_, devices_));

  fs::remove(dir_ / "default/certs/root/privkey.pem");
  EXPECT_THROW(Service(root_, devices_), logging::PanicError);
  hub::testing::PrepareInstallRoot(dir_.path());
  ::common::testing::WriteFile(dir_ / "default/certs/dm/cert.pem", "garbage");
  EXPECT_THROW(Service(root_, devices_), logging::PanicError);
}

TEST_P(ServiceTest, EnrolmentAnswersTheSameIdentityEveryTime) {
  auto key = Key("sorq");
  auto first = Enroll(key, "SN1");
  ASSERT_EQ(first.status, 201) << first.body;
  auto data = first.Json()["data"];
  const std::string id = data["id"];
  EXPECT_THAT(data["enrollPK"].get<std::string>(), HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  auto cert = ParseCertificate(data["enrollCert"].get<std::string>());
  ASSERT_TRUE(cert);
  EXPECT_EQ(EnrollmentIDOf(cert->get()), id);

  auto again = Enroll(key, "SN1");
  ASSERT_EQ(again.status, 201);
  EXPECT_EQ(again.Json()["data"], data);
  EXPECT_EQ(orm_->Query<int64_t>("SELECT COUNT(*) FROM enrollment")->front(), 1);
  EXPECT_EQ(orm_->Query<int64_t>("SELECT COUNT(*) FROM enrollment_services")->front(), 1);

  // Without query: x509 for sparkplug with the calling service's preset, switched on.
  auto link = Link(id, "sorq");
  EXPECT_TRUE(link.Enabled);
  EXPECT_EQ(
      link.Properties,
      (model::Properties{.HostName = "0.0.0.0", .Port = 8884, .AuthType = "x509", .Protocol = "sparkplug"}));
  // A second client service adds its link switched off (and gets no key).
  ASSERT_EQ(Enroll(Key("ovant"), "SN1").status, 409);
  auto ovant = Link(id, "ovant");
  EXPECT_FALSE(ovant.Enabled);
  EXPECT_EQ(ovant.Properties.HostName, "10.0.0.1");
  // A protocol the preset lacks: no host, port 0.
  auto other = Enroll(Key("kestrix"), "SN2", "?authType=psk&protocol=coap");
  auto lone = Link(other.Json()["data"]["id"], "kestrix");
  EXPECT_EQ(lone.Properties, (model::Properties{.AuthType = "psk", .Protocol = "coap"}));
}

TEST_P(ServiceTest, EnrolmentRefusesWhatItCannotUse) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"modelName":"M","serialNumber":"S"})", {}, 401, Error(401, "Missing api-key")},
           {R"({"modelName":"M"})", {}, 400, Error(400, R"(field "serialNumber" is required)")},
           {R"({"modelName":"M","serialNumber":"S"})",
            {{"api-key", "nope"}},
            400,
            Error(400, "record not found")},
       }) {
    auto a = Send("POST", "/dps-api/v1/devices/enroll", c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
}

// The enrolment key proves the device: only the client service that
// enrolled it gets it, again and again; another one is told the device is
// taken and gets only its own link, switched off.
TEST_P(ServiceTest, AnotherClientServiceNeverGetsTheEnrolmentKey) {
  auto first = Enroll(Key("sorq"), "K1");
  ASSERT_EQ(first.status, 201) << first.body;
  const auto data = first.Json()["data"];
  const std::string id = data["id"];
  const std::string taken = Error(409, std::string(kEnrolledByAnotherService));
  for (const char* other : {"ovant", "kestrix", "ovant"}) {
    auto a = Enroll(Key(other), "K1", "?authType=psk&protocol=prax");
    EXPECT_EQ(a.status, 409) << other;
    EXPECT_EQ(a.body, taken) << other;
    EXPECT_FALSE(Link(id, other).Enabled) << other;
  }
  auto again = Enroll(Key("sorq"), "K1");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.Json()["data"], data);
  EXPECT_EQ(orm_->Query<int64_t>("SELECT COUNT(*) FROM enrollment_services")->front(), 3);

  // Enrolments stored without the mark on their first link: the oldest
  // link's service is the one that enrolled.
  auto stamp = [&](const std::string& service, const std::string& at) {
    ASSERT_TRUE(orm_->Exec("UPDATE enrollment_services SET created_at = ? WHERE enrollment_id = ? AND "
                           "service_id = (SELECT id FROM service WHERE name = ?)",
                           at, id, service));
  };
  ASSERT_TRUE(orm_->Exec("UPDATE enrollment SET created_at = ? WHERE id = ?", "2024-01-01T00:00:00.000000Z", id));
  stamp("sorq", "2024-01-01T00:00:02.000000Z");
  stamp("kestrix", "2024-01-01T00:00:03.000000Z");
  stamp("ovant", "2024-01-01T00:00:01.000000Z");
  EXPECT_EQ(Enroll(Key("ovant"), "K1").status, 201);
  EXPECT_EQ(Enroll(Key("sorq"), "K1").status, 409);

  // Two services enrolling one new device at once: one enrols it.
  std::vector<Answer> answers(6);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < answers.size(); ++i) {
      threads.emplace_back([&, i] { answers[i] = Enroll(Key(i % 2 ? "sorq" : "ovant"), "K2"); });
    }
  }
  std::set<std::string> winners;
  std::set<std::string> keys;
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i].status == 201 || answers[i].status == 409) << answers[i].body;
    if (answers[i].status == 201) {
      winners.insert(i % 2 ? "sorq" : "ovant");
      keys.insert(answers[i].Json()["data"]["enrollPK"]);
    }
  }
  EXPECT_EQ(winners.size(), 1u);
  EXPECT_EQ(keys.size(), 1u);
}

// What goes into the certificate and the unique index is bounded and
// printable; a body that is no object is refused like any bad body.
TEST_P(ServiceTest, EnrolmentInputIsCheckedBeforeAnythingIsStored) {
  const std::string longest(kMaxDeviceNameBytes, 'm');
  struct Case {
    std::string body;
    int status;
    std::string message;  // of a refusal
  };
  const std::vector<Case> cases{
      {"null", 400, "request body must be an object"},
      {"[]", 400, "request body must be an object"},
      {R"("S")", 400, "request body must be an object"},
      {R"({"modelName":")" + longest + R"(m","serialNumber":"S"})", 400, "modelName is longer than 128 bytes"},
      {R"({"modelName":"M","serialNumber":")" + std::string(600 * 1024, '7') + R"("})", 400,
       "serialNumber is longer than 128 bytes"},
      {R"({"modelName":"M","serialNumber":"S\u0000"})", 400, "serialNumber holds a control character"},
      {R"({"modelName":"M\tX","serialNumber":"S"})", 400, "modelName holds a control character"},
      {R"({"modelName":"M","serialNumber":"S\u001b[2J"})", 400, "serialNumber holds a control character"},
      {R"({"modelName":"M","serialNumber":"S\u007f"})", 400, "serialNumber holds a control character"},
      {R"({"modelName":"M\u0085","serialNumber":"S"})", 400, "modelName holds a control character"},
      {R"({"modelName":")" + longest + R"(","serialNumber":"S"})", 201, ""},
      {R"({"modelName":"Gerät Ω","serialNumber":"Nº 7 — ✓"})", 201, ""},
  };
  int64_t stored = 0;
  for (const auto& c : cases) {
    auto a = Send("POST", "/dps-api/v1/devices/enroll", c.body, {{"api-key", Key("sorq")}});
    const std::string shown = c.body.substr(0, 80);
    EXPECT_EQ(a.status, c.status) << shown << a.body;
    if (c.status == 201) {
      ++stored;
      auto cert = ParseCertificate(a.Json()["data"]["enrollCert"].get<std::string>());
      EXPECT_TRUE(cert) << shown;
    } else {
      EXPECT_EQ(a.body, Error(400, c.message)) << shown;
    }
    EXPECT_EQ(orm_->Query<int64_t>("SELECT COUNT(*) FROM enrollment")->front(), stored) << shown;
  }
}

// Key generations at once are bounded: while every slot is busy an
// enrolment or an x509 registration is answered 429 at once, and routes
// that make no key go on answering.
TEST_P(ServiceTest, BusyKeyGenerationIsAnsweredTooManyRequests) {
  auto limit = std::make_shared<KeyGenLimit>(1, 0, 0ms);
  StartService(nullptr, limit);
  auto enrolled = Enroll(Key("sorq"), "B1").Json()["data"];
  {
    auto held = limit->Acquire();
    ASSERT_TRUE(held);
    const std::string busy = Error(429, std::string(kKeyGenerationBusy));
    auto a = Enroll(Key("sorq"), "B2");
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.body, busy);
    auto r = RegisterWith(enrolled["enrollCert"]);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, busy);
    // Answered without a key: the enrolment already made, the list.
    EXPECT_EQ(Enroll(Key("sorq"), "B1").status, 201);
    EXPECT_EQ(Send("GET", "/dps-api/v1/devices/enroll", {}, {{"api-key", Key("sorq")}}).status, 200);
  }
  EXPECT_EQ(Enroll(Key("sorq"), "B2").status, 201);
  EXPECT_EQ(RegisterWith(enrolled["enrollCert"]).status, 200);
}

TEST_P(ServiceTest, TheEnrolmentListPagesTheCallersEnrolments) {
  auto key = Key("sorq");
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Enroll(key, "S" + std::to_string(i)).Json()["data"]["id"]);
  Enroll(Key("ovant"), "other");

  auto page = Send("GET", "/dps-api/v1/devices/enroll?limit=2&offset=2", {}, {{"api-key", key}});
  ASSERT_EQ(page.status, 200) << page.body;
  auto j = page.Json();
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["limit"], 2);
  EXPECT_EQ(j["offset"], 2);
  ASSERT_EQ(j["data"].size(), 2u);
  const auto& item = j["data"][0];
  EXPECT_EQ(item["service"], nlohmann::json::array({"sorq"}));
  EXPECT_EQ(item["modelName"], "TSW-2008");
  EXPECT_TRUE(item["properties"].is_null());
  EXPECT_TRUE(std::regex_match(item["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << item;
  EXPECT_TRUE(item.contains("updateAt"));
  EXPECT_FALSE(page.body.find("PRIVATE KEY") != std::string::npos);

  auto all = Send("GET", "/dps-api/v1/devices/enroll", {}, {{"api-key", key}}).Json();
  EXPECT_EQ(all["count"], 5);
  EXPECT_EQ(all["limit"], 10);
  auto empty = Send("GET", "/dps-api/v1/devices/enroll?offset=9", {}, {{"api-key", key}}).Json();
  EXPECT_EQ(empty["count"], 0);
  EXPECT_EQ(empty["data"], nlohmann::json::array());

  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{"?limit=x", {}, 400, "Could not parse limit"},
                                         {"?limit=2x", {{"api-key", key}}, 400, "Could not parse limit"},
                                         {"?offset=", {{"api-key", key}}, 400, "Could not parse offset"},
                                         {"?limit=-1", {{"api-key", key}}, 400, "Could not parse limit"},
                                         {"?offset=-5", {{"api-key", key}}, 400, "Could not parse offset"},
                                         {"", {}, 401, "Missing api-key"},
                                         {"", {{"api-key", "nope"}}, 400, "Invalid api-key"}}) {
    auto a = Send("GET", "/dps-api/v1/devices/enroll" + c.query, {}, c.headers);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, Error(c.status, c.message)) << c.query;
  }
}

TEST_P(ServiceTest, AFailingListQueryIsAnsweredAsAnError) {
  auto key = Key("sorq");
  Enroll(key, "S");
  ASSERT_TRUE(orm_->Exec("ALTER TABLE enrollment_services RENAME TO moved"));
  auto a = Send("GET", "/dps-api/v1/devices/enroll", {}, {{"api-key", key}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Error(500, "failed to list enrollments"));
}

TEST_P(ServiceTest, OneEnrolmentIsReadWithoutKeyAndWithoutSecrets) {
  std::string id = Enroll(Key("sorq"), "S").Json()["data"]["id"];
  auto a = Send("GET", "/dps-api/v1/devices/enroll/" + id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["data"]["id"], id);
  EXPECT_EQ(a.Json()["data"]["serialNumber"], "S");
  EXPECT_EQ(a.body.find("CERTIFICATE"), std::string::npos);
  EXPECT_EQ(a.body.find("PRIVATE"), std::string::npos);
  for (std::string other : {"3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f", "not-a-uuid"}) {
    auto missing = Send("GET", "/dps-api/v1/devices/enroll/" + other);
    EXPECT_EQ(missing.status, 404) << other;
    EXPECT_EQ(missing.body, Error(404, "recode not found")) << other;
  }
}

TEST_P(ServiceTest, PatchSwitchesOnlyTheCallersOwnLink) {
  auto key = Key("sorq");
  std::string id = Enroll(key, "S").Json()["data"]["id"];
  Enroll(Key("ovant"), "S");
  auto patch = [&](const std::string& body, const std::string& k) {
    return Send("PATCH", "/dps-api/v1/devices/enroll/" + id, body, {{"api-key", k}});
  };
  const std::string ok = R"({"data":"patch update successfully"})";
  auto other = patch(R"({"service":"ovant","enabled":true})", key);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, ok);
  EXPECT_FALSE(Link(id, "ovant").Enabled);
  EXPECT_EQ(patch(R"({"service":"sorq","enabled":false})", key).body, ok);
  EXPECT_FALSE(Link(id, "sorq").Enabled);
  EXPECT_EQ(patch(R"({"service":"ovant","enabled":true})", Key("ovant")).body, ok);
  EXPECT_TRUE(Link(id, "ovant").Enabled);
  EXPECT_EQ(patch(R"({"service":"sorq","enabled":true})", "").body, Error(401, "Missing api-key"));
  EXPECT_EQ(patch(R"({"enabled":"yes"})", key).status, 400);
  // A key of no client service is refused, not answered as done.
  auto unknown = patch(R"({"service":"sorq","enabled":true})", "not-a-key");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, Error(401, "Invalid api-key"));
  EXPECT_FALSE(Link(id, "sorq").Enabled);

  // Another service's enrolment: its own name and key change nothing there.
  std::string foreign = Enroll(Key("kestrix"), "F").Json()["data"]["id"];
  const auto before = Link(foreign, "kestrix");
  auto own = Send("PATCH", "/dps-api/v1/devices/enroll/" + foreign, R"({"service":"sorq","enabled":false})",
                  {{"api-key", key}});
  EXPECT_EQ(own.body, ok);
  auto named = Send("PATCH", "/dps-api/v1/devices/enroll/" + foreign, R"({"service":"kestrix","enabled":false})",
                    {{"api-key", key}});
  EXPECT_EQ(named.body, ok);
  const auto after = Link(foreign, "kestrix");
  EXPECT_TRUE(after.Enabled);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(orm_->Query<int64_t>("SELECT COUNT(*) FROM enrollment_services WHERE enrollment_id = ?", foreign)
                ->front(),
            1);
}

// The broker closes a device's connections when its key is withdrawn: the
// listeners hear of every enrolment that lost its key, and of no other.
TEST_P(ServiceTest, ListenersHearOfEveryEnrolmentThatLostItsKey) {
  std::mutex mu;
  std::vector<std::string> heard;
  service_->AddPSKRevokedListener([&](const std::string& id) {
    std::lock_guard lock(mu);
    heard.push_back(id);
  });
  auto take = [&] {
    std::lock_guard lock(mu);
    return std::exchange(heard, {});
  };
  auto psk = Enroll(Key("kestrix"), "P", "?authType=psk&protocol=prax").Json()["data"];
  const std::string id = psk["id"];
  ASSERT_TRUE(RegisterWith(psk["enrollCert"]).status == 200);
  Enroll(Key("sorq"), "P");  // an x509 link beside it, switched off
  auto patch = [&](const std::string& service, bool on, const std::string& key) {
    return Send("PATCH", "/dps-api/v1/devices/enroll/" + id,
                nlohmann::json{{"service", service}, {"enabled", on}}.dump(), {{"api-key", key}});
  };
  struct Step {
    std::function<void()> act;
    std::vector<std::string> heard;
  };
  const std::string upper = [&] {
    std::string u = id;
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const Step steps[] = {
      {[&] { patch("sorq", true, Key("sorq")); }, {}},
      {[&] { patch("sorq", false, Key("sorq")); }, {}},            // the key stays
      {[&] { patch("kestrix", false, Key("sorq")); }, {}},         // not this key's link
      {[&] { patch("kestrix", false, Key("kestrix")); }, {id}},    // switched off
      {[&] { patch("kestrix", true, Key("kestrix")); }, {}},       // back on
      {[&] { ASSERT_TRUE(service_->UpdateEnrollments({{.Enable = false, .Service = "kestrix", .EnrollID = upper}})); },
       {id}},
      {[&] { ASSERT_TRUE(service_->UpdateEnrollments({{.Enable = true, .Service = "kestrix", .EnrollID = id}})); },
       {}},
      {[&] { ASSERT_TRUE(service_->DeleteEnrollments({{upper}})); }, {id}},
  };
  int n = 0;
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(take(), step.heard) << "step " << n++;
  }
}

TEST(KeyGenLimitTest, HoldsTheBoundAndTurnsAwayBeyondTheWaiters) {
  // Never more generations at once than slots.
  KeyGenLimit limit(2, 16, 2s);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto slot = limit.Acquire();
        ASSERT_TRUE(slot);
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
      });
    }
  }
  EXPECT_EQ(most.load(), 2);

  // All slots busy: one caller waits for a slot, the next is turned away at
  // once, and a waiter whose time runs out gets none.
  KeyGenLimit one(1, 1, 300ms);
  auto held = std::make_optional(one.Acquire());
  ASSERT_TRUE(*held);
  std::atomic<bool> waited{false};
  std::jthread waiter([&] { waited = one.Acquire().has_value(); });
  std::this_thread::sleep_for(50ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(one.Acquire()) << "the one waiter's place is taken";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms);
  held.reset();
  waiter.join();
  EXPECT_TRUE(waited.load());

  KeyGenLimit brief(1, 1, 100ms);
  auto busy = brief.Acquire();
  begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(brief.Acquire());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);
}

TEST_P(ServiceTest, RegistrationProvesTheEnrolmentWithItsCertificate) {
  auto enrolled = Enroll(Key("sorq"), "S").Json()["data"];
  const std::string id = enrolled["id"];
  auto a = RegisterWith(enrolled["enrollCert"]);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("isTLS"), "false");
  auto data = a.Json()["data"];
  EXPECT_EQ(data["id"], id);
  EXPECT_EQ(data["modelName"], "TSW-2008");
  EXPECT_EQ(data["serialNumber"], "S");
  auto sorq = data["service"]["sorq"];
  EXPECT_EQ(sorq["authType"], "x509");
  EXPECT_EQ(sorq["protocol"], "sparkplug");
  EXPECT_EQ(sorq["enabled"], true);
  EXPECT_FALSE(sorq.contains("ServiceID"));
  auto credential = sorq["credential"];
  // The chain handed out: root, then the connection CA, nothing between.
  EXPECT_EQ(credential["ca"],
            testing::LoadPair(CertsFile("root/cert.pem"), CertsFile("root/privkey.pem")).pem +
                testing::LoadPair(CertsFile("dm/cert.pem"), CertsFile("dm/privkey.pem")).pem);
  EXPECT_THAT(credential["privateKey"].get<std::string>(), HasSubstr("BEGIN RSA PRIVATE KEY"));
  auto cert = ParseCertificate(credential["certificate"].get<std::string>());
  ASSERT_TRUE(cert);
  EXPECT_EQ(EnrollmentIDOf(cert->get()), id);
  EXPECT_FALSE(credential.contains("psk"));
  EXPECT_EQ(devices_->Protocols(id), std::vector<std::string>{"sparkplug"});

  // A second registration answers the same certificate.
  EXPECT_EQ(RegisterWith(enrolled["enrollCert"]).Json()["data"], data);
}

TEST_P(ServiceTest, RegistrationRefusesWhatProvesNothing) {
  auto none = Send("POST", "/dps-api/v1/devices/register");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, Error(400, "no peer certificate found"));
  EXPECT_EQ(none.Header("isTLS"), "false");

  auto bad = Send("POST", "/dps-api/v1/devices/register", {}, {{"X-KVQ-mtls", "%zz"}});
  EXPECT_EQ(bad.body, Error(400, "Invalid client certificate provided. (decode error)"));
  // A certificate of the connection CA is no enrolment certificate.
  auto dm = testing::LoadPair(CertsFile("dm/cert.pem"), CertsFile("dm/privkey.pem"));
  auto foreign = RegisterWith(
      testing::Issue(dm, "3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f", std::chrono::system_clock::now(), 1h));
  EXPECT_EQ(foreign.body, Error(400, "Invalid client certificate provided. (verify error)"));
  EXPECT_FALSE(root_->log->AtLevel(logging::Level::Warning).empty());

  // A verified certificate whose name is no UUID: the bare-text failure.
  auto pic = testing::LoadPair(CertsFile("pic/cert.pem"), CertsFile("pic/privkey.pem"));
  auto named = RegisterWith(testing::Issue(pic, "device-7", std::chrono::system_clock::now(), 1h));
  EXPECT_EQ(named.status, 417);
  EXPECT_EQ(named.body, Error(500, "invalid UUID: device-7"));
  // A verified certificate of an enrolment that does not exist.
  auto unknown = RegisterWith(
      testing::Issue(pic, "3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f", std::chrono::system_clock::now(), 1h));
  EXPECT_EQ(unknown.body, Error(400, "no matching enrollment found"));
}

TEST_P(ServiceTest, APskLinkGetsOneStableKeyThatGetPSKAnswersWhileSwitchedOn) {
  auto enrolled = Enroll(Key("kestrix"), "P1", "?authType=psk&protocol=prax").Json()["data"];
  const std::string id = enrolled["id"];
  // Not registered yet: the link has no key.
  EXPECT_EQ(service_->GetPSK(id), std::unexpected(std::string("creadentials not found")));

  auto first = RegisterWith(enrolled["enrollCert"]).Json()["data"]["service"]["kestrix"];
  const std::string psk = first["credential"]["psk"];
  EXPECT_TRUE(std::regex_match(psk, std::regex("[0-9a-f]{64}"))) << psk;
  EXPECT_EQ(first["credential"].size(), 1u);
  auto second = RegisterWith(enrolled["enrollCert"]).Json()["data"]["service"]["kestrix"];
  EXPECT_EQ(second["credential"]["psk"], psk);

  auto key = service_->GetPSK(id);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", (*key)[0]);
  EXPECT_EQ(psk.substr(0, 2), hex);
  // The identity is compared as a UUID.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(service_->GetPSK(upper), key);

  // Switched off: the device no longer gets in, though the key stays.
  Send("PATCH", "/dps-api/v1/devices/enroll/" + id, R"({"service":"kestrix","enabled":false})",
       {{"api-key", Key("kestrix")}});
  EXPECT_EQ(service_->GetPSK(id), std::unexpected(std::string("the psk link is switched off")));
  EXPECT_EQ(Link(id, "kestrix").Properties.Credential->PSK, psk);

  // No psk link, no link, no UUID: no key and no error.
  std::string x509 = Enroll(Key("sorq"), "X1").Json()["data"]["id"];
  for (const std::string& other : {x509, std::string("3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f"),
                                   std::string("not-a-uuid"), std::string("' OR 1=1 --")}) {
    auto got = service_->GetPSK(other);
    ASSERT_TRUE(got) << other;
    EXPECT_TRUE(got->empty()) << other;
  }
}

TEST_P(ServiceTest, ALaterLinkAddsOnlyItsCredentialAndTheDeviceKeepsItsProtocols) {
  auto enrolled = Enroll(Key("sorq"), "U1").Json()["data"];
  const std::string id = enrolled["id"];
  Enroll(Key("kestrix"), "U1", "?authType=psk&protocol=prax");  // switched off
  auto first = RegisterWith(enrolled["enrollCert"]).Json()["data"];
  EXPECT_FALSE(first["service"].contains("kestrix"));
  EXPECT_EQ(devices_->Protocols(id), std::vector<std::string>{"sparkplug"});

  ASSERT_TRUE(service_->UpdateEnrollment(
      {.APIKey = Key("kestrix"), .Enable = true, .Service = "kestrix", .EnrollID = id}));
  auto second = RegisterWith(enrolled["enrollCert"]).Json()["data"];
  EXPECT_EQ(second["service"]["sorq"], first["service"]["sorq"]);
  EXPECT_EQ(second["service"]["kestrix"]["credential"]["psk"].get<std::string>().size(), 64u);
  EXPECT_EQ(devices_->Protocols(id), (std::vector<std::string>{"sparkplug", "prax"}));
}

TEST_P(ServiceTest, AllLinksSwitchedOffGiveAnEmptyAnswerAndADeviceWithoutProtocols) {
  auto enrolled = Enroll(Key("sorq"), "Z1").Json()["data"];
  const std::string id = enrolled["id"];
  ASSERT_TRUE(service_->UpdateEnrollments({{.Enable = false, .Service = "sorq", .EnrollID = id}}));
  auto a = RegisterWith(enrolled["enrollCert"]).Json()["data"];
  EXPECT_EQ(a["service"], nlohmann::json::object());
  ASSERT_TRUE(devices_->GetDeviceById(id));
  EXPECT_TRUE(devices_->Protocols(id).empty());
  EXPECT_FALSE(Link(id, "sorq").Properties.Credential);
  EXPECT_TRUE(service_->UpdateEnrollments({}));
}

TEST_P(ServiceTest, ConcurrentRegistrationsGiveEachLinkOneCredential) {
  // Every registration gets to make its key: this is about the writes.
  StartService(nullptr, std::make_shared<KeyGenLimit>(2, 16, 60s));
  auto enrolled = Enroll(Key("sorq"), "C1", "?authType=psk&protocol=prax").Json()["data"];
  const std::string id = enrolled["id"];
  Enroll(Key("ovant"), "C1");
  ASSERT_TRUE(service_->UpdateEnrollments({{.Enable = true, .Service = "ovant", .EnrollID = id}}));
  std::vector<std::expected<RegisterResponse, std::string>> answers(6);
  {
    std::vector<std::jthread> threads;
    for (auto& a : answers) threads.emplace_back([&] { a = service_->Register(id); });
  }
  auto stored = Link(id, "sorq").Properties.Credential;
  auto storedCert = Link(id, "ovant").Properties.Credential;
  ASSERT_TRUE(stored && storedCert);
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->Services.at("sorq").Properties.Credential->PSK, stored->PSK);
    EXPECT_EQ(a->Services.at("ovant").Properties.Credential->Certificate, storedCert->Certificate);
  }
}

TEST_P(ServiceTest, AConnectionCertificateNearItsEndIsRenewedAtRegistration) {
  auto enrolled = Enroll(Key("sorq"), "R1").Json()["data"];
  const std::string id = enrolled["id"];
  auto first = service_->Register(id);
  ASSERT_TRUE(first);
  const auto cert = first->Services.at("sorq").Properties.Credential->Certificate;
  // With more than a day left it stays.
  StartService([] { return std::chrono::system_clock::now() + 363 * 24h; });
  EXPECT_EQ(service_->Register(id)->Services.at("sorq").Properties.Credential->Certificate, cert);
  // Within the last day it is replaced, key and all.
  StartService([] { return std::chrono::system_clock::now() + 364 * 24h + 12h; });
  auto renewed = service_->Register(id);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->Services.at("sorq").Properties.Credential->Certificate, cert);
  EXPECT_NE(renewed->Services.at("sorq").Properties.Credential->PrivateKey,
            first->Services.at("sorq").Properties.Credential->PrivateKey);
  EXPECT_FALSE(root_->log->With("the x509 connection cert will expired").empty());
}

TEST_P(ServiceTest, RenewalAndDeletionChangeOnlyTheEnrolment) {
  auto enrolled = Enroll(Key("sorq"), "D1").Json()["data"];
  const std::string id = enrolled["id"];
  auto registered = service_->Register(id);
  auto renewed = service_->RenewCertificate({.EnrollID = id});
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->ID, id);
  EXPECT_NE(renewed->EnrollCert, enrolled["enrollCert"]);
  EXPECT_EQ(Enroll(Key("sorq"), "D1").Json()["data"]["enrollCert"], renewed->EnrollCert);
  EXPECT_EQ(Link(id, "sorq").Properties, registered->Services.at("sorq").Properties);
  EXPECT_EQ(service_->RenewCertificate({.EnrollID = "3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f"}),
            std::unexpected(std::string("record not found")));

  ASSERT_TRUE(service_->DeleteEnrollments({{id, "3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f", "junk"}}));
  EXPECT_EQ(orm_->Query<int64_t>("SELECT COUNT(*) FROM enrollment")->front(), 0);
  EXPECT_EQ(orm_->Query<int64_t>("SELECT COUNT(*) FROM enrollment_services")->front(), 0);
  EXPECT_EQ(service_->Register(id), std::unexpected(std::string("no matching enrollment found")));
}

TEST_P(ServiceTest, NoSecretReachesTheLog) {
  auto enrolled = Enroll(Key("kestrix"), "L1", "?authType=psk&protocol=prax").Json()["data"];
  Enroll(Key("sorq"), "L1");
  ASSERT_TRUE(service_->UpdateEnrollments({{.Enable = true, .Service = "sorq", .EnrollID = enrolled["id"]}}));
  auto a = RegisterWith(enrolled["enrollCert"]).Json()["data"];
  const std::string psk = a["service"]["kestrix"]["credential"]["psk"];
  for (const auto& m : root_->log->Messages()) {
    for (const char* name : {"sorq", "ovant", "kestrix"})
      EXPECT_EQ(m.find(Key(name)), std::string::npos) << m;
    EXPECT_EQ(m.find(psk), std::string::npos) << m;
    EXPECT_EQ(m.find("PRIVATE KEY"), std::string::npos) << m;
  }
  EXPECT_TRUE(root_->log->Has("the new device id:" + enrolled["id"].get<std::string>() +
                              " [TSW-2008/L1] registered"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ServiceTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace hub::remote::dps
