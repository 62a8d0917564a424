/*
 * Runs the SDK's device table and its feature dispatch against real databases instead of mocks.
 * The table tests run once per engine, SQLite and PostgreSQL, with the native library switched
 * off. The dispatch tests use SQLite and a test library that answers from a JSON file. Both
 * fixtures build the schema first and pass the open client in through the plugin option, so the
 * SDK under test works on a fresh device table. Tests then go through the SDK's public calls and
 * compare returned rows, error texts and output JSON.
 */
#include "hub/zorv/device/sdk/sdk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/runtime/database/pgtest.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::device::sdk {
namespace {

namespace fs = std::filesystem;
using schema::CreateDeviceInput;
using schema::DeviceBase;

// The engine name serves three purposes: it chooses the empty database, the driver and the
// directory of the migration script. A new engine therefore needs the same name in all three
// places.
std::shared_ptr<database::DBClient> OpenDevices(const std::string& engine, const fs::path& dir) {
  auto target = database::pgtest::EmptyDatabase(engine, dir);
  EXPECT_TRUE(target) << target.error();
  auto orm = database::Orm::Open(engine, *target);
  EXPECT_TRUE(orm) << orm.error();
  auto script = common::testing::ReadFile(fs::path(KELD_SOURCE_DIR) / "hub/default/devicemgr/dbmigration" /
                                          engine / "1_device.up.sql");
  // The client is handed out only after the script has run, because the SDK expects the device
  // table to exist.
  auto conn = (*orm)->Acquire();
  EXPECT_TRUE(conn->ExecScript(script));
  return std::make_shared<database::dbclient::DbClientImpl>(*orm);
}

class DeviceTableTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test body from running, so no test touches the sdk_
    // that is still null here.
    if (GetParam() == "postgres" && !database::pgtest::Server::ProgramsPresent()) {
      GTEST_SKIP() << "the PostgreSQL 15 server programs are not installed";
    }
    plugin::Option opt;
    opt.DisableLocal = true;
    opt.DBClient = OpenDevices(GetParam(), dir_.path());
    auto made = SDK::New(opt);
    ASSERT_FALSE(made.error) << *made.error;
    sdk_ = made.sdk;
  }
  // Returns an empty device when creation fails. The failure is recorded but not fatal, so the
  // calling test carries on to its own checks.
  DeviceBase Create(CreateDeviceInput in) {
    auto made = sdk_->CreateDevice({in});
    EXPECT_TRUE(made) << made.error();
    return made ? made->front() : DeviceBase{};
  }
  std::vector<std::string> Names(schema::GetDeviceListInput in) {
    auto list = sdk_->GetDeviceList(in);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> out;
    for (const auto& d : *list) out.push_back(d.deviceName);
    return out;
  }
  // Declared before sdk_, so it is destroyed after it: the SDK gives up its database client before
  // the directory object goes.
  common::testing::TempDir dir_;
  std::shared_ptr<SDK> sdk_;
};

TEST_P(DeviceTableTest, CreateUpperCasesAndKeepsAnExistingDevice) {
  auto d =
      Create({.deviceName = "sw", .serialNumber = "tb1", .mac = "00:90:e8:aa:bb:cc", .protocol = {"local"}});
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(d.deviceId.size(), 36u);
  EXPECT_EQ(d.serialNumber, "TB1");
  EXPECT_EQ(d.mac, "00:90:E8:AA:BB:CC");
  // An id that is already stored makes CreateDevice return the stored row and ignore the rest of
  // the input, so "other" and "x" are dropped.
  auto again = sdk_->CreateDevice({{.deviceId = d.deviceId, .deviceName = "other", .serialNumber = "x"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front(), *sdk_->GetDeviceById(d.deviceId));
  EXPECT_EQ(again->front().deviceName, "sw");
  // Without an id each call gets a new one, even for two equal, empty inputs.
  EXPECT_NE(Create({}).deviceId, Create({}).deviceId);
  // A bad id in the second input: neither device is made.
  auto bad = sdk_->CreateDevice({{.deviceName = "first"}, {.deviceId = "nope", .deviceName = "second"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid UUID: nope");
  EXPECT_TRUE(Names({.DeviceName = "first", .Limit = -1}).empty());
}

// The three devices are made in the order alpha, Beta, gamma, but their serial numbers sort Beta,
// alpha, gamma and their MAC addresses alpha, Beta, gamma. Creation order can thus be told from
// the default order, and the default order from ordering by MAC.
TEST_P(DeviceTableTest, ListFiltersOrderAndPaging) {
  Create({.deviceName = "alpha",
          .serialNumber = "sn-b",
          .mac = "AA",
          .modelName = "TSW-2008",
          .protocol = {"local"}});
  auto prax =
      Create({.deviceName = "Beta", .serialNumber = "sn-a", .mac = "BB", .protocol = {"prax", "local"}});
  Create({.deviceName = "gamma", .serialNumber = "sn-c", .mac = "CC", .protocol = {}});
  // Gives Beta stored prax data, which the ProtocolData checks at the end read back.
  prax.protocolData.prax = schema::DevicePraxModel{.hostname = "h1", .psk = "k"};
  ASSERT_TRUE(sdk_->UpdateDeviceById(prax));

  struct Case {
    schema::GetDeviceListInput in;
    std::vector<std::string> names;
  };
  // Text filters match part of a value without regard to case, so "ET" finds Beta. Unknown
  // protocols are dropped from the filter: "local,nope" filters by local, while "nope" alone
  // leaves nothing to filter by and lists all three. An Order that is not a column gives the
  // default order and its Sort is ignored too, whereas an unknown Sort on a real column sorts
  // ascending. Limit 0 lists nothing and -1 sets no limit, so -1 with Offset 2 leaves just gamma.
  std::vector<Case> cases = {
      {{.Limit = 20}, {"Beta", "alpha", "gamma"}},
      {{.SerialNumber = "sn-", .Limit = 20}, {"Beta", "alpha", "gamma"}},
      {{.DeviceName = "ET", .Limit = 20}, {"Beta"}},
      {{.ModelName = "tsw", .Limit = 20}, {"alpha"}},
      {{.Protocol = "prax", .Limit = 20}, {"Beta"}},
      {{.Protocol = "local,nope", .Limit = 20}, {"Beta", "alpha"}},
      {{.Protocol = "nope", .Limit = 20}, {"Beta", "alpha", "gamma"}},
      {{.Order = "device_name", .Sort = "DESC", .Limit = 20}, {"gamma", "alpha", "Beta"}},
      {{.Order = "mac", .Sort = "nope", .Limit = 20}, {"alpha", "Beta", "gamma"}},
      {{.Order = "no_column", .Sort = "desc", .Limit = 20}, {"Beta", "alpha", "gamma"}},
      {{.Order = "device_name; DROP TABLE device", .Limit = 20}, {"Beta", "alpha", "gamma"}},
      {{.Limit = 0}, {}},
      {{.Limit = 2, .Offset = 1}, {"alpha", "gamma"}},
      {{.Limit = 20, .Offset = 3}, {}},
      {{.Limit = -1, .Offset = 2}, {"gamma"}},
      {{.SerialNumber = "%", .Limit = 20}, {"Beta", "alpha", "gamma"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(c.in), c.names) << c.in.Protocol << "|" << c.in.Order << "|" << c.in.Limit << "|"
                                    << c.in.Offset;
  }
  // Protocol data is loaded only for the protocols named. Naming prax twice is harmless, and local
  // stays unset because Beta has no local data.
  auto withData = sdk_->GetDeviceList({.DeviceName = "beta", .ProtocolData = "prax,prax,local", .Limit = 5});
  ASSERT_TRUE(withData);
  ASSERT_EQ(withData->size(), 1u);
  // The first 30 characters end just after the hostname, so the members that follow do not affect
  // the check.
  EXPECT_EQ(schema::ToJSON(withData->front().protocolData).dump().substr(0, 30),
            R"({"prax":{"hostname":"h1","prod)");
  EXPECT_FALSE(withData->front().protocolData.local);
  // Without ProtocolData the same row comes back with its protocol data left out, although it is
  // stored.
  auto without = sdk_->GetDeviceList({.DeviceName = "beta", .Limit = 5});
  EXPECT_TRUE(without->front().protocolData.IsZero());
  auto gamma = sdk_->GetDeviceList({.DeviceName = "gamma", .Limit = 5});
  // An empty protocol list reads back as a list holding one empty text, not as an empty list.
  EXPECT_EQ(gamma->front().protocol.items, (std::vector<std::string>{""}));
}

TEST_P(DeviceTableTest, DeleteAndUpdate) {
  auto d = Create({.deviceName = "a", .serialNumber = "s", .ip = "10.0.0.1"});
  // Deleting an id that has no row succeeds; the update further down fails for the same id.
  EXPECT_TRUE(sdk_->DeleteDeviceById("0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c"));
  // Members left empty in an update keep their stored values: only the location changes, and the
  // name stays "a".
  auto updated = sdk_->UpdateDeviceById({.deviceId = d.deviceId, .location = "hall"});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->deviceName, "a");
  EXPECT_EQ(updated->location, "hall");
  EXPECT_EQ(sdk_->UpdateDeviceById({.deviceId = "0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c"}).error(),
            "record not found");
  ASSERT_TRUE(sdk_->DeleteDeviceById(d.deviceId));
  EXPECT_FALSE(sdk_->GetDeviceById(d.deviceId));
}

TEST_P(DeviceTableTest, ReportedDevicesAreStoredByMacAddress) {
  auto stored = Create({.deviceName = "old",
                        .serialNumber = "s1",
                        .mac = "0090E8000001",
                        .modelName = "TSW-2008",
                        .protocol = {"prax"}});
  stored.protocolData.prax = schema::DevicePraxModel{.hostname = "h"};
  ASSERT_TRUE(sdk_->UpdateDeviceById(stored));

  // Each report carries a fresh device id, as a newly discovered device would. The stored row must
  // still be found by its MAC address and keep its own id.
  auto report = [](const std::string& mac, const std::string& fromLib) {
    DeviceBase r{.deviceId = schema::NewUUID(),
                 .deviceName = "new",
                 .serialNumber = "s2",
                 .mac = mac,
                 .modelName = "OTHER",
                 .firmwareVersion = "2.0",
                 .ip = "10.0.0.9",
                 .location = "hall"};
    r.protocol.items = {"local"};
    r.protocolData.local = schema::DeviceLocalModel{.productLine = "switch", .fromLib = fromLib};
    return r;
  };
  sdk_->OnDevice(report("0090E8000001", "newZorvCmd"));
  // The report replaces the name and the IP address, but the stored model name wins over "OTHER".
  // "local" is appended after "prax", and the prax data survives beside the new local data.
  auto after = *sdk_->GetDeviceById(stored.deviceId);
  EXPECT_EQ(after.deviceName, "new");
  EXPECT_EQ(after.modelName, "TSW-2008");
  EXPECT_EQ(after.ip, "10.0.0.9");
  EXPECT_EQ(after.protocol.items, (std::vector<std::string>{"prax", "local"}));
  ASSERT_TRUE(after.protocolData.prax);
  EXPECT_EQ(after.protocolData.local->fromLib, "newZorvCmd");
  // Twice: "local" is not added again.
  sdk_->OnDevice(report("0090E8000001", "newZorvCmd"));
  EXPECT_EQ(sdk_->GetDeviceById(stored.deviceId)->protocol.items,
            (std::vector<std::string>{"prax", "local"}));
  // A legacy report does not overwrite a device found by the newer mechanism.
  auto legacy = report("0090E8000001", "legacyZorvCmd");
  // A different address makes an unwanted overwrite visible in the next check.
  legacy.ip = "10.9.9.9";
  sdk_->OnDevice(legacy);
  EXPECT_EQ(sdk_->GetDeviceById(stored.deviceId)->ip, "10.0.0.9");
  // A new MAC address is a new device.
  sdk_->OnDevice(report("0090E8000002", "mdns"));
  EXPECT_EQ(Names({.MAC = "0090E8000002", .Limit = 5}), (std::vector<std::string>{"new"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, DeviceTableTest, ::testing::Values("sqlite", "postgres"));

// Lays out an install root with the test library and its reply file. Both must be in place before
// SDK::New, which loads the library.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "dmlib");
    fs::create_directories(root_ / "dll");
    fs::copy_file(KELD_TESTLIB, root_ / "dmlib/Trovask.so");
    // Reboot is answered with result -3, which the tests below see as code -3, "canceled". That
    // output shows the call went through the native library.
    common::testing::WriteFile(root_ / "dll/testlib.json", R"({"replies":{"Reboot":"{\"result\":-3}"}})");
    plugin::Option opt;
    opt.InstallRoot = root_.path();
    opt.DBClient = OpenDevices("sqlite", root_.path());
    auto made = SDK::New(opt);
    // A library that fails to load still yields an SDK, so the error has to be checked and not
    // just the pointer.
    ASSERT_FALSE(made.error) << *made.error;
    sdk_ = made.sdk;
  }
  // All devices share one serial number and MAC address; the returned id is what tells them apart.
  std::string Add(const std::string& model, std::vector<std::string> protocol,
                  const std::string& fw = "1.0") {
    auto made = sdk_->CreateDevice({{.serialNumber = "s",
                                     .mac = "m",
                                     .modelName = model,
                                     .firmwareVersion = fw,
                                     .protocol = std::move(protocol)}});
    EXPECT_TRUE(made);
    return made->front().deviceId;
  }
  // Folds both outcomes into one text, "ok " with the output JSON or the bare error, so a single
  // comparison covers either.
  std::string Error(const std::string& id, const std::string& feature, std::any input) {
    auto out = sdk_->Exec(id, feature, input, {});
    return out ? "ok " + out->dump() : out.error();
  }
  common::testing::TempDir root_;
  std::shared_ptr<SDK> sdk_;
};

TEST_F(DispatchTest, TemplateProtocolAndPluginChooseTheImplementation) {
  using schema::NilInput;
  using schema::RebootInput;
  auto sw = Add("TSW-2008", {"local"});
  EXPECT_EQ(Error(sw, "reboot", RebootInput{}), R"(ok {"code":-3,"result":"canceled"})");
  // The model is matched despite lower case and a space for the hyphen, and "newZorvCmd" is served
  // as "local".
  EXPECT_EQ(Error(Add("tsw 2008", {"newZorvCmd"}), "reboot", RebootInput{}),
            R"(ok {"code":-3,"result":"canceled"})");
  EXPECT_EQ(
      Error(Add("TSW-2008", {}), "reboot", RebootInput{}),
      "library map[local:map[libArg:[map[zorvCmd:map[port:4000]] map[cli:map[agentType:1]]] plugin:switch] "
      "prax:map[plugin:default]] not found");
  // The plugin depends on the feature as well as the model: the same TIPC-5 leads to "ipc" here
  // and to "default" for login.
  EXPECT_EQ(Error(Add("TIPC-5", {"local"}), "factoryDefault", schema::FactoryDefaultInput{}),
            "plugin ipc not found");
  EXPECT_EQ(Error(Add("TIPC-5", {"local"}), "login", schema::LoginInput{}), "plugin default not found");
  EXPECT_EQ(Error(sw, "setVlanSetting", NilInput{}), "feature plugin setVlanSetting not found");
  EXPECT_EQ(Error(sw, "startLocator", schema::StartLocatorInput{}), "feature not support");
  EXPECT_EQ(Error(Add("UNKNOWN", {"local"}), "reboot", RebootInput{}), "device not support");
  EXPECT_EQ(Error("0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c", "reboot", RebootInput{}), "device not found");
  // The std::any must hold the input type that belongs to the feature; a LoginInput for reboot is
  // refused.
  EXPECT_EQ(Error(sw, "reboot", schema::LoginInput{}), "invalid input");
}

TEST_F(DispatchTest, PraxImplementationsJoinAndTheChoiceIsDeterministic) {
  feature::Map prax;
  std::vector<std::string> seen;
  // The implementation holds seen by reference, so seen must outlive every call made through the
  // SDK.
  prax.AddFeatureImpl(feature::MakeImpl<schema::RebootInput, schema::GenericOutput>(
      "reboot", "prax", "default",
      [&](const schema::FeatureParams& p,
          const schema::RebootInput&) -> std::expected<schema::GenericOutput, std::string> {
        seen.push_back(p.Device.protocol.Value() + "|" + p.LibArgs.dump());
        return schema::MakeOutput(1);
      }));
  sdk_->SetFeatureMap(prax);
  auto both = Add("TSW-2008", {"prax", "local"});
  // Local still answers after SetFeatureMap, so the new map was merged and did not replace the old
  // one. It is chosen although the device lists prax first, and repeating the call shows that the
  // choice does not vary.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Error(both, "reboot", schema::RebootInput{}), R"(ok {"code":-3,"result":"canceled"})");
  }
  auto out = sdk_->PExec(both, "prax", "reboot", schema::RebootInput{}, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dump(), R"({"code":1,"result":"success"})");
  // One entry proves that the five Exec calls never reached prax. The implementation sees a device
  // narrowed to the requested protocol, while the stored device checked next keeps both.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(prax|{"plugin":"default"})"}));
  EXPECT_EQ(sdk_->GetDeviceById(both)->protocol.items, (std::vector<std::string>{"prax", "local"}));
}

TEST_F(DispatchTest, ReportsFromManyLibraryThreadsAtOnceAreAllStored) {
  nlohmann::json messages = nlohmann::json::array();
  // Forty different MAC addresses must give forty rows, so a report lost between the eight threads
  // shows in the count. The two message types alternate, and both must be stored.
  for (int i = 0; i < 40; ++i) {
    messages.push_back({{"header", "h"},
                        {"type", i % 2 == 0 ? "AddDevice" : "Refresh"},
                        {"value", {{"mac", "MAC" + std::to_string(i)}, {"modelName", "TSW-2008"}}}});
  }
  // Replaces the reply file from SetUp, and must happen before the search that uses it.
  common::testing::WriteFile(
      root_ / "dll/testlib.json",
      nlohmann::json{
          {"searches", {{"IpRangeSearch", {{"thread", "other"}, {"threads", 8}, {"messages", messages}}}}}}
          .dump());
  ASSERT_TRUE(
      sdk_->SearchDeviceByIPRange({.productLine = {"switch"}, .ipRange = {{"10.0.0.1", "10.0.0.40"}}}));
  auto list = sdk_->GetDeviceList({.Limit = -1});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 40u);
}

}  // namespace
}  // namespace hub::device::sdk
