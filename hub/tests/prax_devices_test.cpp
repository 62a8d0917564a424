// Prax devices against the real daemon in the test's own network namespace:
// enrolment and registration through /api/v1 with curl, a device speaking
// TLS-PSK to the device broker with the mosquitto clients, and an observer
// on the IPC bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::RunProgram;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// These must match what the daemon accepts on the bus listener at port 59001. SetUp writes the
// password into the daemon's settings before it starts, and the bus clients below log in with the
// same pair.
constexpr const char* kBusUser = "prax-ipc";
constexpr const char* kBusPassword = "Devices-bus-secret";

struct Answer {
  int status = 0;
  std::string body;
  // Parses with exceptions switched off, so a body that is not JSON gives a discarded value here.
  // Looking up a key in that value still throws a type error, which ends the running test with a
  // failure.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The id doubles as the TLS-PSK identity. The key stays empty if the registration answer carries
// none, as happens while the link is switched off.
struct Enrolled {
  std::string id, psk;
};

// Each test gets its own root directory and its own daemon. The ports are fixed, so two of these
// tests cannot run at the same time in one network namespace.
class PraxDevicesTest : public ::testing::Test {
 protected:
  // Files first, daemon second: the install root and the bus password have to be in place before
  // the process starts. A fatal failure in here skips the test body, but TearDown still runs.
  void SetUp() override {
    fs::copy(common::testing::SourcePath("hub/default"), root_ / "default", fs::copy_options::recursive);
    hub::testing::PrepareInstallRoot(root_.path());
    fs::create_directories(root_ / "conf/runtime/ipcServer");
    common::testing::WriteFile(root_ / "conf/runtime/ipcServer/settings.json",
                               std::string(R"({"password":")") + kBusPassword + R"("})");
    daemon_ = std::make_unique<Process>(common::testing::ProcessOptions{
        .program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root_.path().string()}}});
    // The ready line is the signal that requests may begin. The daemon's output goes into the
    // failure text because a start that fails leaves no other trace in the test.
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ", 90s)) << daemon_->Output();
    // token_ is still empty at this point, so Api sends the login without an Authorization header.
    // Later calls carry the administrator's token.
    auto login = Api("POST", "/auth", R"({"name":"admin","password":"pyxel@748"})");
    token_ = login.Json().value("/data/token"_json_pointer, "");
    ASSERT_FALSE(token_.empty()) << login.body;
  }
  // A clean stop is part of what each test checks: the daemon must exit with 0 within 30 seconds
  // of SIGTERM, so a crash during the test also shows up here. The null check covers a SetUp that
  // threw before the process was created.
  void TearDown() override {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
  }

  // Runs curl once. -k accepts the front server's certificate unverified, and -g keeps curl from
  // expanding brackets and braces in the URL. curl's own limit of 30 seconds is shorter than the
  // 40 given to the wrapper, so curl normally gives up first.
  Answer Call(const std::string& url, const std::string& method, std::vector<std::string> extra) {
    // HEAD needs --head: with -X HEAD curl would send the right verb but then wait for the body
    // that Content-Length announces and that never comes.
    if (method == "HEAD") {
      extra.insert(extra.begin(), {"-k", "-g", "--max-time", "30", "--head"});
    } else {
      extra.insert(extra.begin(), {"-k", "-g", "--max-time", "30", "-X", method});
    }
    extra.push_back(url);
    auto a = common::testing::Curl(std::move(extra), 40s);
    return {a.status, a.body};
  }
  // Talks to the API server directly on port 59000, not through the front server. It sends the
  // administrator's token unless token_ is empty, so clearing token_ turns later calls into
  // anonymous ones. A body is always labelled JSON; uploads and other content types have to use
  // Call.
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> extra;
    if (!token_.empty()) extra = {"-H", "Authorization: Bearer " + token_};
    if (!body.empty())
      extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    return Call("http://127.0.0.1:59000" + path, method, std::move(extra));
  }

  // Enrols a Halven device, switches its link on and registers it.
  Enrolled EnrolAndRegister(const std::string& serial) { return Register(Enrol(serial)); }
  // Creates the enrolment and leaves its link switched off. The serial is pasted into the JSON as
  // it is, so it must not contain quotes or backslashes. Failures are EXPECTs because ASSERT
  // cannot be used in a function that returns a value.
  std::string Enrol(const std::string& serial) {
    auto enrolled =
        Api("POST", "/api/v1/enrollments", R"({"modelName":"Halven-X1","serialNumber":")" + serial + "\"}");
    EXPECT_EQ(enrolled.status, 201) << enrolled.body;
    return enrolled.Json()["data"]["id"];
  }
  // Switching on has to come before registering: a registration made while the link is off
  // succeeds with an empty "service" object, and psk would then come back empty.
  Enrolled Register(const std::string& id) {
    auto enabled = Api("PUT", "/api/v1/enrollments",
                       R"({"enrollmentList":[{"enrollmentId":")" + id + R"(","enabled":true}]})");
    EXPECT_EQ(enabled.status, 200) << enabled.body;
    auto registered = Api("POST", "/api/v1/register", R"({"id":")" + id + "\"}");
    EXPECT_EQ(registered.status, 201) << registered.body;
    return {id, registered.Json().value("/data/service/sorq/credential/psk"_json_pointer, "")};
  }

  std::vector<std::string> Psk(const Enrolled& d) {
    return {"-h", "127.0.0.1", "-p", "8884", "--psk-identity", d.id, "--psk", d.psk};
  }
  // With QoS 1 the client waits for the broker's acknowledgement before it exits. That says
  // nothing about whether the hub has handled the message yet, so tests that read the registry
  // afterwards have to poll.
  void DevicePublish(const Enrolled& d, const std::string& topic, const std::string& payload) {
    auto args = Psk(d);
    args.insert(args.end(), {"-q", "1", "-t", topic, "-m", payload});
    auto r = RunProgram({.program = "/usr/bin/mosquitto_pub", .args = args});
    EXPECT_EQ(r.status, 0) << r.output;
  }
  // A device waiting for `count` requests on the server topic of `id`,
  // printing "qos topic payload" lines.
  std::unique_ptr<Process> DeviceListen(const Enrolled& d, const std::string& id, int count) {
    // Subscribes with QoS 2, the highest, so that the level printed by %q is the one the hub
    // published with; a subscription at 1 would cap it. The client exits with 0 after `count`
    // messages, or with an error once 20 seconds have passed since its start.
    auto args = Psk(d);
    args.insert(args.end(), {"-q", "2", "-t", "$vyl/devices/" + id + "/server", "-F", "%q %t %p", "-C",
                             std::to_string(count), "-W", "20"});
    auto p = std::make_unique<Process>(
        common::testing::ProcessOptions{.program = "/usr/bin/mosquitto_sub", .args = args});
    std::this_thread::sleep_for(700ms);  // subscribed by then
    return p;
  }
  // `count` is the total over the filters together, not per filter. -v prints "topic payload"
  // lines in order of arrival. As with DeviceListen, start it before the action that causes the
  // messages, or they are missed.
  std::unique_ptr<Process> BusListen(const std::vector<std::string>& filters, int count) {
    std::vector<std::string> args = {
        "-h", "127.0.0.1",           "-p", "59001", "-u", kBusUser, "-P", kBusPassword, "-v",
        "-C", std::to_string(count), "-W", "20"};
    for (const auto& f : filters) args.insert(args.end(), {"-t", f});
    auto p = std::make_unique<Process>(
        common::testing::ProcessOptions{.program = "/usr/bin/mosquitto_sub", .args = args});
    std::this_thread::sleep_for(700ms);
    return p;
  }
  // Waits longer than the listeners' own 20 seconds, so one that got too few messages ends by
  // itself with a non-zero status and its partial output appears in the failure.
  static std::string Ended(Process& p) {
    auto status = p.Wait(25s);
    EXPECT_EQ(status, 0) << p.Output();
    return p.Output();
  }
  // Reads the registry's record and expects it to exist. For an id that may be gone, call Api and
  // look at the status instead.
  nlohmann::json Device(const std::string& id) {
    auto a = Api("GET", "/dm-api/v1/devices/" + id);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json()["data"];
  }

  // Members are destroyed in reverse order, so the Process object goes before the directory its
  // daemon works in. Keep root_ declared first.
  TempDir root_;
  std::unique_ptr<Process> daemon_;
  std::string token_;
};

// The request asks for x509 and lwm2m, yet the link handed out at registration is described as
// "psk" and "prax": these fields do not choose how the device connects.
TEST_F(PraxDevicesTest, EnrolmentSwitchingAndRegistrationThroughTheProductApi) {
  auto enrolled =
      Api("POST", "/api/v1/enrollments",
          R"({"modelName":"Halven-X1","serialNumber":"SN1","authtype":"x509","protocol":"lwm2m"})");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  std::string id = enrolled.Json()["data"]["id"];
  EXPECT_THAT(enrolled.Json()["data"].value("enrollCert", ""), HasSubstr("BEGIN CERTIFICATE"));

  // Registering is allowed before the link is switched on and can be repeated. The second call
  // below, after the switch, gives the connection data for the same id.
  auto first = Api("POST", "/api/v1/register", R"({"id":")" + id + "\"}");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Json()["data"]["service"], nlohmann::json::object()) << "the new link is switched off";

  auto switched = Api("PUT", "/api/v1/enrollments",
                      R"({"enrollmentList":[{"enrollmentId":")" + id + R"(","enabled":true}]})");
  EXPECT_EQ(switched.status, 200);
  EXPECT_EQ(switched.body, R"({"data":"update enrollments successfully"})");

  auto second = Api("POST", "/api/v1/register", R"({"id":")" + id + "\"}");
  ASSERT_EQ(second.status, 201) << second.body;
  auto sorq = second.Json()["data"]["service"]["sorq"];
  EXPECT_EQ(sorq["hostName"], "0.0.0.0");
  EXPECT_EQ(sorq["port"], 8884);
  EXPECT_EQ(sorq["authType"], "psk");
  EXPECT_EQ(sorq["protocol"], "prax");
  EXPECT_EQ(sorq["enabled"], true);
  // 64 lower-case hex digits, that is a key of 32 bytes, in the form the mosquitto clients take
  // after --psk.
  EXPECT_THAT(sorq["credential"].value("psk", ""), MatchesRegex("[0-9a-f]{64}"));

  auto health = Api("GET", "/api/v1/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(Api("HEAD", "/api/v1/healthz").status, 200);

  // Malformed requests: an id that is no UUID, the all-zero UUID, a missing id, an id of the wrong
  // type and an array where an object is expected. Here the HTTP status and the code in the body
  // are both 400.
  struct Bad {
    std::string path, body;
  } bad[] = {{"/api/v1/register", R"({"id":"not-a-uuid"})"},
             {"/api/v1/register", R"({"id":"00000000-0000-0000-0000-000000000000"})"},
             {"/api/v1/register", R"({})"},
             {"/api/v1/renewCertificate", R"({"id":7})"},
             {"/api/v1/enrollments", R"([1])"}};
  for (const auto& b : bad) {
    auto a = Api("POST", b.path, b.body);
    EXPECT_EQ(a.status, 400) << b.path << " " << b.body;
    EXPECT_EQ(a.Json()["error"]["code"], 400) << a.body;
  }
  // A well-formed id that was never enrolled is answered differently from a malformed one: the
  // HTTP status is still 400, but the body says 404 and "enrollment_deleted". Clients have to read
  // the body to tell the two apart.
  auto unknown = Api("POST", "/api/v1/register", R"({"id":"11111111-2222-4333-8444-555555555555"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":{"message":"enrollment_deleted","code":404}})");
  // Behind the hub's login like every other route.
  token_.clear();
  EXPECT_EQ(Api("GET", "/api/v1/healthz").status, 401);
}

TEST_F(PraxDevicesTest, DeviceReportsReachTheRegistryAndTheBus) {
  auto device = EnrolAndRegister("SN2");
  ASSERT_THAT(device.psk, MatchesRegex("[0-9a-f]{64}"));
  // The device publishes under the upper-case form of its id, while the bus topics and the
  // registry lookup below use the form the enrolment returned. The hub has to map one to the
  // other.
  std::string upper = device.id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto bus = BusListen({"dm/device/" + device.id + "/info", "dm/device/" + device.id + "/status"}, 2);
  DevicePublish(device, "$vyl/devices/" + upper + "/status", "1");
  auto seen = Ended(*bus);
  // MatchesRegex covers the whole output, so this also fixes the order: the updated record on
  // /info comes first, then the bare status on /status.
  EXPECT_THAT(seen, MatchesRegex("dm/device/" + device.id + "/info \\{.*\"online\":true.*\\}\ndm/device/" +
                                 device.id + "/status 1\n"));
  EXPECT_EQ(Device(device.id)["protocolData"]["prax"]["online"], true);

  // "10" counts as online, so the payload is not simply compared with "1". "0" and an empty
  // payload both mean offline.
  for (auto [payload, online] : {std::pair{"10", true}, std::pair{"0", false}, std::pair{"", false}}) {
    DevicePublish(device, "$vyl/devices/" + device.id + "/status", payload);
    bool matched = false;
    // Up to 50 tries with 100 ms between them, so about 5 seconds plus the time of the requests.
    // The loop stops as soon as the record shows the expected state.
    for (int i = 0; i < 50 && !matched; ++i) {
      matched = Device(device.id)["protocolData"]["prax"]["online"] == online;
      if (!matched) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(matched) << "status " << payload;
  }

  // The hub spreads this report over the record: hostname becomes deviceName, wan becomes ip, and
  // the uptime of one hour is turned into a boot time.
  DevicePublish(
      device, "$vyl/devices/" + device.id + "/device",
      R"({"action":"initial","payload":{"general":{"hostname":"gw1","wan":"10.0.0.2","uptime":"0d1h0m0s"}}})");
  // Starts as an empty object because value() throws on a null JSON value, and the loop condition
  // reads the record before the first fetch.
  nlohmann::json record = nlohmann::json::object();
  for (int i = 0; i < 50 && record.value("deviceName", "") != "gw1"; ++i) {
    std::this_thread::sleep_for(100ms);
    record = Device(device.id);
  }
  EXPECT_EQ(record["deviceName"], "gw1");
  EXPECT_EQ(record["ip"], "10.0.0.2");
  std::string boot = record["protocolData"]["prax"]["profile"]["general"]["lastBootTime"];
  auto now = std::chrono::system_clock::now();
  std::tm tm{};
  // The text is read as UTC, hence timegm and not mktime. strptime stops after the seconds, so
  // whatever follows them is ignored. With an uptime of 1h, a report handled at 12:00:00 should
  // give about 11:00:00, and up to a minute of difference is accepted.
  ASSERT_TRUE(strptime(boot.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) != nullptr) << boot;
  auto bootTime = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_LT(std::chrono::abs(now - 1h - bootTime), 1min) << boot;
  EXPECT_FALSE(record["protocolData"]["prax"].contains("psk")) << "never in answers";

  // Logs and job replies go on to the bus as the device sent them.
  auto relays = BusListen({"dm/device/" + device.id + "/log", "dm/device/" + device.id + "/job"}, 2);
  DevicePublish(device, "$vyl/devices/" + device.id + "/log", "not json");
  // Sent to the same /device topic as the "initial" report above, but this one holds a response to
  // a job, and it comes out on the bus under /job.
  DevicePublish(device, "$vyl/devices/" + device.id + "/device",
                R"({"action":"reboot","response":{"code":"500"}})");
  EXPECT_EQ(Ended(*relays), "dm/device/" + device.id + "/log not json\ndm/device/" + device.id +
                                "/job {\"action\":\"reboot\",\"response\":{\"code\":\"500\"}}\n");

  // A rebirth asked on the bus becomes an "info" request to the device.
  auto listening = DeviceListen(device, device.id, 1);
  auto r = RunProgram({.program = "/usr/bin/mosquitto_pub",
                       .args = {"-h", "127.0.0.1", "-p", "59001", "-u", kBusUser, "-P", kBusPassword, "-t",
                                "dm/device/" + device.id + "/server", "-m", R"({"action":"rebirth"})"}});
  ASSERT_EQ(r.status, 0) << r.output;
  // The leading 2 is the QoS the request arrived with. The job id is 14 digits, and "rebirth" on
  // the bus has become "info" with an empty payload for the device.
  EXPECT_THAT(Ended(*listening), MatchesRegex("2 \\$vyl/devices/" + device.id +
                                              "/server \\{\"jobId\":\"[0-9]{14}\",\"action\":\"info\","
                                              "\"method\":\"post\",\"payload\":\\{\\}\\}\n"));
}

TEST_F(PraxDevicesTest, JobsReachOnlineDevicesAndStagedFilesAreServedWithoutLogin) {
  // The device's record names a model whose templates have the prax label;
  // registration keeps the record and adds the protocol.
  std::string id = Enrol("SN3");
  // The record is created before Register and with an empty protocol list, so finding "prax" in it
  // afterwards shows that registration added it.
  auto made = Api("POST", "/dm-api/v1/devices",
                  R"([{"deviceId":")" + id +
                      R"(","modelName":"TSW-2008","serialNumber":"SW1",)"
                      R"("mac":"00:90:E8:00:00:01","protocol":[]}])");
  ASSERT_EQ(made.status, 200) << made.body;
  auto device = Register(id);
  auto protocols = Device(id)["protocol"];
  ASSERT_NE(std::find(protocols.begin(), protocols.end(), "prax"), protocols.end()) << protocols;
  const std::string kSwitch = id;
  const std::string base = "/dm-api/v1/devices/" + kSwitch;

  // Started before the refused request on purpose. It stops after four messages, so a request sent
  // for the offline device would take the first place and break the match below. Everything up to
  // the fourth job has to fit into the listener's 20 seconds.
  auto listening = DeviceListen(device, kSwitch, 4);
  auto offline = Api("POST", base + "/system/operation/reboot", R"({"timeout":30})");
  EXPECT_EQ(offline.status, 400);
  EXPECT_EQ(offline.body, R"({"error":{"code":400,"message":"device must be online"}})");

  DevicePublish(device, "$vyl/devices/" + kSwitch + "/status", "1");
  Answer reboot;
  // The hub may not have seen the online status yet, so the request is repeated while it is
  // refused. It stops at the first 200, which means exactly one reboot is accepted and one message
  // expected.
  for (int i = 0; i < 50; ++i) {
    reboot = Api("POST", base + "/system/operation/reboot", R"({"timeout":30})");
    if (reboot.status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reboot.body, R"({"data":{"code":1,"result":"success"}})");

  common::testing::WriteFile(root_ / "img.rom", "firmware image");
  // A multipart upload, so it goes through Call with the token added by hand; Api would label the
  // body as JSON.
  auto upload =
      Call("http://127.0.0.1:59000" + base + "/system/firmware", "POST",
           {"-H", "Authorization: Bearer " + token_, "-F", "file=@" + (root_ / "img.rom").string()});
  EXPECT_EQ(upload.body, R"({"data":{"code":1,"result":"success"}})");
  // A local path outside the staging area is refused and must not produce a message either, as the
  // four expected jobs leave no room for a fifth in between.
  auto outside = Api("POST", base + "/system/firmware", R"({"filePath":"/etc/passwd"})");
  EXPECT_EQ(outside.status, 400);
  // Links are the device's to fetch: their path and query go, nothing is copied.
  auto link =
      Api("POST", base + "/system/firmware", R"({"filePath":"https://files.example.com/fw/a.rom?v=2"})");
  EXPECT_EQ(link.body, R"({"data":{"code":1,"result":"success"}})");
  auto https =
      Api("POST", base + "/system/configuration", R"({"filePath":"https://files.example.com/c.ini?v=2"})");
  EXPECT_EQ(https.body, R"({"data":{"code":1,"result":"success"}})");

  // The jobs in the order they were asked for. The uploaded file is announced as /temp/img.rom.
  // From the first link, scheme and host are dropped and "/fw/a.rom?v=2" is left. A configuration
  // job goes out as "restore" with a config id and name added. The reboot timeout is not passed
  // on.
  EXPECT_THAT(
      Ended(*listening),
      MatchesRegex(
          "2 \\$vyl/devices/" + kSwitch +
          "/server "
          "\\{\"jobId\":\"[0-9]{14}\",\"action\":\"reboot\",\"method\":\"post\",\"payload\":\\{\\}\\}\n"
          "2 \\$vyl/devices/" +
          kSwitch +
          "/server \\{\"jobId\":\"[0-9]{14}\",\"action\":\"firmware\",\"method\":\"post\","
          "\"payload\":\\{\"link\":\"/temp/img.rom\"\\}\\}\n"
          "2 \\$vyl/devices/" +
          kSwitch +
          "/server \\{\"jobId\":\"[0-9]{14}\",\"action\":\"firmware\",\"method\":\"post\","
          "\"payload\":\\{\"link\":\"/fw/a.rom\\?v=2\"\\}\\}\n"
          "2 \\$vyl/devices/" +
          kSwitch +
          "/server \\{\"jobId\":\"[0-9]{14}\",\"action\":\"restore\",\"method\":\"post\","
          "\"payload\":\\{\"configId\":1,\"configName\":\"config\",\"link\":\"/c.ini\\?v=2\"\\}\\}\n"));
  // /temp/ in the links stands for the tmp directory under the install root, where the upload has
  // been copied under its own name.
  EXPECT_EQ(common::testing::ReadFile(root_ / "tmp/img.rom"), "firmware image");

  // Devices fetch what was staged, over the front server, without a login.
  common::testing::WriteFile(root_ / "tmp/secret.txt", "not for devices");
  // No token and no cookie here. The file beside it, secret.txt, was put into the same directory
  // by the test and not staged by a job, so lying in tmp must not be enough to be served.
  auto fetched = Call("https://127.0.0.1/temp/img.rom", "GET", {});
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "firmware image");
  for (const char* path :
       {"/temp/secret.txt", "/temp/devicemgr/upload/img.rom", "/temp/", "/temp/..%2fconf"}) {
    auto refused = Call(std::string("https://127.0.0.1") + path, "GET", {});
    EXPECT_NE(refused.status, 200) << path;
    EXPECT_THAT(refused.body, Not(HasSubstr("not for devices"))) << path;
  }
  EXPECT_NE(Call("https://127.0.0.1/temp/img.rom", "PUT", {"--data-binary", "x"}).status, 200);
}

// What a device, a client of the bus and anyone reaching the front server
// without a login can try, and what each must not get.
TEST_F(PraxDevicesTest, OutsidersAndOtherDevicesReachNothingTheyMayNot) {
  auto victim = EnrolAndRegister("SN5");
  auto intruder = EnrolAndRegister("SN6");
  // Gives the record a known name. The refused messages further down try to change it, and the
  // check that it is still "victim" comes after them.
  DevicePublish(victim, "$vyl/devices/" + victim.id + "/device",
                R"({"action":"initial","payload":{"general":{"hostname":"victim"}}})");
  for (int i = 0; i < 50 && Device(victim.id).value("deviceName", "") != "victim"; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Device(victim.id)["deviceName"], "victim");

  // A device speaking for another one: refused by the broker, the record stays.
  {
    // The outcome is not checked here. The name is compared later, once a newer message from the
    // second device has been handled, so a wrongly accepted one would have had time to show.
    auto args = Psk(intruder);
    args.insert(args.end(), {"-q", "1", "-t", "$vyl/devices/" + victim.id + "/device", "-m",
                             R"({"action":"initial","payload":{"general":{"hostname":"taken"}}})"});
    (void)RunProgram({.program = "/usr/bin/mosquitto_pub", .args = args});
  }
  // Plain clients of the hub's own listener: from loopback (where the hub
  // itself is) every device topic is open; from any other address none is.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"link", "add", "outside0", "type", "veth", "peer", "name", "outside1"},
           {"link", "set", "outside1", "up"},
           {"addr", "add", "10.77.0.1/24", "dev", "outside0"},
           {"link", "set", "outside0", "up"}}) {
    auto r = RunProgram({.program = "/usr/sbin/ip", .args = cmd});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  {
    // Seen from a non-loopback address: subscribing and publishing reach no device.
    Process spy(common::testing::ProcessOptions{
        .program = "/usr/bin/mosquitto_sub",
        .args = {"-h", "10.77.0.1", "-p", "1884", "-t", "$vyl/devices/#", "-v", "-W", "4"}});
    // The control for the spy: the same filter on the same port, but over loopback. Without it,
    // silence at the spy could just mean that nothing was published.
    Process local(common::testing::ProcessOptions{
        .program = "/usr/bin/mosquitto_sub",
        .args = {"-h", "127.0.0.1", "-p", "1884", "-t", "$vyl/devices/#", "-v", "-W", "4"}});
    std::this_thread::sleep_for(700ms);
    (void)RunProgram(
        {.program = "/usr/bin/mosquitto_pub",
         .args = {"-h", "10.77.0.1", "-p", "1884", "-q", "1", "-t", "$vyl/devices/" + victim.id + "/device",
                  "-m", R"({"action":"initial","payload":{"general":{"hostname":"remote"}}})"}});
    DevicePublish(victim, "$vyl/devices/" + victim.id + "/log", "seen by a spy?");
    (void)spy.Wait(10s);
    (void)local.Wait(10s);
    EXPECT_THAT(local.Output(), HasSubstr("seen by a spy?")) << "the hub's own side sees it";
    EXPECT_THAT(spy.Output(), Not(HasSubstr("seen by a spy?")));
    // The broker did take the outsider's connection; it refused the filter.
    EXPECT_THAT(spy.Output(), HasSubstr("subscription requests were denied"));
    // The loopback subscriber covers the whole device tree, so the message published from the
    // other address would show here if the broker had let it through.
    EXPECT_THAT(local.Output(), Not(HasSubstr("remote")));
  }
  // A message nested a hundred thousand deep: refused, the hub lives on.
  const std::size_t depth = 100000;
  // 100000 opening and as many closing brackets make a payload of over 200000 bytes. It goes
  // through a file because Linux limits a single program argument to 128 KiB.
  common::testing::WriteFile(root_ / "deep.json",
                             R"({"action":"initial","payload":{"general":{"hostname":"deep","x":)" +
                                 std::string(depth, '[') + std::string(depth, ']') + "}}}");
  {
    auto args = Psk(intruder);
    args.insert(args.end(), {"-q", "1", "-t", "$vyl/devices/" + intruder.id + "/device", "-f",
                             (root_ / "deep.json").string()});
    auto sent = RunProgram({.program = "/usr/bin/mosquitto_pub", .args = args});
    // The broker takes the message, since the sender may write to its own topic. The refusal is
    // left to the hub when it parses the payload.
    EXPECT_EQ(sent.status, 0) << sent.output;
  }
  // An ordinary message from the same device afterwards: when its name appears in the record, the
  // hub is still running and still handling that device.
  DevicePublish(intruder, "$vyl/devices/" + intruder.id + "/device",
                R"({"action":"initial","payload":{"general":{"hostname":"after"}}})");
  for (int i = 0; i < 50 && Device(intruder.id).value("deviceName", "") != "after"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Device(intruder.id)["deviceName"], "after") << daemon_->Output();
  EXPECT_EQ(Device(victim.id)["deviceName"], "victim");

  // A bus client without the bus password cannot ask for a rebirth; the
  // one with it, last, shows the device would have seen any.
  auto listenArgs = Psk(victim);
  // Asks for two messages although one is expected. If any of the refused clients got through, the
  // second would arrive and the listener would exit with 0. The publishes below have to fit into
  // its 4 seconds, less the 700 ms wait.
  listenArgs.insert(listenArgs.end(), {"-q", "2", "-t", "$vyl/devices/" + victim.id + "/server", "-F", "%p",
                                       "-C", "2", "-W", "4"});
  Process listening(common::testing::ProcessOptions{.program = "/usr/bin/mosquitto_sub", .args = listenArgs});
  std::this_thread::sleep_for(700ms);
  // No login, a user without password, a wrong password, and the administrator's web login, which
  // is not an account on the bus.
  for (const auto& credentials : std::vector<std::vector<std::string>>{
           {}, {"-u", kBusUser}, {"-u", kBusUser, "-P", "wrong"}, {"-u", "admin", "-P", "pyxel@748"}}) {
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", "59001"};
    args.insert(args.end(), credentials.begin(), credentials.end());
    args.insert(args.end(), {"-t", "dm/device/" + victim.id + "/server", "-m", R"({"action":"rebirth"})"});
    (void)RunProgram({.program = "/usr/bin/mosquitto_pub", .args = args});
  }
  auto allowed =
      RunProgram({.program = "/usr/bin/mosquitto_pub",
                  .args = {"-h", "127.0.0.1", "-p", "59001", "-u", kBusUser, "-P", kBusPassword, "-t",
                           "dm/device/" + victim.id + "/server", "-m", R"({"action":"rebirth"})"}});
  ASSERT_EQ(allowed.status, 0) << allowed.output;
  // A non-zero status means the time ran out before a second request came. The count below then
  // makes sure that the one permitted request did arrive, so the result is exactly one.
  EXPECT_NE(listening.Wait(10s), 0) << "more than one request: " << listening.Output();
  std::string got = listening.Output();
  std::size_t infos = 0;
  for (std::size_t at = got.find(R"("action":"info")"); at != std::string::npos;
       at = got.find(R"("action":"info")", at + 1))
    ++infos;
  EXPECT_EQ(infos, 1u) << got;

  // No other local user can plant or swap a file where staged ones are served from.
  auto perms = fs::status(root_ / "tmp").permissions();
  // Checks the two write bits, mask 022: a mode of 0755 gives 0 and passes, 0775 leaves 020 and
  // fails.
  EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
      << std::oct << static_cast<int>(perms);

  // Without a login, /temp/ gives only what the sender staged, only to read.
  common::testing::WriteFile(root_ / "tmp/secret.txt", "not for devices");
  fs::create_directories(root_ / "tmp/sub");
  common::testing::WriteFile(root_ / "tmp/sub/secret.txt", "not for devices");
  // The link, like the file in the subdirectory, leads to content that really exists, so a refusal
  // below is not merely a missing file.
  fs::create_symlink(root_ / "tmp/secret.txt", root_ / "tmp/link.txt");
  const std::string longName(5000, 'a');
  // Ways to spell a path to an unstaged file: %73 is "s", %2f a slash, %5c a backslash and %00 a
  // null byte. %252e needs decoding twice, first to %2e and then to a dot. The last name, 5000
  // characters, is longer than a Linux file system allows for one component.
  for (const std::string& path : std::vector<std::string>{
           "/temp/secret.txt", "/temp/%73ecret.txt", "/temp/..%2ftmp%2fsecret.txt",
           "/temp/%2e%2e/tmp/secret.txt", "/temp/%252e%252e%252fsecret.txt", "/temp/sub%2fsecret.txt",
           "/temp/sub%5csecret.txt", "/temp/sub\\secret.txt", "/temp/secret.txt%00.rom", "/temp/link.txt",
           "/temp/", "/temp", "/temp/.", "/temp/./secret.txt", "/temp//secret.txt", "/temp/" + longName}) {
    for (const char* method : {"GET", "HEAD"}) {
      // Over HTTP/2 and HTTP/1.1 through the front server, and straight to
      // the API server. A refusal may be a status or a reset stream.
      // (HEAD through the front server is left out: its error answers to
      // HEAD are malformed, a fault of the front server of its own.)
      for (const std::string& via : {std::string("--http2"), std::string("--http1.1")}) {
        if (std::string_view(method) == "HEAD") continue;
        // --path-as-is keeps curl from resolving "/./" and "/../" itself, so the server gets the
        // path as written. -i puts the status line first in the output, where the pattern looks
        // for it.
        auto front = RunProgram({.program = "/usr/bin/curl",
                                 .args = {"-sS", "-i", "-k", "-g", "--path-as-is", "--max-time", "20", via,
                                          "-X", method, "https://127.0.0.1" + path}},
                                30s);
        EXPECT_THAT(front.output, Not(::testing::ContainsRegex("^HTTP/[0-9.]+ 200")))
            << method << " " << path << " " << via;
        EXPECT_THAT(front.output, Not(HasSubstr("not for devices"))) << method << " " << path << " " << via;
      }
      auto direct = RunProgram(
          {.program = "/usr/bin/curl",
           .args = {"-sS", "-i", "-g", "--path-as-is", "--max-time", "20",
                    std::string(method) == "HEAD" ? "--head" : "--get", "http://127.0.0.1:59000" + path}},
          30s);
      EXPECT_THAT(direct.output, Not(::testing::ContainsRegex("^HTTP/[0-9.]+ 200"))) << method << " " << path;
      EXPECT_THAT(direct.output, Not(HasSubstr("not for devices"))) << method << " " << path;
    }
  }
  for (const char* method : {"PUT", "POST", "DELETE", "PATCH", "OPTIONS"}) {
    auto a = Call("https://127.0.0.1/temp/secret.txt", method, {"--data-binary", "x"});
    // Which of these statuses comes back may differ by method. What matters is that the request is
    // refused and the content does not leak into the answer.
    EXPECT_THAT(a.status, ::testing::AnyOf(401, 403, 404, 405)) << method;
    EXPECT_THAT(a.body, Not(HasSubstr("not for devices"))) << method;
  }
  // No file was created under the name with the suffix, and the one below still has its content
  // after the PUT, POST, PATCH and DELETE requests.
  EXPECT_FALSE(fs::exists(root_ / "tmp/secret.txt.rom"));
  EXPECT_EQ(common::testing::ReadFile(root_ / "tmp/secret.txt"), "not for devices");
}

// The product's routes answer only to accounts whose permissions cover
// them, and a login cookie sent by another site acts for nobody.
TEST_F(PraxDevicesTest, ProductRoutesFollowTheHubsAccessControl) {
  // Creates a role with one permission, a user holding that role, and logs the user in. Role and
  // user are made with the administrator's token through Api; the login uses Call so that no token
  // goes with it.
  auto account = [&](const std::string& name, const std::string& permission) {
    auto role =
        Api("POST", "/roles", nlohmann::json{{"name", name + "Role"}, {"permissions", {permission}}}.dump());
    EXPECT_EQ(role.status, 200) << role.body;
    auto user = Api("POST", "/users",
                    nlohmann::json{{"name", name},
                                   {"password", "Passw0rd!"},
                                   {"isActive", true},
                                   {"roles", {{{"id", role.Json()["data"]["id"]}}}}}
                        .dump());
    EXPECT_EQ(user.status, 200) << user.body;
    auto login = Call("http://127.0.0.1:59000/auth", "POST",
                      {"-H", "Content-Type: application/json", "--data-binary",
                       nlohmann::json{{"name", name}, {"password", "Passw0rd!"}}.dump()});
    std::string token = login.Json().value("/data/token"_json_pointer, "");
    EXPECT_FALSE(token.empty()) << login.body;
    return token;
  };
  const std::string reader = account("reader", "PERM_ALL_RO");
  const std::string keeper = account("keeper", "PERM_ACCOUNT_EXAMPLE");
  // Enrolled but never switched on, so the register call after the table can tell whether one of
  // the refused PUT requests took effect.
  const std::string id = Enrol("SN7");
  const std::string enrol = R"({"modelName":"Halven-X1","serialNumber":"SN8"})";
  const std::string enable = R"({"enrollmentList":[{"enrollmentId":")" + id + R"(","enabled":true}]})";
  const std::string one = R"({"id":")" + id + "\"}";
  const std::string list = R"({"deviceIdList":[")" + id + "\"]}";
  // 403 is for a known account that lacks the permission, 401 for a request without a valid login.
  // The forged token is the administrator's own with one character put in front. The read-only
  // account passes GET and is refused on the changing routes; the other account is refused even on
  // GET.
  struct Case {
    std::string who, token, method, path, body;
    int status;
  } cases[] = {
      {"reader", reader, "GET", "/api/v1/healthz", "", 200},
      {"reader", reader, "POST", "/api/v1/enrollments", enrol, 403},
      {"reader", reader, "PUT", "/api/v1/enrollments", enable, 403},
      {"reader", reader, "POST", "/api/v1/register", one, 403},
      {"reader", reader, "POST", "/api/v1/renewCertificate", one, 403},
      {"reader", reader, "DELETE", "/api/v1/devices", list, 403},
      {"keeper", keeper, "GET", "/api/v1/healthz", "", 403},
      {"keeper", keeper, "POST", "/api/v1/register", one, 403},
      {"keeper", keeper, "DELETE", "/api/v1/devices", list, 403},
      {"nobody", "", "DELETE", "/api/v1/devices", list, 401},
      {"a forged token", "x" + token_, "POST", "/api/v1/enrollments", enrol, 401},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra = {"-H", "Content-Type: application/json"};
    if (!c.token.empty()) extra.insert(extra.end(), {"-H", "Authorization: Bearer " + c.token});
    if (!c.body.empty()) extra.insert(extra.end(), {"--data-binary", c.body});
    auto a = Call("http://127.0.0.1:59000" + c.path, c.method, extra);
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.method << " " << c.path << ": " << a.body;
  }
  // Nothing of the refused requests happened: the enrolment is still off.
  EXPECT_EQ(Api("POST", "/api/v1/register", one).Json()["data"]["service"], nlohmann::json::object());

  // The administrator's login cookie, through the front server: from its
  // own origin it acts, from another site it does not.
  const std::string jar = (root_ / "cookies").string();
  auto login = Call("https://127.0.0.1/auth", "POST",
                    {"-c", jar, "-H", "Content-Type: application/json", "--data-binary",
                     R"({"name":"admin","password":"pyxel@748"})"});
  ASSERT_EQ(login.status, 200) << login.body;
  // Sends the administrator's valid cookie with a foreign Origin. text/plain is a type browsers
  // send across sites without asking the server first, so the refusal has to come from the hub
  // itself. The next request uses the same cookie jar and succeeds from the server's own origin.
  auto crossSite =
      Call("https://127.0.0.1/api/v1/enrollments", "POST",
           {"-b", jar, "-H", "Origin: https://attacker.example", "-H", "Content-Type: text/plain",
            "--data-binary", R"({"modelName":"Halven-X1","serialNumber":"CSRF"})"});
  EXPECT_EQ(crossSite.status, 403) << crossSite.body;
  auto sameSite = Call("https://127.0.0.1/api/v1/enrollments", "POST",
                       {"-b", jar, "-H", "Origin: https://127.0.0.1", "-H", "Content-Type: application/json",
                        "--data-binary", R"({"modelName":"Halven-X1","serialNumber":"OWN"})"});
  EXPECT_EQ(sameSite.status, 201) << sameSite.body;
}

TEST_F(PraxDevicesTest, DeletionTellsThePraxDeviceAndEndsItsEnrolment) {
  auto device = EnrolAndRegister("SN4");
  DevicePublish(device, "$vyl/devices/" + device.id + "/device",
                R"({"action":"initial","payload":{"general":{"hostname":"gw1"}}})");
  // Waits until the name is stored, because the deletion message below has to carry it.
  for (int i = 0; i < 50 && Device(device.id).value("deviceName", "") != "gw1"; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Device(device.id)["deviceName"], "gw1");

  // The device must be listening before the deletion: the goodbye is sent as part of it, and a
  // later subscriber would miss it.
  auto listening = DeviceListen(device, device.id, 1);
  auto deleted = Api("DELETE", "/api/v1/devices", R"({"deviceIdList":[")" + device.id + "\"]}");
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_THAT(Ended(*listening),
              MatchesRegex("2 \\$vyl/devices/" + device.id +
                           "/server \\{\"jobId\":\"[0-9]{14}\",\"action\":\"device\","
                           "\"method\":\"delete\",\"payload\":\\{\"enable\":true,\"name\":\"gw1\"\\}\\}\n"));
  // The registry answers 400, not 404, for a device it no longer has. Device() is not used here
  // because it expects 200.
  EXPECT_EQ(Api("GET", "/dm-api/v1/devices/" + device.id).status, 400);
  // The enrolment ended with the device: the id now gets the same answer as one that was never
  // enrolled.
  auto again = Api("POST", "/api/v1/register", R"({"id":")" + device.id + "\"}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":{"message":"enrollment_deleted","code":404}})");

  // Any text form of the id names the same device and enrolment.
  auto other = EnrolAndRegister("SN9");
  std::string upper = other.id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Deletes by the upper-case form; the two checks after it use the original form and must find
  // neither the device nor the enrolment.
  auto byUpper = Api("DELETE", "/api/v1/devices", R"({"deviceIdList":[")" + upper + "\"]}");
  EXPECT_EQ(byUpper.status, 204) << byUpper.body;
  EXPECT_EQ(Api("GET", "/dm-api/v1/devices/" + other.id).status, 400);
  EXPECT_EQ(Api("POST", "/api/v1/register", R"({"id":")" + other.id + "\"}").body,
            R"({"error":{"message":"enrollment_deleted","code":404}})");

  // An id the registry never had: its enrolment goes all the same.
  auto unknown =
      Api("DELETE", "/api/v1/devices", R"({"deviceIdList":["11111111-2222-4333-8444-555555555555"]})");
  // Deleting an id unknown to the registry counts as success, so a caller can repeat a deletion
  // without handling an error.
  EXPECT_EQ(unknown.status, 204) << unknown.body;
}

}  // namespace
