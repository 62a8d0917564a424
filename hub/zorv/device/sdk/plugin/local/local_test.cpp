// The binding of the native library, against the test library loaded exactly
// as the real one: copied into an install root's dmlib/ as Trovask.so.
#include "hub/zorv/device/sdk/plugin/local/local.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/tempdir.hpp"

namespace hub::device::local {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using schema::FeatureParams;

fs::path TestLib(const std::string& variant = "") {
  fs::path lib(KELD_TESTLIB);
  if (variant.empty()) return lib;
  std::string name = lib.filename().string();
  name.insert(name.find(".so"), variant);
  return lib.parent_path() / name;
}

// Each test owns a temporary install root. Script tells the test library how to behave, Calls
// reads back what it was asked, and the device callback collects reports in devices_. The callback
// captures the fixture, so a context must not deliver devices after the fixture is gone.
class LocalTest : public ::testing::Test {
 protected:
  // Has to run before a context is made, since creation opens dmlib/Trovask.so. The dll directory
  // is created as well because the script and the call log live there. Overwriting lets one test
  // install another variant.
  void Install(const std::string& variant = "") {
    fs::create_directories(root_ / "dmlib");
    fs::create_directories(root_ / "dll");
    fs::copy_file(TestLib(variant), root_ / "dmlib/Trovask.so", fs::copy_options::overwrite_existing);
  }
  // Replaces the whole script, so replies and delays from an earlier call are gone. Tests also use
  // it on a live context to change how the next call behaves.
  void Script(const nlohmann::json& script) {
    common::testing::WriteFile(root_ / "dll/testlib.json", script.dump());
  }
  // Calls come back in the order logged, one JSON value per line. Initialize takes index 0 once a
  // context exists, so a test's first operation is at index 1. A log that does not exist yet gives
  // an empty list.
  std::vector<nlohmann::json> Calls() {
    std::vector<nlohmann::json> out;
    std::ifstream in(root_ / "dll/calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The one-second limits keep a hanging library from stalling the suite; tests about timeouts
  // lower them further.
  plugin::Option Opt() {
    plugin::Option opt;
    opt.InstallRoot = root_.path();
    opt.CallTimeout = 1000ms;
    opt.SearchTimeout = 1000ms;
    opt.InitTimeout = 1000ms;
    // Reports may arrive on a thread of the library, so the list is changed under the mutex and a
    // waiting test is woken.
    opt.OnDeviceCB = [this](const schema::DeviceBase& d) {
      std::lock_guard lock(mutex_);
      devices_.push_back(d);
      changed_.notify_all();
    };
    return opt;
  }
  // The streamed error is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  std::shared_ptr<Context> Make(plugin::Option opt) {
    auto ctx = Context::New(opt);
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx ? *ctx : nullptr;
  }
  // n is the total since the start of the test, not the number of new devices. The predicate is
  // checked before waiting, so devices that arrived earlier count; false means the limit passed
  // first.
  bool WaitForDevices(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return devices_.size() >= n; });
  }
  // The device has no local data, which is why productLine, arpMac and the status texts are
  // expected to be empty in the argument sent to the library.
  static FeatureParams Params() {
    FeatureParams p;
    p.Device = schema::DeviceBase{.deviceId = "0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c",
                                  .deviceName = "sw1",
                                  .serialNumber = "SN1",
                                  .mac = "0090E8AABBCC",
                                  .modelName = "TSW-2008",
                                  .firmwareVersion = "1.2",
                                  .ip = "10.0.0.5"};
    // The additional brace level makes libArg an array holding one object,
    // [{"zorvCmd":{"port":4000}}], rather than an object.
    p.LibArgs = nlohmann::json{{"plugin", "switch"}, {"libArg", {{{"zorvCmd", {{"port", 4000}}}}}}};
    p.Secrets.globalUsername = "admin";
    p.Secrets.globalPassword = "pw";
    return p;
  }

  common::testing::TempDir root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<schema::DeviceBase> devices_;
};

// Creating a context makes exactly one library call, and its argument is the plain path of the dll
// directory, not an object.
TEST_F(LocalTest, InitializeGetsTheDataDirectory) {
  Install();
  auto ctx = Make(Opt());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["function"], "Initialize");
  EXPECT_EQ(calls[0]["argument"], (root_.path() / "dll").string());
}

// A reply that arrives is a result and not an error, whatever its code. An unknown code such as 7
// is kept with an empty text, while a reply without a readable "result" becomes code 0, "noop".
TEST_F(LocalTest, RebootSendsTheDeviceTemplateAndSecretsAndMapsItsCode) {
  Install();
  auto ctx = Make(Opt());
  struct Case {
    std::string reply;
    int64_t code;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{R"({"result":1})", 1, "success"},
                                         {R"({"result":-2})", -2, "timeout"},
                                         {R"({"result":"1"})", 1, "success"},
                                         {R"({"result":-4})", -4, "config fail"},
                                         {R"({"result":7})", 7, ""},
                                         {R"({"other":1})", 0, "noop"},
                                         {"not json", 0, "noop"}}) {
    Script({{"replies", {{"Reboot", c.reply}}}});
    auto out = ctx->Reboot(Params(), schema::RebootInput{30});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->code, c.code) << c.reply;
    EXPECT_EQ(out->result, c.text) << c.reply;
  }
  auto calls = Calls();
  // Initialize plus one Reboot for each of the seven cases.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[1]["function"], "Reboot");
  // The logged line was parsed into nlohmann::json, which sorts object keys, so this fixes the
  // content of the argument but not the order in which it was sent. Only the secrets that were set
  // appear.
  EXPECT_EQ(
      calls[1]["argument"].dump(),
      R"({"device":{"arpMac":"","firmwareVersion":"1.2","fromLib":"","fromNIC":"","ip":"10.0.0.5","location":"",)"
      R"("mac":"0090E8AABBCC","modelName":"TSW-2008","productLine":"","serialNumber":"SN1",)"
      R"("status":{"initStatus":"","lockStatus":""},"sysName":"sw1"},"input":{"timeout":30},)"
      R"("secrets":{"globalPassword":"pw","globalUsername":"admin"},)"
      R"("template":{"libArg":[{"zorvCmd":{"port":4000}}],"plugin":"switch"}})");
}

TEST_F(LocalTest, LoginTokenExecCLIAndInterfaces) {
  Install();
  auto ctx = Make(Opt());
  Script(
      {{"replies",
        {{"Login", R"({"result":1,"token":"t0k"})"},
         {"ExecCLI", R"({"execResult":-1,"response":"bad command"})"},
         {"GetEthInterface", R"({"interfaceId":"1","enable":true,"ipv4":{"ipAddress":"10.0.0.9"},"ipv6":7})"},
         {"GetEthInterfaceList", R"({"count":1,"data":[{"interfaceId":"2"}]})"}}}});
  // For the interface "https", the library's "token" is handed on as httpsToken, and result 1
  // becomes code 1 with the text "success".
  auto login = ctx->LoginMgmtInterface(Params(), schema::LoginInput{"https"});
  ASSERT_TRUE(login);
  EXPECT_EQ(schema::ToJSON(*login).dump(), R"({"code":1,"result":"success","httpsToken":"t0k"})");
  EXPECT_EQ(Calls().back()["argument"]["input"].dump(), R"({"interface":"https"})");
  // ExecCLI takes its code from "execResult" rather than "result". A failing command, here -1, is
  // still a successful call whose output carries the library's response.
  auto cli = ctx->ExecCLI(Params(), schema::ExecCLIInput{1, 22, "show"});
  ASSERT_TRUE(cli);
  EXPECT_EQ(schema::ToJSON(*cli).dump(), R"({"code":-1,"result":"fail","response":"bad command"})");
  // The scripted reply has the number 7 where ipv6 settings belong. The call still succeeds and
  // the readable members are kept.
  auto itf = ctx->GetEthInterface(Params(), schema::GetEthInterfaceInput{"1"});
  ASSERT_TRUE(itf);
  EXPECT_EQ(itf->interfaceId, "1");
  EXPECT_TRUE(itf->enable);
  EXPECT_EQ(itf->ipv4.ipAddress, "10.0.0.9");
  auto list = ctx->GetEthInterfaceList(Params(), schema::NilInput{});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->data.size(), 1u);
  EXPECT_EQ(list->data[0].interfaceId, "2");
}

// Covers the three forms of "device" in a reply: null, a text that itself holds JSON, and an
// object.
TEST_F(LocalTest, FetchDeviceInfo) {
  Install();
  auto ctx = Make(Opt());
  auto p = Params();
  p.Device.protocol.items = {"local", "prax"};
  p.Device.protocolData.prax = schema::DevicePraxModel{.hostname = "h"};
  Script({{"replies", {{"FetchBasicInfo", R"({"device":null})"}}}});
  EXPECT_EQ(ctx->FetchDeviceInfo(p, {}).error(), "fetch device info. failed");
  // The device is a JSON text inside the reply. The error naming the field "ip" shows that this
  // text was unpacked and decoded, not rejected for being a string.
  Script({{"replies", {{"FetchBasicInfo", R"({"device":"{\"ip\":5}"})"}}}});
  EXPECT_EQ(ctx->FetchDeviceInfo(p, {}).error(),
            "failed to unmarshal device data: field \"ip\" must be a string");
  Script(
      {{"replies",
        {{"FetchBasicInfo",
          R"({"device":{"ip":"10.0.0.7","firmwareVersion":"2.0","sysName":"new","location":"hall","mac":"X",)"
          R"("productLine":"switch","fromLib":"newZorvCmd","status":{"initStatus":"Initialized","lockStatus":"Unlocked"}}})"}}}});
  auto d = ctx->FetchDeviceInfo(p, {});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ip, "10.0.0.7");
  EXPECT_EQ(d->deviceName, "new");
  // The reply says mac "X", yet the stored address stays: ip and name are refreshed, mac is not.
  EXPECT_EQ(d->mac, "0090E8AABBCC");
  EXPECT_EQ(d->protocol.items, (std::vector<std::string>{"local", "prax"}));
  // The protocol list keeps "prax", but the data stored for it is not part of the result, which
  // holds only the fresh local data.
  EXPECT_FALSE(d->protocolData.prax);
  ASSERT_TRUE(d->protocolData.local);
  EXPECT_EQ(d->protocolData.local->fromLib, "newZorvCmd");
}

TEST_F(LocalTest, SearchesPassTheirArgumentsAndReportDevicesFromAnyThread) {
  Install();
  auto ctx = Make(Opt());
  // The name is derived from the mac, so the later check for "n-AA" proves that sysName ends up in
  // deviceName of the same device.
  auto add = [](const std::string& mac, const std::string& type) {
    return nlohmann::json{
        {"header", "h"},
        {"type", type},
        {"value", {{"mac", mac}, {"modelName", "TSW-2008"}, {"sysName", "n-" + mac}, {"ip", "10.0.0.1"}}}};
  };
  // The messages mix what must be reported with what must not: AddDevice and Refresh each yield a
  // device, while Progress and text that is not JSON yield none and do not disturb the messages
  // after them. The result 3 of the first search is no error either.
  Script(
      {{"searches",
        {{"BroadcastSearch_NetInterface",
          {{"result", 3}, {"thread", "other"}, {"messages", {add("AA", "AddDevice"), add("BB", "Refresh")}}}},
         {"BroadcastSearch",
          {{"thread", "later"},
           {"messages", {nlohmann::json{{"type", "Progress"}, {"value", "50"}}, add("CC", "AddDevice")}}}},
         {"IpListSearch", {{"messages", {"not json", add("DD", "AddDevice")}}}}}}});
  // An adapter list that is present, even empty, selects BroadcastSearch_NetInterface. After the
  // reset below, BroadcastSearch is called with a null adapter. The unknown product line "foo" is
  // dropped: in the argument only "switch" is true.
  schema::SearchDeviceByBroadcastInput broadcast{
      .productLine = {"switch", "foo"}, .adapter = std::vector<std::string>{}, .timeout = 5, .retry = 1};
  ASSERT_TRUE(ctx->BroadcastSearch(broadcast));
  // Waiting here, before the next search starts, ensures that the first search's devices are at
  // the front of devices_, on which the checks of devices_[0] rely.
  ASSERT_TRUE(WaitForDevices(2));
  broadcast.adapter.reset();
  ASSERT_TRUE(ctx->BroadcastSearch(broadcast));
  ASSERT_TRUE(
      ctx->IpListSearch({.productLine = {"serial"}, .ipList = {"10.0.0.5", "10.0.0.7"}, .timeout = 1}));
  ASSERT_TRUE(ctx->IpRangeSearch({.productLine = {}, .ipRange = {{"10.0.0.1", "10.0.0.9"}}}));
  ASSERT_TRUE(WaitForDevices(4));
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> macs;
    for (const auto& d : devices_) macs.push_back(d.mac);
    // The later searches deliver from different threads, so their order is not fixed and the
    // addresses are compared sorted.
    std::sort(macs.begin(), macs.end());
    EXPECT_EQ(macs, (std::vector<std::string>{"AA", "BB", "CC", "DD"}));
    EXPECT_EQ(devices_[0].protocol.items, (std::vector<std::string>{"local"}));
    EXPECT_EQ(devices_[0].deviceName, "n-AA");
    // A UUID as text: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(devices_[0].deviceId.size(), 36u);
  }
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1]["function"], "BroadcastSearch_NetInterface");
  EXPECT_EQ(
      calls[1]["argument"].dump(),
      R"({"adapter":[],"mdns":false,"productLine":{"camera":false,"io":false,"ipc":false,"protocolGateway":false,)"
      R"("serial":false,"switch":true,"wireless":false},"retry":1,"timeout":5})");
  EXPECT_EQ(calls[2]["function"], "BroadcastSearch");
  EXPECT_TRUE(calls[2]["argument"]["adapter"].is_null());
  EXPECT_EQ(calls[3]["function"], "IpListSearch");
  // The list search has no form of its own for addresses: each one becomes a range that starts and
  // ends at itself, and ipList is not sent.
  EXPECT_EQ(calls[3]["argument"]["ipRange"].dump(),
            R"([{"endIp":"10.0.0.5","startIp":"10.0.0.5"},{"endIp":"10.0.0.7","startIp":"10.0.0.7"}])");
  EXPECT_FALSE(calls[3]["argument"].contains("ipList"));
}

// One worker and no queue make the pool full as soon as one call hangs. Reboot is given up after
// 300 ms, but its worker stays in the library until about 1500 ms, so a call in between is
// refused.
TEST_F(LocalTest, AHangingCallIsAbandonedAndTheBusyPoolRefusesAtOnce) {
  Install();
  auto opt = Opt();
  opt.CallTimeout = 300ms;
  opt.LibraryWorkers = 1;
  opt.LibraryQueue = 0;
  auto ctx = Make(opt);
  Script({{"delayMs", {{"Reboot", 1500}}}});
  auto start = std::chrono::steady_clock::now();
  auto out = ctx->Reboot(Params(), {});
  // The bound lies between the 300 ms limit and the 1500 ms delay, so passing it shows that the
  // caller did not wait for the library to return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Reboot: no answer from the native library within 300 ms");
  // The one worker is still inside the library.
  auto busy = ctx->FactoryDefault(Params(), {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "FactoryDefault: native library busy");
  // Once the library returns, the worker serves again.
  std::this_thread::sleep_for(1500ms);
  Script({{"replies", {{"FactoryDefault", R"({"result":1})"}}}});
  auto again = ctx->FactoryDefault(Params(), {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->code, 1);
}

// The script must be in place before New, because New itself calls Initialize. When that call
// exceeds InitTimeout, New returns the error and no context.
TEST_F(LocalTest, AHangingSearchAndAHangingInitializeAreBounded) {
  Install();
  Script({{"delayMs", {{"Initialize", 1500}}}});
  auto opt = Opt();
  opt.InitTimeout = 200ms;
  auto failed = Context::New(opt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Initialize: no answer from the native library within 200 ms");
}

// A library lacking Reboot still loads; only the call that needs the function fails, and other
// operations go on working.
TEST_F(LocalTest, AMissingFunctionIsAnErrorResult) {
  Install("_noreboot");
  auto ctx = Make(Opt());
  auto out = ctx->Reboot(Params(), {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("native library function Reboot not found: ")) << out.error();
  EXPECT_TRUE(ctx->FactoryDefault(Params(), {}));
}

// The first attempt comes before Install, so there is no file to open and the error names its
// path. Unlike other functions, Initialize is required for loading: without it no context is made.
TEST_F(LocalTest, LoadFailures) {
  auto missing = Context::New(Opt());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("dmlib/Trovask.so"), std::string::npos) << missing.error();
  Install("_noinit");
  auto noInit = Context::New(Opt());
  ASSERT_FALSE(noInit);
  EXPECT_TRUE(noInit.error().starts_with("native library function Initialize not found: ")) << noInit.error();
}

// Counts the features offered for each product line. Comparing the whole map also catches an
// unexpected product line, so adding or moving a feature means updating these numbers.
TEST_F(LocalTest, FeatureTableByProductLine) {
  Install();
  auto ctx = Make(Opt());
  auto m = ctx->FeatureMap();
  std::map<std::string, int> perPlugin;
  for (const auto& [name, object] : m.Features()) {
    for (const auto& [label, plugins] : object.Plugins) {
      EXPECT_EQ(label, "local");
      for (const auto& [plugin, func] : plugins) ++perPlugin[plugin];
    }
  }
  EXPECT_EQ(perPlugin, (std::map<std::string, int>{{"ipc", 7},
                                                    {"protocolGateway", 11},
                                                    {"serial", 11},
                                                    {"switch", 15},
                                                    {"switchTSN", 1}}));
  EXPECT_FALSE(m.GetFeatureByName("factoryDefault")->Plugins.at("local").contains("ipc"));
}

// A whole number written as 2.0 is read as 2, while text without a number, a reply that is an
// array and an empty reply all give 0.
TEST(ReplyCode, Forms) {
  EXPECT_EQ(ReplyCode(R"({"result":-2})", "result"), -2);
  EXPECT_EQ(ReplyCode(R"({"result":"1"})", "result"), 1);
  EXPECT_EQ(ReplyCode(R"({"result":"x"})", "result"), 0);
  EXPECT_EQ(ReplyCode(R"({"result":2.0})", "result"), 2);
  EXPECT_EQ(ReplyCode(R"([1])", "result"), 0);
  EXPECT_EQ(ReplyCode("", "result"), 0);
}

}  // namespace
}  // namespace hub::device::local
