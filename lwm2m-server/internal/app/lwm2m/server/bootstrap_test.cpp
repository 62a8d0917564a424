/*
 * The tests drive the bootstrap flow between an in-memory device, a double of the cloud web
 * service and a database file in a temporary directory, then compare what each side saw. Some call
 * RunBootstrap directly, so the flow has ended when the call returns. Others go through the
 * request handler, where the flow runs on a Tasks object: those call Stop on it before they read
 * the device's final log, since Stop waits for the flow. The fixture's services hold raw pointers
 * to its table and tasks, so a test that replaces either one also repoints the services.
 */
#include "lwm2m-server/internal/app/lwm2m/server/bootstrap.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/testing/tempdir.hpp"
#include "lwm2m-server/internal/app/pic/pic.hpp"
#include "lwm2m-server/internal/common/config.hpp"
#include "lwm2m-server/tests/cloud_double.hpp"

namespace lwm2m::server {
namespace {

using lwm2m::testing::CloudDouble;

constexpr const char* kProject = "0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";
// The dashed form is what the database record keeps as ID; the pack written to /0/1 carries the
// same id as 32 hex digits without dashes.
constexpr const char* kDevice = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
// The base name of the first record stays in force for the later ones, so "n":"1" is /3/0/1 (model
// M1) and "n":"2" is /3/0/2 (serial number S1), the pair Record() searches by.
constexpr const char* kDevicePack =
    R"([{"bn":"/3/0/","n":"0","vs":"Maker"},{"n":"1","vs":"M1"},{"n":"2","vs":"S1"},{"n":"9","v":87}])";

// A device on the other end of the bootstrap connection: answers by
// "<method> <path>", records every request.
class FakeDevice : public app::Conn {
 public:
  // Both reads succeed by default, so an untouched device goes through the whole flow. A test
  // makes one step fail by replacing or adding the entry for that step.
  std::map<std::string, app::Response> answers = {{"GET /3/0", {app::code::kContent, kDevicePack}},
                                                  {"GET /3", {app::code::kContent, kDevicePack}}};
  // Filled by the thread that runs the flow; a test may read it without the lock only once that
  // flow has ended.
  std::vector<app::Request> requests;

  // Looks for an exact entry in the answers first, then falls back to 2.02 for a DELETE and 2.04
  // for the rest, so writes and the finish succeed unless a test says otherwise.
  std::expected<app::Response, std::string> Exchange(app::Request request, app::Deadline) override {
    std::lock_guard lock(mu_);
    // Indexed by the CoAP method code, GET = 1 to DELETE = 4; slot 0 is a filler, and a code of 5
    // or more becomes "?" instead of reading past the table.
    static const char* kMethods[] = {"", "GET", "POST", "PUT", "DELETE"};
    std::string key = std::string(request.code < 5 ? kMethods[request.code] : "?") + " " + request.path;
    // Recorded before the answer is chosen, so a refused request shows up in the log just like an
    // accepted one.
    requests.push_back(request);
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    if (request.code == app::code::kDELETE) return app::Response{app::code::kDeleted, ""};
    return app::Response{app::code::kChanged, ""};
  }
  std::expected<std::shared_ptr<app::Observation>, std::string> Observe(const app::Request&, app::Deadline,
                                                                        app::NotifyFunc) override {
    return std::unexpected("not here");
  }
  std::string RemoteAddress() const override { return "127.0.0.1:1"; }
  bool Closed() const override { return false; }
  void Close() override {}
  // The requests in order of arrival, copied under the lock. The method code indexes the table
  // directly here, so recorded codes have to be below 5.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    static const char* kMethods[] = {"", "GET", "POST", "PUT", "DELETE"};
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(std::string(kMethods[r.code]) + " " + r.path);
    return out;
  }
  // The first PUT to the path decides; a path that was not written gives an empty string, which
  // differs from every pack compared with it.
  std::string PayloadOf(const std::string& path) {
    std::lock_guard lock(mu_);
    for (const auto& r : requests) {
      if (r.path == path && r.code == app::code::kPUT) return r.payload;
    }
    return {};
  }

 private:
  // Needed because the handler tests run Exchange on a task while the test thread may be asking
  // for the log.
  std::mutex mu_;
};

// The order matters: the device is identified first, its old objects are deleted before the new
// ones are written, and the finish comes last. Flows with a tolerated refusal also match this
// list, since refused requests are logged.
const std::vector<std::string> kFullFlow = {"GET /3/0", "GET /3",   "DELETE /0", "DELETE /1", "DELETE /21",
                                            "PUT /0/0", "PUT /0/1", "PUT /1/0",  "POST /bs"};

class BootstrapFlowTest : public ::testing::Test {
 public:
  void SetUp() override {
    Configure("true");
    auto rw = db::OpenReadWrite((dir.path() / "lwm2m.db").string());
    ASSERT_TRUE(rw) << rw.error();
    rwdb = std::move(*rw);
    services.rwdb = rwdb.get();
    services.tasks = &tasks;
    services.key = "shared-bootstrap-key";
    // In order: bootstrap host and port, server host and port, lifetime. The lifetime of 45
    // differs from the default of 20, so a pack that ignored it would be noticed.
    services.addresses = {"bs.example", "5788", "lwm2m.example", "5688", 45};
  }
  // Can be called again within a test to switch enrolment on or off; only the value of enable
  // varies. The port is the one the cloud double listens on, so cloud calls end up there.
  void Configure(const char* enable) {
    ::setenv("SORQ_SERVER_HOST", "127.0.0.1", 1);
    ::setenv("SORQ_SERVER_PORT", cloud.Port().c_str(), 1);
    ::setenv("SORQ_ENABLE", enable, 1);
    ::setenv("X509_ZORV_SORQG2_PIC_CERT", "PIC", 1);
    // The reload has to follow the environment changes: "yes" set in a later call takes effect
    // through it.
    lwm2m::common::SetUp();
    pic::SetUp();
  }
  // Runs the flow on the calling thread, so the device log, the cloud calls and the record are
  // final on return. Identity and project id are the same text here because the project is already
  // in dashed form.
  void Run() {
    RunBootstrap(BootstrapClient(device, app::format::kSenMLJSON), kProject, kProject, "123456789012345",
                 services);
  }
  // The lookup has two layers: an error means the query failed, while an empty optional means no
  // such row. A failed query is reported as a test failure and then treated as no record.
  std::optional<db::Device> Record() {
    auto found = rwdb->FindByProjectSerialModel(kProject, "S1", "M1");
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }

  ::common::testing::TempDir dir;
  CloudDouble cloud;
  Tasks tasks;
  std::unique_ptr<db::ReadWrite> rwdb;
  BootstrapServices services;
  // Shared with the flow through the connection pointer; tests swap in a new one to start with an
  // empty log and default answers.
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
};

// The packs are compared as exact text, so record order counts as well. The value 123 stands in
// both /0/1/10 and /1/0/0 and must stay equal, because LwM2M ties a Security instance to its
// Server instance by that id. The bootstrap instance has true in resource 1 and no resource 10.
TEST(BootstrapPackTest, ProvisioningPacks) {
  BootstrapAddresses a{"bs.example", "5788", "lwm2m.example", "5688", 45};
  EXPECT_EQ(
      BootstrapSecurityPack(a, "proj", "key"),
      R"([{"bn":"/0/0/","n":"0","vs":"coaps://bs.example:5788"},{"n":"1","vb":true},{"n":"2","v":0},)"
      R"({"n":"3","vd":"cHJvag=="},{"n":"4","vd":""},{"n":"5","vd":"a2V5"},{"n":"6","v":3},{"n":"7","vd":""},)"
      R"({"n":"8","vd":""},{"n":"9","vs":""},{"n":"11","v":1},{"n":"12","v":0}])");
  EXPECT_EQ(
      ServerSecurityPack(a, "7d4448409dc011d1b2455ffdce74fad2", "psk"),
      R"([{"bn":"/0/1/","n":"0","vs":"coaps://lwm2m.example:5688"},{"n":"1","vb":false},{"n":"2","v":0},)"
      R"({"n":"3","vd":"N2Q0NDQ4NDA5ZGMwMTFkMWIyNDU1ZmZkY2U3NGZhZDI="},{"n":"4","vd":""},{"n":"5","vd":"cHNr"},)"
      R"({"n":"6","v":3},{"n":"7","vd":""},{"n":"8","vd":""},{"n":"9","vs":""},{"n":"10","vs":"123"},)"
      R"({"n":"11","v":1},{"n":"12","v":0}])");
  EXPECT_EQ(ServerPack(a), R"([{"bn":"/1/0/","n":"0","vs":"123"},{"n":"1","v":45},{"n":"2","v":1209600},)"
                           R"({"n":"3","v":2419200},{"n":"6","vb":true},{"n":"7","vs":"U"}])");
}

// One record without a usable value, or with a boolean, fails the whole pack even when the other
// records are good. A pack with no base name fails too, and an empty array or null gives that same
// error.
TEST(BootstrapPackTest, ReadMaps) {
  struct Case {
    const char* pack;
    const char* error;  // empty: success
  } cases[] = {
      {kDevicePack, ""},
      {R"([{"bn":"/3/0/","n":"1","vs":"M1"},{"n":"2","vb":true}])",
       R"(the payload value is not valid [{"bn":"/3/0/","n":"1","vs":"M1"},{"n":"2","vb":true}])"},
      {R"([{"bn":"/3/0/","n":"1"}])", R"(the payload value is not valid [{"bn":"/3/0/","n":"1"}])"},
      {R"([{"n":"1","vs":"M1"}])", "the lwm2m payload is not valid [basename]"},
      {"[]", "the lwm2m payload is not valid [basename]"},
      {"null", "the lwm2m payload is not valid [basename]"},
  };
  for (const auto& c : cases) {
    auto map = BootstrapReadMap(c.pack);
    if (*c.error == '\0') {
      ASSERT_TRUE(map) << c.pack;
    } else {
      ASSERT_FALSE(map) << c.pack;
      EXPECT_EQ(map.error(), c.error);
    }
  }
  // Text that is not JSON has to fail, but the wording of its error is left open.
  EXPECT_FALSE(BootstrapReadMap("{oops"));
  // Model and serial number sent as numbers are their digits.
  auto numbers = BootstrapReadMap(
      R"([{"bn":"/3/0/","n":"1","v":4711},{"n":"2","v":12345678901},{"n":"3","vd":"AQ=="}])");
  ASSERT_TRUE(numbers);
  // The second number does not fit in 32 bits and would lose digits in short floating-point
  // notation, so it shows that the digits come out in full. A "vd" value is returned as its
  // encoded text, and an absent key gives nullopt rather than an empty string.
  EXPECT_EQ(ValueAsText(*numbers, "/3/0/1"), "4711");
  EXPECT_EQ(ValueAsText(*numbers, "/3/0/2"), "12345678901");
  EXPECT_EQ(ValueAsText(*numbers, "/3/0/3"), "AQ==");
  EXPECT_EQ(ValueAsText(*numbers, "/3/0/4"), std::nullopt);
}

// The identity plays no part in choosing the key; only an empty configured key turns the lookup
// into a refusal.
TEST(BootstrapPackTest, KeyForEveryIdentityUnlessEmpty) {
  EXPECT_EQ(CheckBootstrapPSK("k", "any identity").value_or(""), "k");
  EXPECT_FALSE(CheckBootstrapPSK("", kProject));
}

// The class is the top three bits of the code: 160 / 32 = 5, so 160 is 5.00 and fails, while both
// 2.02 and 2.04 count as success.
TEST(BootstrapClientTest, DeleteAnswersOfClass4Or5AreFailures) {
  struct Case {
    std::uint8_t code;
    const char* error;  // empty: success
  } cases[] = {{app::code::kDeleted, ""},
               {app::code::kChanged, ""},
               {app::code::kNotFound, "delete path: /21, unexpected response code: NotFound"},
               {app::code::kBadRequest, "delete path: /21, unexpected response code: BadRequest"},
               {160, "delete path: /21, unexpected response code: InternalServerError"}};
  for (const auto& c : cases) {
    auto device = std::make_shared<FakeDevice>();
    device->answers["DELETE /21"] = {c.code, ""};
    BootstrapClient client(device, app::format::kSenMLJSON);
    auto deleted = client.DeleteByPath(app::Clock::now() + std::chrono::seconds(1), "/21");
    if (*c.error == '\0') {
      EXPECT_TRUE(deleted) << int(c.code);
    } else {
      ASSERT_FALSE(deleted) << int(c.code);
      EXPECT_EQ(deleted.error(), c.error);
    }
  }
  // A client without a connection has to return an error from its calls rather than dereference
  // the null pointer.
  BootstrapClient closed(nullptr, app::format::kSenMLJSON);
  EXPECT_FALSE(closed.DeleteByPath(app::Clock::now(), "/0"));
  EXPECT_FALSE(closed.Finish(app::Clock::now()));
}

// Two cloud calls are expected in this order: enrolment yields the certificate, and registration
// presents it to obtain the device's own key.
TEST_F(BootstrapFlowTest, NewDeviceIsEnrolledRegisteredAndProvisioned) {
  cloud.EnrollAnswer(kDevice, "ENROLL CERT", "ENROLL PK");
  cloud.RegisterAnswer("new-psk");
  Run();
  EXPECT_EQ(device->Lines(), kFullFlow);
  auto calls = cloud.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, std::string("/api/v1/projects/") + kProject + "/systemEnroll?protocol=lwm2m");
  EXPECT_EQ(calls[1].target, "/api/v1/register");
  // The space in the certificate arrives as a plus sign because the value is URL-escaped on its
  // way to the cloud.
  EXPECT_EQ(calls[1].certificate, "ENROLL+CERT");
  auto record = Record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ID, kDevice);
  EXPECT_EQ(record->PSK, "new-psk");
  EXPECT_EQ(record->EnrollPK, "ENROLL PK");
  // The key written to the device has to be the one saved in the record; otherwise the device
  // could not connect to the LwM2M server later.
  EXPECT_EQ(device->PayloadOf("/0/1"),
            ServerSecurityPack(services.addresses, "7d4448409dc011d1b2455ffdce74fad2", "new-psk"));
  // The device also gets the project identity and shared key back, which keeps it able to
  // bootstrap again after its /0 objects were deleted.
  EXPECT_EQ(device->PayloadOf("/0/0"),
            BootstrapSecurityPack(services.addresses, kProject, "shared-bootstrap-key"));
  for (const auto& r : device->requests) {
    if (r.code == app::code::kPUT) {
      EXPECT_EQ(r.contentFormat, app::format::kSenMLJSON);
    }
    if (r.code == app::code::kGET) {
      EXPECT_EQ(r.accept, app::format::kSenMLJSON);
    }
  }
}

TEST_F(BootstrapFlowTest, KnownDeviceIsRegisteredAgainWithANewKey) {
  // Serial number and model match what the device reports, so the flow finds this row and skips
  // enrolment: one cloud call instead of two, made with the stored certificate.
  ASSERT_TRUE(rwdb->Insert({kDevice, kProject, "S1", "M1", "OLD CERT", "PK", "old-psk"}));
  cloud.RegisterAnswer("replaced-psk");
  Run();
  auto calls = cloud.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].certificate, "OLD+CERT");
  EXPECT_EQ(Record()->PSK, "replaced-psk");
  EXPECT_EQ(device->Lines(), kFullFlow);
}

// Each case lists the requests up to the point where the flow stops, which separates fatal steps
// from tolerated ones. The expected key tells how far the record got: no record, a record with an
// empty key, or one with the new key.
TEST_F(BootstrapFlowTest, FlowsThatEndEarly) {
  struct Case {
    const char* name;
    std::function<void(BootstrapFlowTest&)> arrange;
    std::vector<std::string> requests;
    std::size_t cloudCalls;
    std::optional<std::string> psk;  // nullopt: no record
  } cases[] = {
      {"enrolment off",
       [](BootstrapFlowTest& t) { t.Configure("yes"); },
       {"GET /3/0", "GET /3"},
       0,
       std::nullopt},
      {"device id not a UUID",
       [](BootstrapFlowTest& t) { t.cloud.EnrollAnswer("dev-1", "C", "K"); },
       {"GET /3/0", "GET /3"},
       1,
       std::nullopt},
      {"enrolment refused",
       [](BootstrapFlowTest& t) {
         // Registration is not tried after a refused enrolment, and the device keeps its old
         // objects because the deletes come later.
         t.cloud.EnrollReply({500, "down", {}});
       },
       {"GET /3/0", "GET /3"},
       1,
       std::nullopt},
      {"registration answered 201",
       [](BootstrapFlowTest& t) {
         // Even a success code such as 201 is not accepted for registration. The record was
         // already saved after enrolment, so it exists with an empty key.
         t.cloud.RegisterReply({201, "{}", {}});
       },
       {"GET /3/0", "GET /3"},
       2,
       ""},
      {"boolean in the device pack",
       [](BootstrapFlowTest& t) {
         // The model is readable, but the boolean makes the whole map fail, so the cloud is not
         // called.
         t.device->answers["GET /3"] = {app::code::kContent,
                                        R"([{"bn":"/3/0/","n":"1","vs":"M1"},{"n":"2","vb":true}])"};
       },
       {"GET /3/0", "GET /3"},
       0,
       std::nullopt},
      {"no serial number",
       [](BootstrapFlowTest& t) {
         t.device->answers["GET /3"] = {app::code::kContent, R"([{"bn":"/3/0/","n":"1","vs":"M1"}])"};
       },
       {"GET /3/0", "GET /3"},
       0,
       std::nullopt},
      {"write of /0/1 refused",
       [](BootstrapFlowTest& t) {
         // Fatal, because without /0/1 the device has no way to reach the LwM2M server. The new
         // key is already in the record by then.
         t.device->answers["PUT /0/1"] = {app::code::kBadRequest, ""};
       },
       {"GET /3/0", "GET /3", "DELETE /0", "DELETE /1", "DELETE /21", "PUT /0/0", "PUT /0/1"},
       2,
       "fresh-device-psk"},
      {"write of /1/0 refused",
       [](BootstrapFlowTest& t) {
         // 132 is 4 * 32 + 4, that is 4.04. The flow ends without the finish request.
         t.device->answers["PUT /1/0"] = {132, ""};
       },
       {"GET /3/0", "GET /3", "DELETE /0", "DELETE /1", "DELETE /21", "PUT /0/0", "PUT /0/1", "PUT /1/0"},
       2,
       "fresh-device-psk"},
      {"write of /0/0 refused goes on",
       [](BootstrapFlowTest& t) {
         // Tolerated, unlike the writes of /0/1 and /1/0: the remaining writes and the finish
         // still go out.
         t.device->answers["PUT /0/0"] = {160, ""};
       },
       kFullFlow, 2, "fresh-device-psk"},
      {"deletes refused go on",
       [](BootstrapFlowTest& t) {
         t.device->answers["DELETE /0"] = {132, ""};
         t.device->answers["DELETE /21"] = {160, ""};
       },
       kFullFlow, 2, "fresh-device-psk"},
      {"read of /3/0 failed goes on",
       [](BootstrapFlowTest& t) {
         // Tolerated because model and serial number are taken from the separate read of /3.
         t.device->answers["GET /3/0"] = {132, ""};
       },
       kFullFlow, 2, "fresh-device-psk"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table, device and cloud answers for each case.
    auto rw = db::OpenReadWrite((dir.path() / ("case" + std::to_string(n++) + ".db")).string());
    ASSERT_TRUE(rw);
    rwdb = std::move(*rw);
    // The assignment above destroyed the previous handle, so the services have to be repointed
    // before the next run.
    services.rwdb = rwdb.get();
    device = std::make_shared<FakeDevice>();
    // Defaults are restored before the case's own change is applied; the other order would undo
    // it, and without this the "yes" of the first case would last.
    Configure("true");
    cloud.EnrollAnswer(kDevice, "CERT", "PK");
    cloud.RegisterAnswer("fresh-device-psk");
    c.arrange(*this);
    // The cloud double keeps its calls across cases, so only the increase counts: 4 calls after a
    // run that began with 2 gives 2.
    std::size_t before = cloud.Calls().size();
    Run();
    EXPECT_EQ(device->Lines(), c.requests);
    EXPECT_EQ(cloud.Calls().size() - before, c.cloudCalls);
    auto record = Record();
    EXPECT_EQ(record.has_value(), c.psk.has_value());
    if (record && c.psk) {
      EXPECT_EQ(record->PSK, *c.psk);
    }
  }
}

// Three kinds of outcome are told apart: an error answer, silence (code 0) and an accepted request
// whose flow runs. A pct of 112 is met with silence, while one that is not a number does not stop
// the flow.
TEST_F(BootstrapFlowTest, RequestsAnsweredBeforeTheFlow) {
  struct Case {
    const char* name;
    std::string identity;
    std::string path;
    std::vector<std::string> queries;
    std::uint8_t code;  // 0: no answer
    bool flow;
  } cases[] = {
      {"valid", kProject, "/bs", {"ep=urn:imei:123456789012345"}, app::code::kChanged, true},
      {"32-hex identity",
       "0c9a3c435b354d559fd84e6a8a3b8c2d",
       "/bs",
       {"ep=urn:imei:123456789012345", "pct=110"},
       app::code::kChanged,
       true},
      {"14 digits", kProject, "/bs", {"ep=urn:imei:12345678901234"}, app::code::kBadRequest, false},
      {"identity not a UUID",
       "project-1",
       "/bs",
       {"ep=urn:imei:123456789012345"},
       app::code::kBadRequest,
       false},
      {"pct 112", kProject, "/bs", {"ep=urn:imei:123456789012345", "pct=112"}, 0, false},
      {"pct not a number",
       kProject,
       "/bs",
       {"ep=urn:imei:123456789012345", "pct=x"},
       app::code::kChanged,
       true},
      {"no ep", kProject, "/bs", {"pct=110"}, 0, false},
      {"no project id", "", "/bs", {"ep=urn:imei:123456789012345"}, 0, false},
      {"other path", kProject, "/abc", {"ep=urn:imei:123456789012345"}, app::code::kNotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device = std::make_shared<FakeDevice>();
    // Each case's flow on tasks of its own, waited for below.
    Tasks caseTasks;
    services.tasks = &caseTasks;
    // Built after the tasks pointer is set, so the handler starts its flow on this case's tasks.
    auto handle = BootstrapListenerOptions("127.0.0.1", "0", services).handle;
    IncomingRequest request;
    request.code = app::code::kPOST;
    request.path = c.path;
    request.queries = c.queries;
    request.clientId = c.identity;
    request.conn = device;
    Answer answer = handle(request);
    EXPECT_EQ(answer.code, c.code);
    if (c.code == app::code::kNotFound) {
      EXPECT_EQ(answer.contentFormat, app::format::kText);
    }
    // Waiting here makes an empty log mean that no flow was started, not that one has yet to send
    // its first request.
    caseTasks.Stop();
    // caseTasks ends with this iteration, so the services must not keep pointing at it.
    services.tasks = &tasks;
    EXPECT_EQ(device->Lines().empty(), !c.flow);
  }
}

// A device that holds its answer to the first read until released.
class Gate : public FakeDevice {
 public:
  // /3/0 is the first read of the flow, so holding it keeps the flow alive before anything else
  // happens. The base class logs the request only after the release.
  std::expected<app::Response, std::string> Exchange(app::Request request, app::Deadline deadline) override {
    if (request.path == "/3/0") {
      std::unique_lock lock(mu);
      reached = true;
      cv.notify_all();
      // The predicate covers a release that came before the wait as well as spurious wake-ups.
      // Once open, later reads pass straight through.
      cv.wait(lock, [&] { return open; });
    }
    return FakeDevice::Exchange(std::move(request), deadline);
  }
  void WaitReached() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reached; });
  }
  // Both conditions share one condition variable, so everyone is woken and checks their own flag.
  // The lock is dropped first so that a woken thread can take it at once.
  void Release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, open = false;
};

// The context is left without a database handle: the listener's handler fills it in, while a
// direct call to Bootstrap needs the test to set it.
IncomingRequest BootstrapRequest(std::shared_ptr<app::Conn> conn) {
  IncomingRequest request;
  request.code = app::code::kPOST;
  request.path = "/bs";
  request.queries = {"ep=urn:imei:123456789012345"};
  request.clientId = kProject;
  request.conn = std::move(conn);
  return request;
}

TEST_F(BootstrapFlowTest, ARepeatedRequestDoesNotStartASecondFlow) {
  auto gate = std::make_shared<Gate>();
  auto handle = BootstrapListenerOptions("127.0.0.1", "0", services).handle;
  EXPECT_EQ(handle(BootstrapRequest(gate)).code, app::code::kChanged);
  // Makes sure the first flow is under way before the repeat arrives. The repeat still gets 2.04,
  // and the single full log and two cloud calls show that it started nothing.
  gate->WaitReached();
  EXPECT_EQ(handle(BootstrapRequest(gate)).code, app::code::kChanged);
  gate->Release();
  tasks.Stop();
  EXPECT_EQ(gate->Lines(), kFullFlow);
  EXPECT_EQ(cloud.Calls().size(), 2u);
}

TEST_F(BootstrapFlowTest, RegisteredClientGetsTheDeviceValuesAndKeepsItsStatus) {
  ASSERT_TRUE(rwdb->Insert({kDevice, kProject, "S1", "M1", "CERT", "PK", ""}));
  auto client = std::make_shared<app::Client>(nullptr, "urn:imei:123456789012345", kDevice);
  // This path is not in the device's pack, so whether it survives tells if the cached values were
  // replaced.
  client->UpdateInfoByKey("/9/9/9", 1.0);
  client->UpdateStatus(app::Status::kOnline);
  app::Clients().Swap(client);
  // A failed read of /3/0 leaves the cache as it was.
  device->answers["GET /3/0"] = {132, ""};
  Run();
  EXPECT_TRUE(client->InfoDetail().contains("/9/9/9"));
  // The new device has no failing entry for /3/0, so this run replaces the cache, where the
  // previous one left it alone.
  device = std::make_shared<FakeDevice>();
  Run();
  auto info = client->InfoDetail();
  EXPECT_FALSE(info.contains("/9/9/9"));
  EXPECT_EQ(std::get<std::string>(info.at("/3/0/1")), "M1");
  EXPECT_EQ(client->GetStatus(), app::Status::kOnline);
  // The client registry is shared by the whole process; leaving the entry behind would let later
  // tests find this client.
  app::Clients().RemoveClient(kDevice);
}

TEST_F(BootstrapFlowTest, FlowsPastTheBoundAreAnsweredServiceUnavailable) {
  services.maxFlows = 2;
  auto handle = BootstrapListenerOptions("127.0.0.1", "0", services).handle;
  auto first = std::make_shared<Gate>(), second = std::make_shared<Gate>();
  EXPECT_EQ(handle(BootstrapRequest(first)).code, app::code::kChanged);
  EXPECT_EQ(handle(BootstrapRequest(second)).code, app::code::kChanged);
  // Both flows are held at their first read, so the two places are certainly taken when the third
  // request comes.
  first->WaitReached();
  second->WaitReached();

  auto third = std::make_shared<FakeDevice>();
  EXPECT_EQ(handle(BootstrapRequest(third)).code, app::code::kServiceUnavailable);
  EXPECT_TRUE(third->Lines().empty());

  first->Release();
  second->Release();
  tasks.Stop();
  // After the held flows have ended, the device refused before is accepted and served in full,
  // which shows that ended flows no longer count towards the bound.
  Tasks more;
  services.tasks = &more;
  auto again = BootstrapListenerOptions("127.0.0.1", "0", services).handle;
  EXPECT_EQ(again(BootstrapRequest(third)).code, app::code::kChanged);
  more.Stop();
  EXPECT_EQ(third->Lines(), kFullFlow);
}

// The handler works with the handle its request's context holds, which the
// router's injectors put there; it holds none of its own.
TEST_F(BootstrapFlowTest, TheHandlerTakesTheHandleFromItsContext) {
  ::common::testing::TempDir other;
  auto rw = db::OpenReadWrite((other.path() / "context.db").string());
  ASSERT_TRUE(rw) << rw.error();
  auto ro = db::OpenReadOnly((other.path() / "context.db").string(), 1);
  ASSERT_TRUE(ro) << ro.error();
  services.rodb = ro->get();

  // Without a handle in its context: refused, no flow.
  auto bare = std::make_shared<FakeDevice>();
  // The services do have a handle here; it must not be used as a fallback when the context has
  // none.
  EXPECT_EQ(Bootstrap(BootstrapRequest(bare), services).code, app::code::kInternalServerError);
  tasks.Stop();
  EXPECT_TRUE(bare->Lines().empty());

  // With the other table's handle in its context, the record goes there.
  Tasks more;
  services.tasks = &more;
  IncomingRequest request = BootstrapRequest(device);
  // The context and the services now point at different tables, so the place where the record
  // lands shows which handle the flow used.
  request.ctx.rwdb = rw->get();
  EXPECT_EQ(Bootstrap(request, services).code, app::code::kChanged);
  more.Stop();
  EXPECT_EQ(device->Lines(), kFullFlow);
  auto there = (*rw)->FindByProjectSerialModel(kProject, "S1", "M1");
  ASSERT_TRUE(there);
  EXPECT_TRUE(there->has_value());
  EXPECT_FALSE(Record().has_value()) << "nothing written through the services' handle";

  // Through the router the injectors give it the router's handles.
  Tasks routed;
  services.tasks = &routed;
  // The services are switched to the other table before the handler is built, since the injectors
  // take the handles they put in the context from there.
  services.rwdb = rw->get();
  auto handle = BootstrapListenerOptions("127.0.0.1", "0", services).handle;
  device = std::make_shared<FakeDevice>();
  EXPECT_EQ(handle(BootstrapRequest(device)).code, app::code::kChanged);
  routed.Stop();
  EXPECT_EQ(device->Lines(), kFullFlow);
  // routed is destroyed when the test body ends, before the fixture, so the pointer goes back to
  // the fixture's own tasks.
  services.tasks = &tasks;
}

}  // namespace
}  // namespace lwm2m::server
