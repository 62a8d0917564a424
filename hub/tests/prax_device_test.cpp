// Device management through the real daemon, with the test library in the
// install root's dmlib/ as Trovask.so, over the API server on 127.0.0.1:59000
// inside the test's own network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/mdns/responder.hpp"
#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ReadFile;
using common::testing::RunProgram;
using common::testing::SourcePath;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Status and raw body of one HTTP reply. Tests compare the body as text where the exact bytes
// matter, and go through Json() where they need single members.
struct Answer {
  int status = 0;
  std::string body;
  // With exceptions turned off, an empty or malformed body gives a discarded value instead of a
  // throw, so a caller can test the result, as Start does with is_object().
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The session of the test's daemon, once it is ready: the API server
// answers only an authenticated caller.
std::string apiToken;

// Both inserts go to the front, so the command line ends up as the token header, the fixed
// options, the caller's own arguments and last the URL. The -g keeps curl from reading braces in a
// path as a glob, which the requests with an id in braces need. curl gives up after 20 seconds,
// inside the 30 seconds allowed for the process.
Answer Curl(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(), {"-g", "--max-time", "20", "-X", method});
  if (!apiToken.empty()) extra.insert(extra.begin(), {"-H", "Authorization: Bearer " + apiToken});
  extra.push_back("http://127.0.0.1:59000" + path);
  auto a = common::testing::Curl(std::move(extra), 30s);
  return {a.status, std::move(a.body)};
}

// Declares the body as JSON, without which the routes refuse to decode it. As the method is set
// with -X, a GET can carry a body too, which the configuration export needs.
Answer Json(const std::string& method, const std::string& path, const std::string& body) {
  return Curl(method, path, {"-H", "Content-Type: application/json", "--data-binary", body});
}

// nlohmann::json keeps the members of an object sorted by name, so the text is fixed and can be
// compared with a reply byte by byte: "device not found" becomes
// {"error":{"code":400,"message":"device not found"}}.
std::string Error400(const std::string& message) {
  return nlohmann::json{{"error", {{"code", 400}, {"message", message}}}}.dump();
}

// A test calls Install first, then Script if the library has to give set answers, then Start, so
// that library and script are in place before the hub runs. Calls reads back what the library was
// asked to do. TearDown expects exit status 0, so a hub that crashes on the way fails the test
// even if the test's own checks passed.
class PraxDeviceTest : public ::testing::Test {
 protected:
  // Whichever build is asked for is stored as Trovask.so, the name the hub loads. The builds other
  // than the default one lack a function, which lets a test see how the hub copes with that.
  // Neither copy overwrites existing files, so a second call in the same test would throw.
  void Install(const std::string& library = "libtrovask_testlib.so") {
    fs::create_directories(root_ / "dmlib");
    fs::create_directories(root_ / "dll");
    fs::copy(SourcePath("hub/default"), root_ / "default", fs::copy_options::recursive);
    fs::copy_file(BuildPath("hub/zorv/device/sdk/plugin/local/testlib/" + library),
                  root_ / "dmlib/Trovask.so");
  }
  // Under "replies" each library function is given its answer as a string that itself holds JSON,
  // hence the raw literals in the tests; under "searches" a search function is given its result
  // and the messages it delivers.
  void Script(const nlohmann::json& script) {
    common::testing::WriteFile(root_ / "dll/testlib.json", script.dump());
  }
  // The record holds one JSON object per line, and matches are returned in file order, so back()
  // is the latest one. If the file does not exist, the stream fails to open, the loop is skipped
  // and the result is empty, so a count of 0 also covers a library that was not called at all.
  std::vector<nlohmann::json> Calls(const std::string& function) {
    std::vector<nlohmann::json> out;
    std::ifstream in(root_ / "dll/calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["function"] == function) out.push_back(j);
    }
    return out;
  }
  void Start() {
    hub::testing::PrepareInstallRoot(root_.path());
    daemon_ = std::make_unique<Process>(common::testing::ProcessOptions{
        .program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root_.path().string()}}});
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ", 60s)) << daemon_->Output();
    // The token is a global and outlives a test. Without this, the login below would carry the
    // header of an earlier daemon's session.
    apiToken.clear();
    auto login = Json("POST", "/auth", R"({"name":"admin","password":"pyxel@748"})");
    // value() throws on anything but an object, hence the check first; if the member is absent it
    // gives the empty string. A refused login therefore leaves the token empty and stops at the
    // assertion below, which prints the reply.
    if (auto doc = login.Json(); doc.is_object()) apiToken = doc.value("/data/token"_json_pointer, "");
    ASSERT_FALSE(apiToken.empty()) << login.body;
  }
  void TearDown() override {
    // Null when the test ended before Start launched the hub.
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
  }
  // The body is a list of devices, and the id returned is that of the first one in the answer. The
  // tests pass a single device without an id, so this is the one the hub made up for it.
  std::string Create(const std::string& body) {
    auto a = Json("POST", "/dm-api/v1/devices", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json()["data"][0]["deviceId"].get<std::string>();
  }
  // The query is appended as it stands and must bring its own question mark. Status 200 is
  // expected for odd queries too, such as ?limit=x.
  nlohmann::json List(const std::string& query = "") {
    auto a = Curl("GET", "/dm-api/v1/devices" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json();
  }

  TempDir root_;
  std::unique_ptr<Process> daemon_;
};

// Follows one device from a broadcast search through login and reboot to a second search. The
// library answers the reboot with -3, which the hub passes on as code -3, "canceled", under HTTP
// status 200: the request was carried out although the operation did not go through.
TEST_F(PraxDeviceTest, SearchFindsADeviceThatRebootsThroughTheLibraryAndIsListed) {
  Install();
  // The search delivers two messages: a progress figure, which shows up in the hub's output, and
  // one device, whose serial number tb1 is later listed as TB1.
  Script({{"searches",
           {{"BroadcastSearch",
             {{"result", 1},
              {"thread", "other"},
              {"messages",
               {{{"header", "h"}, {"type", "Progress"}, {"value", "10"}},
                {{"header", "h"},
                 {"type", "AddDevice"},
                 {"value",
                  {{"ip", "10.0.0.5"},
                   {"mac", "0090E8AABBCC"},
                   {"firmwareVersion", "1.2"},
                   {"modelName", "TSW-2008"},
                   {"sysName", "sw-hall"},
                   {"location", "hall"},
                   {"serialNumber", "tb1"},
                   {"productLine", "switch"},
                   {"fromLib", "newZorvCmd"},
                   {"status", {{"initStatus", "Initialized"}, {"lockStatus", "Unlocked"}}}}}}}}}}}},
          {"replies", {{"Reboot", R"({"result":-3})"}, {"Login", R"({"result":1,"token":"tok-123"})"}}}});
  Start();

  auto search =
      Json("POST", "/dm-api/v1/devices/search", R"({"productLine":["switch"],"timeout":3,"retry":1})");
  EXPECT_EQ(search.status, 202);
  EXPECT_EQ(search.body, R"({"message":"starting to search for devices"})");
  // The library has been called by the time the 202 is back. The list of product lines reaches it
  // as one flag per line, with switch alone true, and what the request left out is filled in:
  // adapter as null, mdns as false.
  auto searches = Calls("BroadcastSearch");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(
      searches[0]["argument"].dump(),
      R"({"adapter":null,"mdns":false,"productLine":{"camera":false,"io":false,"ipc":false,"protocolGateway":false,)"
      R"("serial":false,"switch":true,"wireless":false},"retry":1,"timeout":3})");

  EXPECT_TRUE(daemon_->WaitForOutput("Callback Progress: 10", 5s));
  auto list = List();
  ASSERT_EQ(list["count"], 1) << list.dump();
  const auto& device = list["data"][0];
  EXPECT_EQ(device["mac"], "0090E8AABBCC");
  EXPECT_EQ(device["serialNumber"], "TB1");
  EXPECT_EQ(device["deviceName"], "sw-hall");
  EXPECT_EQ(device["protocol"], nlohmann::json::array({"local"}));
  std::string id = device["deviceId"];

  // Login keeps the device's token in the vault and does not show it.
  auto login = Json("POST", "/dm-api/v1/devices/" + id + "/login", R"({"interface":"https"})");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"data":{"code":1,"result":"success"}})");

  auto reboot = Json("POST", "/dm-api/v1/devices/" + id + "/system/operation/reboot", R"({"timeout":30})");
  EXPECT_EQ(reboot.status, 200);
  EXPECT_EQ(reboot.body, R"({"data":{"code":-3,"result":"canceled"}})");
  // The request held only a timeout. The hub adds the rest: the token kept from the login as
  // httpsToken, the device's record from the search and a template with the plugin "switch".
  auto reboots = Calls("Reboot");
  ASSERT_EQ(reboots.size(), 1u);
  EXPECT_EQ(reboots[0]["argument"]["input"].dump(), R"({"timeout":30})");
  EXPECT_EQ(reboots[0]["argument"]["template"].dump(),
            R"({"libArg":[{"zorvCmd":{"port":4000}},{"cli":{"agentType":1}}],"plugin":"switch"})");
  EXPECT_EQ(reboots[0]["argument"]["secrets"].dump(), R"({"httpsToken":"tok-123"})");
  EXPECT_EQ(reboots[0]["argument"]["device"]["sysName"], "sw-hall");

  // A second report of the same MAC address updates the same device.
  EXPECT_EQ(Json("POST", "/dm-api/v1/devices/search", R"({"productLine":["switch"]})").status, 202);
  EXPECT_EQ(List()["count"], 1);
  // The library needs the token in the clear, as checked above, but neither the log file nor the
  // console may show it.
  EXPECT_THAT(ReadFile(root_ / "log/application.log"), Not(HasSubstr("tok-123")));
  EXPECT_THAT(daemon_->Output(), Not(HasSubstr("tok-123")));
}

// Creates two devices in one request, b before a, and then reads, filters, patches and deletes
// them. The default list shows a first, so it does not follow the order of creation.
TEST_F(PraxDeviceTest, DeviceRecordsListsAndTheirErrors) {
  Install();
  Start();
  auto made = Json(
      "POST", "/dm-api/v1/devices",
      R"([{"deviceName":"b","serialNumber":"sn-b","mac":"00:90:e8:00:00:02","modelName":"TSW-2008","protocol":["local"]},)"
      R"({"deviceId":"0B5E8A4C-2F4D-4C1E-9A3B-5D6E7F8A9B0C","deviceName":"a","serialNumber":"sn-a","mac":"aa","protocol":["prax"]}])");
  ASSERT_EQ(made.status, 200) << made.body;
  // The given id comes back in lower case, the serial number and MAC address in upper case, and
  // members left out are empty. Only this part of the answer is compared, because the id of device
  // b is generated and cannot be known beforehand.
  EXPECT_THAT(
      made.body,
      HasSubstr(
          R"({"deviceId":"0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c","deviceName":"a","serialNumber":"SN-A","mac":"AA",)"
          R"("modelName":"","firmwareVersion":"","ip":"","location":"","protocol":["prax"],"protocolData":{}}])"));
  const std::string a = "0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c";

  // The list's count is compared with the size of names, so it stands for the devices returned,
  // not for those stored: ?limit=1&offset=1 gives count 1 while the hub holds two.
  struct Case {
    std::string query;
    std::vector<std::string> names;
    int limit, offset;
  };
  // Bad values do not lead to an error. A limit that is no number gives an empty list with limit
  // 0, an unknown protocol filters nothing, and an unknown order column gives the default list
  // again, even with sort=desc. The filter sn-b finds its device although serial numbers are
  // stored in capitals, and an offset past the end gives no devices but is echoed as 5.
  for (const auto& c : std::vector<Case>{{"", {"a", "b"}, 20, 0},
                                         {"?limit=x", {}, 0, 0},
                                         {"?limit=1&offset=1", {"b"}, 1, 1},
                                         {"?serialNumber=sn-b", {"b"}, 20, 0},
                                         {"?protocol=prax", {"a"}, 20, 0},
                                         {"?protocol=nope", {"a", "b"}, 20, 0},
                                         {"?order=device_name&sort=DESC", {"b", "a"}, 20, 0},
                                         {"?order=nope&sort=desc", {"a", "b"}, 20, 0},
                                         {"?offset=5", {}, 20, 5}}) {
    auto list = List(c.query);
    std::vector<std::string> names;
    for (const auto& d : list["data"]) names.push_back(d["deviceName"]);
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(list["count"], c.names.size()) << c.query;
    EXPECT_EQ(list["limit"], c.limit) << c.query;
    EXPECT_EQ(list["offset"], c.offset) << c.query;
  }

  // Each protocol asked for is a member of every device's data, null when
  // the device has none; unknown and repeated names are dropped.
  for (const auto& [query, data] : std::vector<std::pair<std::string, std::string>>{
           {"", "{}"},
           {"?protocolData=local", R"({"local":null})"},
           {"?protocolData=prax,nope,local,prax", R"({"local":null,"prax":null})"},
           {"?protocolData=nope", "{}"}}) {
    auto list = List(query);
    ASSERT_EQ(list["count"], 2) << query;
    for (const auto& d : list["data"]) EXPECT_EQ(d["protocolData"].dump(), data) << query;
  }

  auto one = Curl("GET", "/dm-api/v1/devices/" + a);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.Json()["data"]["deviceName"], "a");
  // This route also takes the id in braces; the /fetch route refuses the same spelling, as
  // FeatureOperationErrors shows.
  EXPECT_EQ(Curl("GET", "/dm-api/v1/devices/{" + a + "}").status, 200);
  auto bad = Curl("GET", "/dm-api/v1/devices/not-a-uuid");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, Error400("invalid input"));
  auto unknown = Curl("GET", "/dm-api/v1/devices/11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, Error400("device not found"));
  auto firmware = Curl("GET", "/dm-api/v1/devices/" + a + "/system/firmware");
  EXPECT_EQ(firmware.body, R"({"data":{"firmwareVersion":""}})");
  // The request succeeds and answers with the record, but the name in the body has no effect on
  // it.
  auto patched = Json("PATCH", "/dm-api/v1/devices/" + a, R"({"deviceName":"ignored"})");
  EXPECT_EQ(patched.status, 200);
  EXPECT_EQ(patched.Json()["data"]["deviceName"], "a");
  auto badBody = Json("POST", "/dm-api/v1/devices", R"({"not":"a list"})");
  EXPECT_EQ(badBody.status, 400);
  EXPECT_EQ(badBody.body, Error400("request body must be an array"));

  EXPECT_EQ(Curl("DELETE", "/dm-api/v1/devices/" + a).status, 204);
  // The second DELETE finds nothing, which shows that the first one, answered with an empty-handed
  // 204, really removed the record.
  EXPECT_EQ(Curl("DELETE", "/dm-api/v1/devices/" + a).body, Error400("device not found"));
  EXPECT_EQ(List()["count"], 1);
}

TEST_F(PraxDeviceTest, FeatureOperationErrors) {
  Install();
  Script({{"replies",
           {{"ExecCLI", R"({"execResult":1,"response":"ok"})"}, {"ExportConfig", R"({"result":1})"}}}});
  Start();
  std::string id = Create(R"([{"serialNumber":"s","mac":"m1","modelName":"TSW-2008","protocol":["local"]}])");
  std::string base = "/dm-api/v1/devices/" + id;

  auto vlan = Json("PUT", base + "/network/vlan", "{}");
  EXPECT_EQ(vlan.body, Error400("invalid action"));
  // The /fetch route wants the bare id. The status is 417 while the code inside the body is 500,
  // so this reply cannot be built with Error400.
  auto notStrict = Curl("GET", "/dm-api/v1/devices/{" + id + "}/fetch");
  EXPECT_EQ(notStrict.status, 417);
  EXPECT_EQ(notStrict.body, R"({"error":{"code":500,"message":"invalid UUID: {)" + id + R"(}"}})");
  // The export is a GET that takes its input from a JSON body, so leaving the body out is an error
  // and not a request with defaults.
  auto noBody = Curl("GET", base + "/system/configuration");
  EXPECT_EQ(noBody.status, 400);
  EXPECT_EQ(noBody.body, Error400("invalid JSON: empty body"));
  // A number in quotes is not converted; the JSON type has to match the field.
  auto wrongType = Json("POST", base + "/system/operation/reboot", R"({"timeout":"30"})");
  EXPECT_EQ(wrongType.body, Error400("field \"timeout\" must be an integer"));
  auto itf = Curl("GET", base + "/network/interface/1");
  EXPECT_EQ(itf.body, Error400("invalid request payload"));
  auto disabled = Json("POST", base + "/system/operation/start-locator", R"({"duration":5})");
  EXPECT_EQ(disabled.body, Error400("feature not support"));
  // Both spellings lead to the library's ExecCLI. Its execResult becomes the code and result of
  // the answer, and its response text is passed on unchanged.
  for (const std::string action : {"exec-cli", "execCLI"}) {
    auto cli = Json("POST", base + "/system/operation/" + action, R"({"commands":"show"})");
    EXPECT_EQ(cli.body, R"({"data":{"code":1,"result":"success","response":"ok"}})") << action;
  }
  // async other than "true" runs at once.
  auto upper = Json("POST", base + "/system/operation/exec-cli?async=TRUE", R"({"commands":"x"})");
  EXPECT_EQ(upper.status, 200);
  // With async=true the start time is read, and it has to be a full RFC 3339 date and time. Only
  // the beginning of the message is compared, as the rest depends on what the parser says.
  auto badStart = Json("POST", base + "/system/operation/reboot?async=true&startTime=tomorrow", "{}");
  EXPECT_THAT(badStart.Json()["error"]["message"].get<std::string>(),
              StartsWith("invalid schedule format, must be RFC3339: "));

  auto noProduct = Json("POST", "/dm-api/v1/devices/search", R"({"timeout":1})");
  EXPECT_EQ(noProduct.body, Error400("invalid(unknown) request payload"));
  // Text that is not JSON gets a shorter reply on this route, with a plain string under "error" in
  // place of the object with code and message.
  auto notJson = Json("POST", "/dm-api/v1/devices/search", "{");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(notJson.body, R"({"error":"invalid JSON"})");
  // Given a range as well as a list of addresses, the hub searches the range and leaves the list
  // aside; the call counts below show it.
  auto both = Json(
      "POST", "/dm-api/v1/devices/search",
      R"({"productLine":["serial"],"ipRange":[{"startIp":"10.0.0.1","endIp":"10.0.0.2"}],"ipList":["10.0.0.3"]})");
  EXPECT_EQ(both.status, 202);
  EXPECT_EQ(Calls("IpRangeSearch").size(), 1u);
  EXPECT_EQ(Calls("IpListSearch").size(), 0u);
}

// A path given by a caller is handed to the library, which reads or writes the file with the hub's
// own rights. Every path must therefore resolve to a place inside the upload folder, whether it
// comes from an upload, a JSON body or a form field.
TEST_F(PraxDeviceTest, FilePathsStayInTheUploadFolder) {
  Install();
  Script({{"replies",
           {{"FirmwareUpgrade", R"({"result":1})"},
            {"ImportConfig", R"({"result":1})"},
            {"ExportConfig", R"({"result":1})"}}}});
  Start();
  std::string id = Create(R"([{"serialNumber":"s","mac":"m1","modelName":"TSW-2008","protocol":["local"]}])");
  std::string base = "/dm-api/v1/devices/" + id;
  fs::path upload = root_ / "tmp/devicemgr/upload";
  common::testing::WriteFile(root_ / "image.bin", "firmware bytes");

  // The client calls its file ../../x/image.bin, of which only the last part is used, so the bytes
  // land in the upload folder as image.bin. They are stored even though the request itself is then
  // refused over its timeout.
  auto up = Curl("POST", base + "/system/firmware",
                 {"-F", "file=@" + (root_ / "image.bin").string() + ";filename=../../x/image.bin", "-F",
                  "method=usb", "-F", "timeout=5"});
  // Form values are texts: the timeout does not bind as a number.
  EXPECT_EQ(up.body, Error400("field \"timeout\" must be an integer"));
  EXPECT_EQ(ReadFile(upload / "image.bin"), "firmware bytes");
  auto ok =
      Curl("POST", base + "/system/firmware",
           {"-F", "file=@" + (root_ / "image.bin").string() + ";filename=image.bin", "-F", "method=usb"});
  EXPECT_EQ(ok.body, R"({"data":{"code":1,"result":"success"}})");
  // One call only, so the refused upload before it did not reach the library. The path arrives
  // absolute and resolved, and the timeout, left out this time, arrives as 0.
  auto upgrades = Calls("FirmwareUpgrade");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(
      upgrades[0]["argument"]["input"].dump(),
      R"({"filePath":")" + fs::canonical(upload / "image.bin").string() + R"(","method":"usb","timeout":0})");
  auto noFile = Curl("POST", base + "/system/firmware", {"-F", "method=usb"});
  EXPECT_EQ(noFile.body, Error400("failed to retrieve file"));

  // The link itself lies in the upload folder and only its target is outside, so a check of the
  // name alone would let it pass.
  fs::create_symlink("/etc/hostname", upload / "link");
  const std::string refused = "invalid file path: only files uploaded to the hub can be used";
  // In turn: an absolute path, a climb out of the folder, the link, an existing file elsewhere in
  // the install root, the folder itself and a name with no file behind it. Upgrade and import must
  // give the same refusal, which does not tell whether a file exists.
  for (const std::string& path :
       std::vector<std::string>{"/etc/passwd", "../../log/application.log", "link",
                                (root_ / "image.bin").string(), upload.string(), "missing.bin"}) {
    auto a = Json("POST", base + "/system/firmware", nlohmann::json{{"filePath", path}}.dump());
    EXPECT_EQ(a.body, Error400(refused)) << path;
    auto i = Json("POST", base + "/system/configuration", nlohmann::json{{"filePath", path}}.dump());
    EXPECT_EQ(i.body, Error400(refused)) << path;
  }
  // A text field named filePath cannot point the upload elsewhere.
  auto sneaky = Curl("POST", base + "/system/firmware",
                     {"-F", "file=@" + (root_ / "image.bin").string() + ";filename=image.bin", "-F",
                      "filePath=/etc/passwd"});
  EXPECT_EQ(sneaky.body, Error400(refused));
  // A plain name of a file uploaded earlier is accepted, so the refusals above come from the paths
  // and not from the route.
  EXPECT_EQ(Json("POST", base + "/system/configuration", R"({"filePath":"image.bin"})").status, 200);
  // An export names the file the library will write there.
  auto exported = Json("GET", base + "/system/configuration", R"({"filePath":"backup.ini"})");
  EXPECT_EQ(exported.body, R"({"data":{"code":1,"result":"success"}})");
  // canonical() throws for a path that does not exist, so it is applied to the folder alone. An
  // export may name a file that has yet to be written, whereas an import has to name one that is
  // there.
  EXPECT_EQ(Calls("ExportConfig").back()["argument"]["input"]["filePath"],
            (fs::canonical(upload) / "backup.ini").string());
  EXPECT_EQ(Json("GET", base + "/system/configuration", R"({"filePath":"/tmp/backup.ini"})").body,
            Error400(refused));
}

// The library loads and the hub starts; the gap shows only when a request needs the function, and
// then costs that request alone. Creating the device before it and the ping after it both work.
TEST_F(PraxDeviceTest, ALibraryMissingAFunctionAnswersAnErrorAndTheHubRuns) {
  Install("libtrovask_testlib_noreboot.so");
  Start();
  std::string id = Create(R"([{"serialNumber":"s","mac":"m1","modelName":"TSW-2008","protocol":["local"]}])");
  auto reboot = Json("POST", "/dm-api/v1/devices/" + id + "/system/operation/reboot", "{}");
  EXPECT_EQ(reboot.status, 400);
  EXPECT_THAT(reboot.Json()["error"]["message"].get<std::string>(),
              StartsWith("native library function Reboot not found: "));
  EXPECT_EQ(Curl("GET", "/_/ping").status, 200);
}

// Without Initialize the library is not used at all, unlike one that merely lacks Reboot. The hub
// logs this, still becomes ready and still keeps device records, while searches and the library's
// own features answer with an error.
TEST_F(PraxDeviceTest, WithoutAUsableLibraryTheHubRunsWithoutLocalFeatures) {
  Install("libtrovask_testlib_noinit.so");
  Start();
  EXPECT_THAT(ReadFile(root_ / "log/application.log"),
              HasSubstr("create sdk error:native library function Initialize not found: "));
  std::string id = Create(R"([{"serialNumber":"s","mac":"m1","modelName":"TSW-2008","protocol":["local"]}])");
  // A feature only the library implements (reboot has prax devices' too).
  auto reset = Json("POST", "/dm-api/v1/devices/" + id + "/system/operation/factory-default", "{}");
  EXPECT_EQ(reset.body, Error400("invalid action"));
  auto search = Json("POST", "/dm-api/v1/devices/search", R"({"productLine":["switch"]})");
  EXPECT_EQ(search.body, Error400("native library not loaded"));
}

// A responder inside the test process plays a switch at 127.0.0.9. Loopback has no multicast in a
// fresh namespace, so it is switched on before the responder and the hub start.
TEST_F(PraxDeviceTest, AnMDNSSearchAddsTheDevicesItFinds) {
  auto on = RunProgram({.program = "/usr/sbin/ip", .args = {"link", "set", "lo", "multicast", "on"}});
  ASSERT_EQ(on.status, 0) << on.output;
  // These entries cover the edges of key=value parsing. "location=a=b" is cut at its first equals
  // sign and gives a=b, and the bare "serial" does not stop the later "serial=sn9" from being
  // used, which is listed as SN9.
  common::mdns::Responder responder(
      common::mdns::Instance("ABC 1234_00A1B2", "dev1", {127, 0, 0, 9},
                             {"mac=00:11:22:aa:bb:cc", "firmware=V1.2 build 3", "location=a=b", "serial",
                              "serial=sn9", "productLine=switch"}));
  Install();
  Start();
  auto search = Json("POST", "/dm-api/v1/devices/search", R"({"productLine":["switch"],"mdns":true})");
  EXPECT_EQ(search.status, 202);
  EXPECT_EQ(Calls("BroadcastSearch").size(), 1u);
  nlohmann::json list;
  // The 202 does not wait for mDNS answers, so the list is asked up to 50 times, 100 ms apart,
  // which allows at least five seconds before the assertion below fails.
  for (int i = 0; i < 50; ++i) {
    list = List("?protocolData=local");
    if (list["count"] == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(list["count"], 1) << list.dump();
  EXPECT_EQ(
      list["data"][0]["protocolData"]["local"].dump(),
      R"({"deviceStatus":{"initStatus":"Initialized","lockStatus":"Locked"},"fromLib":"mdns","productLine":"switch"})");
  // The id is generated anew in each run and the protocol data has just been checked. Without
  // these two, the record has fixed values and can be compared as one string.
  list["data"][0].erase("deviceId");
  list["data"][0].erase("protocolData");
  // The device name keeps the backslash that mDNS puts before a blank, doubled here by JSON, while
  // the model name is the part before the underscore with a plain blank. The MAC address
  // 00:11:22:aa:bb:cc is stored as 001122AABBCC.
  EXPECT_EQ(
      list["data"][0].dump(),
      R"({"deviceName":"ABC\\ 1234_00A1B2","firmwareVersion":"V1.2 build 3","ip":"127.0.0.9","location":"a=b",)"
      R"("mac":"001122AABBCC","modelName":"ABC 1234","protocol":["local"],"serialNumber":"SN9"})");
  EXPECT_GE(responder.Questions(), 1);
}

TEST_F(PraxDeviceTest, AnMDNSSearchThatCannotBrowseLeavesTheHubRunning) {
  // The namespace's loopback interface carries no multicast.
  Install();
  Start();
  // The answer is still 202, because browsing fails only after the search has been accepted; the
  // failure shows in the hub's output and not in the reply.
  auto search = Json("POST", "/dm-api/v1/devices/search", R"({"productLine":["switch"],"mdns":true})");
  EXPECT_EQ(search.status, 202);
  EXPECT_TRUE(daemon_->WaitForOutput("Failed to browse: ", 10s)) << daemon_->Output();
  EXPECT_EQ(Curl("GET", "/_/ping").status, 200);
  // A failed browse must not block the next search, so the same request has to be accepted again.
  EXPECT_EQ(Json("POST", "/dm-api/v1/devices/search", R"({"productLine":["switch"],"mdns":true})").status,
            202);
  EXPECT_EQ(List()["count"], 0);
}

// An unknown picture is answered with 404, unlike an unknown device, for which the device routes
// answer 400.
TEST_F(PraxDeviceTest, DevicePictures) {
  Install();
  Start();
  auto png = Curl("GET", "/_/device-images/switch.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(Curl("GET", "/_/device-images/none.png").status, 404);
  EXPECT_EQ(Curl("GET", "/_/device-images/../device-templates/index.yaml").status, 404);
}

// Jobs go on after the request that made them has been answered, so these tests wait with Settled
// before they judge an outcome or count library calls. Upper gives an id in capitals, to show that
// ids match in any letter case.
class PraxJobTest : public PraxDeviceTest {
 protected:
  // Waits until the job has left the states before its run ended.
  nlohmann::json Settled(int64_t id) {
    // Asks up to 200 times, 50 ms apart, so it waits ten seconds or a little more. Any other
    // status counts as ended, even an absent one, so callers have to check which status came back.
    // On a time-out the failure is recorded and the last record returned, and the caller's checks
    // still run.
    nlohmann::json job;
    for (int i = 0; i < 200; ++i) {
      job = Curl("GET", "/dm-api/v1/jobs/" + std::to_string(id)).Json()["data"];
      std::string status = job.value("status", "");
      if (status != "idle" && status != "scheduling" && status != "in-progress") return job;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job " << id << " did not end: " << job;
    return job;
  }
  std::string Upper(std::string text) {
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the step through unsigned char.
    for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  }
};

// Secrets reach a job in two ways, from the vault and in its own payload. Either way the library
// must get them in the clear, while the job list, the secrets list, the log file and the console
// must not show them.
TEST_F(PraxJobTest, JobsRunWithTheVaultsCredentialsAndKeepNoSecret) {
  Install();
  Script({{"replies", {{"Reboot", R"({"result":1})"}, {"ImportConfig", R"({"result":0})"}}}});
  Start();
  std::string id = Create(R"([{"serialNumber":"s","mac":"m1","modelName":"TSW-2008","protocol":["local"]}])");
  std::string base = "/dm-api/v1/devices/" + id;

  // Stored under the id in capitals and listed under the lower-case one, so both spellings mean
  // the same entry. The list shows the user name alone and leaves the password and token out.
  auto put = Json("PUT", "/dm-api/v1/secrets/" + Upper(id),
                  R"({"globalPassword":"vault-pw-1","globalUsername":"admin","httpsToken":"vault-tok-2"})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(Curl("GET", "/dm-api/v1/secrets").body,
            R"({"data":{")" + id + R"(":{"globalUsername":"admin"}}})");

  // At once.
  auto async = Json("POST", base + "/system/operation/reboot?async=true", R"({"timeout":9})");
  // The 202 and its "success" say only that the job was taken on. How the reboot went is found in
  // the job's record.
  EXPECT_EQ(async.status, 202);
  EXPECT_EQ(async.body, R"({"data":{"code":1,"result":"success"}})");
  // The reply does not name the job, so it is looked up by its action; the count of 1 makes
  // data[0] the right one.
  auto list = Curl("GET", "/dm-api/v1/jobs?action=reboot").Json();
  ASSERT_EQ(list["count"], 1) << list;
  auto rebooted = Settled(list["data"][0]["jobId"]);
  EXPECT_EQ(rebooted["status"], "success");
  EXPECT_EQ(rebooted["errorMessage"], "success");
  EXPECT_EQ(rebooted["result"].dump(), R"({"code":1,"result":"success"})");
  EXPECT_EQ(rebooted["payload"].dump(), R"({"timeout":9})");
  auto reboots = Calls("Reboot");
  ASSERT_EQ(reboots.size(), 1u);
  // The request carried no credentials: all three come from the vault entry of the device.
  EXPECT_EQ(reboots[0]["argument"]["secrets"].dump(),
            R"({"globalPassword":"vault-pw-1","globalUsername":"admin","httpsToken":"vault-tok-2"})");

  // Through the job route, the device named in capitals; the configuration
  // password is masked in the record and reaches the library.
  common::testing::WriteFile(root_ / "image.cfg", "config");
  // This upload stores site.cfg and makes the first import job. The job route below names the same
  // stored file but brings a different password, so the two calls can be told apart.
  auto up = Curl("POST", base + "/system/configuration?async=true",
                 {"-F", "file=@" + (root_ / "image.cfg").string() + ";filename=site.cfg", "-F",
                  "configPassword=cfg-pw-3"});
  EXPECT_EQ(up.status, 202) << up.body;
  auto made = Json("POST", "/dm-api/v1/jobs",
                   nlohmann::json{{"deviceIdList", {Upper(id)}},
                                  {"action", "importConfig"},
                                  {"payload", {{"filePath", "site.cfg"}, {"configPassword", "cfg-pw-4"}}}}
                       .dump());
  ASSERT_EQ(made.status, 200) << made.body;
  // The answer to the creator shows the job as idle, with the device id in lower case and the
  // password already masked, although the job still has to pass the real one to the library.
  auto job = made.Json()["data"][0];
  EXPECT_EQ(job["deviceId"], id);
  EXPECT_EQ(job["status"], "idle");
  EXPECT_EQ(job["payload"]["configPassword"], "******");
  // The library answers this import with result 0, which the record turns into a failure with the
  // message "noop"; result 1 was a success for the reboot above.
  auto imported = Settled(job["jobId"]);
  EXPECT_EQ(imported["status"], "failure");
  EXPECT_EQ(imported["errorMessage"], "noop");
  auto imports = Calls("ImportConfig");
  ASSERT_EQ(imports.size(), 2u);
  // A set, so that the check does not depend on which of the two jobs reached the library first.
  std::set<std::string> passwords;
  for (const auto& call : imports) {
    passwords.insert(call["argument"]["input"]["configPassword"].get<std::string>());
    EXPECT_EQ(call["argument"]["input"]["filePath"],
              fs::canonical(root_ / "tmp/devicemgr/upload/site.cfg").string());
  }
  EXPECT_EQ(passwords, (std::set<std::string>{"cfg-pw-3", "cfg-pw-4"}));

  // Three jobs in all: the reboot and the two imports. The raw text of the list is kept so that it
  // can be searched for the secrets.
  auto all = Curl("GET", "/dm-api/v1/jobs?limit=-1");
  EXPECT_EQ(all.Json()["count"], 3);
  for (const std::string secret : {"vault-pw-1", "vault-tok-2", "cfg-pw-3", "cfg-pw-4"}) {
    EXPECT_THAT(all.body, Not(HasSubstr(secret)));
    EXPECT_THAT(Curl("GET", "/dm-api/v1/secrets").body, Not(HasSubstr(secret)));
    EXPECT_THAT(ReadFile(root_ / "log/application.log"), Not(HasSubstr(secret)));
    EXPECT_THAT(daemon_->Output(), Not(HasSubstr(secret)));
  }
}

// A cross-site form can post text/plain (or a form encoding) without asking
// first: no route decodes a body that is not declared JSON, and none acts on
// one.
TEST_F(PraxJobTest, BodiesNotDeclaredJSONAreNeverDecoded) {
  Install();
  Script({{"replies", {{"ExecCLI", R"({"execResult":1,"response":"ok"})"}}}});
  Start();
  std::string id = Create(R"([{"serialNumber":"s","mac":"m1","modelName":"TSW-2008","protocol":["local"]}])");
  std::string base = "/dm-api/v1/devices/" + id;
  // The start time in the year 2200 keeps the job waiting throughout the test. That gives the
  // cancel case a job it may still cancel, and no reboot runs in between.
  const std::string later = R"({"deviceIdList":[")" + id +
                            R"("],"action":"reboot","schedule":{"startTime":"2200-01-01T00:00:00Z"}})";
  auto scheduled = Json("POST", "/dm-api/v1/jobs", later);
  ASSERT_EQ(scheduled.status, 200) << scheduled.body;
  std::string job = "/dm-api/v1/jobs/" + std::to_string(scheduled.Json()["data"][0]["jobId"].get<int64_t>());

  const std::string refusal = "request Content-Type isn't application/json";
  // One request, sent first under the two wrong types and later as JSON. Method, path and body
  // stay the same, so the declared type alone decides between the refusal and the status given
  // here.
  struct Case {
    std::string name, method, path, body;
    std::string refused;  // the answer to the body under another type
    int status;           // under application/json
  };
  // Each body has to be valid, because the second loop sends it as JSON and expects it to work.
  // The cancel would also give away an earlier request that had been acted on, since a job can be
  // cancelled only once. The two settings routes put a prefix of their own before the refusal.
  const Case cases[] = {
      {"session settings", "PUT", "/sessions/configuration", "{}", Error400("invalid input, err: " + refusal),
       200},
      {"event log settings", "PUT", "/events/configuration", "{}", Error400("invalid input, err: " + refusal),
       200},
      {"new devices", "POST", "/dm-api/v1/devices",
       R"([{"serialNumber":"s2","mac":"m2","modelName":"TSW-2008","protocol":["local"]}])", Error400(refusal),
       200},
      {"a device's secrets", "PUT", "/dm-api/v1/secrets/" + id, R"({"globalUsername":"admin"})",
       Error400(refusal), 200},
      {"a new job", "POST", "/dm-api/v1/jobs", later, Error400(refusal), 200},
      {"a job's cancel", "PATCH", job, R"({"status":"canceled"})", Error400(refusal), 200},
      {"a search", "POST", "/dm-api/v1/devices/search", R"({"productLine":["switch"],"timeout":1})",
       Error400(refusal), 202},
      {"an interface", "PATCH", base + "/network/interface/1", R"({"enable":true})", Error400(refusal), 200},
      {"a feature's input", "POST", base + "/system/operation/exec-cli", R"({"commands":"show"})",
       Error400(refusal), 200},
  };
  for (const auto& c : cases) {
    for (const std::string type : {"text/plain", "application/x-www-form-urlencoded"}) {
      auto a = Curl(c.method, c.path, {"-H", "Content-Type: " + type, "--data-binary", c.body});
      EXPECT_EQ(a.status, 400) << c.name << " as " << type;
      EXPECT_EQ(a.body, c.refused) << c.name << " as " << type;
    }
  }
  // Nothing was acted on: one device, one job, no secret, no search, no command.
  EXPECT_EQ(List()["count"], 1);
  EXPECT_EQ(Curl("GET", "/dm-api/v1/jobs").Json()["count"], 1);
  EXPECT_EQ(Curl("GET", "/dm-api/v1/secrets").body, R"({"data":{}})");
  EXPECT_EQ(Calls("ExecCLI").size(), 0u);
  EXPECT_EQ(Calls("BroadcastSearch").size(), 0u);

  // Runs after the counts above, because these requests do take effect. Without this second pass,
  // the refusals could just as well come from a wrong path or a bad body.
  for (const auto& c : cases) {
    auto a = Json(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_THAT(a.body, Not(HasSubstr(refusal))) << c.name;
  }
  // The second device is the one from the "new devices" case, and the single ExecCLI call comes
  // from the "feature's input" case.
  EXPECT_EQ(List()["count"], 2);
  EXPECT_EQ(Calls("ExecCLI").size(), 1u);
}

// Takes jobs through the ways they can end: refused at creation, cancelled while waiting, run by a
// cron schedule, or failed because the runner cannot handle the action.
TEST_F(PraxJobTest, CreationErrorsCancelDeleteAndCron) {
  Install();
  Script({{"replies", {{"Reboot", R"({"result":1})"}}}});
  Start();
  std::string id = Create(R"([{"serialNumber":"s","mac":"m1","modelName":"TSW-2008","protocol":["local"]}])");
  const std::string unknown = "11111111-2222-4333-8444-555555555555";
  struct Case {
    std::string body, message;
  };
  // Each body breaks one rule. The fourth names the same device twice, the second time in
  // capitals, and gets the same answer as an unknown id. Messages about the form of the body begin
  // with "invalid request payload", those from the checks on cron expression and file path with
  // "create job failed".
  for (const auto& c : std::vector<Case>{
           {R"({"deviceIdList":[")" + id + R"("]})", "missing required field: action"},
           {R"({"deviceIdList":[],"action":"reboot"})", "missing required field: deviceIdList"},
           {R"({"deviceIdList":[")" + unknown + R"("],"action":"reboot"})", "device not found"},
           {R"({"deviceIdList":[")" + id + R"(",")" + Upper(id) + R"("],"action":"reboot"})",
            "device not found"},
           {R"({"deviceIdList":"x","action":"reboot"})",
            "invalid request payload, err: field \"deviceIdList\" must be an array"},
           {R"({"deviceIdList":[")" + id + R"("],"action":"reboot","schedule":{"startTime":"soon"}})",
            "invalid request payload, err: parsing time \"soon\": not an RFC 3339 date and time"},
           {R"({"deviceIdList":[")" + id + R"("],"action":"reboot","schedule":{"cron":"* * *"}})",
            "create job failed, err: invalid cron expression: expected exactly 6 fields, found 3: * * *"},
           {R"({"deviceIdList":[")" + id +
                R"("],"action":"firmwareUpgrade","payload":{"filePath":"/etc/passwd"}})",
            "create job failed, err: invalid file path: only files uploaded to the hub can be used"},
       }) {
    auto a = Json("POST", "/dm-api/v1/jobs", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, Error400(c.message)) << c.body;
  }
  // No refused request left a job behind. An empty list is sent as [] and not as null, with the
  // default limit of 20.
  EXPECT_EQ(Curl("GET", "/dm-api/v1/jobs").body, R"({"count":0,"data":[],"limit":20,"offset":0})");

  // A start time an hour ahead waits; cancelling keeps the spelling given.
  auto later = Json("POST", "/dm-api/v1/jobs",
                    R"({"deviceIdList":[")" + id +
                        R"("],"action":"reboot","schedule":{"startTime":"2200-01-01T00:00:00Z"}})");
  ASSERT_EQ(later.status, 200) << later.body;
  std::string job = "/dm-api/v1/jobs/" + std::to_string(later.Json()["data"][0]["jobId"].get<int64_t>());
  // A job with a start time waits as "scheduling", whereas one without a schedule is shown as
  // "idle" when it is made.
  EXPECT_EQ(later.Json()["data"][0]["status"], "scheduling");
  auto done = Json("PATCH", job, R"({"status":"done"})");
  EXPECT_EQ(done.body, Error400("unsupported status value: done. only 'canceled' is allowed."));
  EXPECT_EQ(Json("PATCH", job, "not json").body, Error400("invalid request payload"));
  auto canceled = Json("PATCH", job, R"({"status":"CANCELED"})");
  EXPECT_EQ(canceled.status, 200);
  EXPECT_EQ(canceled.Json()["data"]["status"], "CANCELED");
  // The status is now CANCELED, neither idle nor scheduling, so a second cancel is refused even
  // with the accepted word.
  EXPECT_EQ(
      Json("PATCH", job, R"({"status":"canceled"})").body,
      Error400(
          "job status can only be changed to 'canceled' if the current status is 'idle' or 'scheduling'"));
  EXPECT_EQ(Json("PATCH", "/dm-api/v1/jobs/999", R"({"status":"canceled"})").body, Error400("job not found"));
  // Reading an unknown job answers with a plain string under "error", while PATCH and DELETE use
  // the object with code and message. An id that is no number is treated like an unknown one.
  auto missing = Curl("GET", "/dm-api/v1/jobs/999");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"the job cannot be found"})");
  EXPECT_EQ(Curl("GET", "/dm-api/v1/jobs/x").body, R"({"error":"the job cannot be found"})");
  // A cancelled job stays on record until it is deleted. The 204 has no body, and deleting again
  // finds nothing.
  auto deleted = Curl("DELETE", job);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(Curl("DELETE", job).body, Error400("job not found"));

  // A cron job runs on the daemon's own clock, every second.
  auto cron =
      Json("POST", "/dm-api/v1/jobs",
           R"({"deviceIdList":[")" + id + R"("],"action":"reboot","schedule":{"cron":"* * * * * *"}})");
  ASSERT_EQ(cron.status, 200) << cron.body;
  // The expression has six fields, as the refusal of "* * *" above demands, and six stars make the
  // job due every second, so Settled need not wait long for the first run.
  EXPECT_EQ(cron.Json()["data"][0]["status"], "scheduling");
  auto ran = Settled(cron.Json()["data"][0]["jobId"]);
  EXPECT_EQ(ran["status"], "success");
  // At least one, because further runs may have started between the settled status and this check.
  EXPECT_GE(Calls("Reboot").size(), 1u);
  // Takes the job away, as its schedule would otherwise stay due every second for the rest of the
  // test.
  EXPECT_EQ(Curl("DELETE", "/dm-api/v1/jobs/" + std::to_string(ran["jobId"].get<int64_t>())).status, 204);
  // A job for an action the runner has no input for ends in error.
  auto cli = Json("POST", "/dm-api/v1/devices/" + id + "/system/operation/exec-cli?async=true",
                  R"({"commands":"show"})");
  // The request is accepted although the job cannot work: the action is turned down only when the
  // job runs, so the error is in the record and not in this reply. Without async the same action
  // works, as FeatureOperationErrors shows.
  EXPECT_EQ(cli.status, 202);
  auto listed = Curl("GET", "/dm-api/v1/jobs?action=execCLI").Json();
  ASSERT_EQ(listed["count"], 1);
  auto failed = Settled(listed["data"][0]["jobId"]);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["errorMessage"], "unknown action: execCLI");
}

}  // namespace
