/*
 * Checks the profile code mostly through tables of inputs and expected results, from whole initial
 * and update payloads down to uptime, signal quality, coordinates and JSON paths. Record builds
 * the device each payload is applied to, and the fixed kNow stands in for the clock so that boot
 * times can be compared exactly. The update tests also start from a stored profile, because their
 * results depend on what was there before.
 */
#include "hub/zorv/remote/service/prax/profile.hpp"

#include <gtest/gtest.h>

#include "hub/runtime/database/value.hpp"
#include "hub/zorv/remote/service/prax/jsonpath.hpp"

namespace hub::remote::prax {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace jp = jsonpath;

// 2024-01-31T12:00:00Z
const TimePoint kNow = TimePoint(std::chrono::seconds(1706702400));

// A null profile leaves the record without a prax part, which differs from a part holding an empty
// profile.
device::schema::DeviceBase Record(const std::string& model, json profile = json()) {
  device::schema::DeviceBase d;
  d.deviceId = "6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b";
  d.modelName = model;
  if (!profile.is_null())
    d.protocolData.prax = device::schema::DevicePraxModel{.profile = std::move(profile)};
  return d;
}

// Runs one general section against three model names, so that only the choice between the WAN and
// LAN address varies. The lower-case "plv-100" must not match the prefix.
TEST(ProfileInitial, BasicFieldsAddressAndBootTimeComeFromTheProfile) {
  json general = {{"hostname", "gw1"},          {"location", "lab"}, {"firmwareVersion", "V2.3.0"},
                  {"mac", "00:11:22:33:44:55"}, {"wan", "10.0.0.2"}, {"lan", "192.168.127.254"},
                  {"uptime", "0d1h0m0s"}};
  struct Case {
    std::string model;
    std::string ip;
  } cases[] = {{"Halven-X1", "10.0.0.2"}, {"PLV-100", "192.168.127.254"}, {"plv-100", "10.0.0.2"}};
  for (const auto& c : cases) {
    auto d = Record(c.model);
    // A part of another protocol, set beforehand to show that the prax payload leaves it alone.
    d.protocolData.local = device::schema::DeviceLocalModel{.productLine = "kept"};
    parseInitialPayloadToDevice(d, json{{"general", general}, {"license", {{"a", 1}}}}, kNow);
    EXPECT_EQ(d.ip, c.ip) << c.model;
    EXPECT_EQ(d.deviceName, "gw1");
    EXPECT_EQ(d.location, "lab");
    // The initial path stores the version as sent; only an update pads it.
    EXPECT_EQ(d.firmwareVersion, "V2.3.0");
    EXPECT_EQ(d.mac, "00:11:22:33:44:55");
    ASSERT_TRUE(d.protocolData.prax);
    // One hour before kNow, which is noon.
    EXPECT_EQ(d.protocolData.prax->profile["general"]["lastBootTime"], "2024-01-31T11:00:00Z");
    EXPECT_EQ(d.protocolData.prax->profile["license"], json({{"a", 1}}));
    EXPECT_EQ(d.protocolData.local->productLine, "kept");
    // Storing a profile does not mark the device as online.
    EXPECT_FALSE(d.protocolData.prax->online);
  }
}

// The old profile says the default WAN is cellular, but the new one has no wan section. The
// address must therefore come from general.wan, and the old license must be gone.
TEST(ProfileInitial, ReplacesTheWholeStoredProfile) {
  auto d = Record("Halven-X1", json{{"license", "old"}, {"wan", {{"default", "cellular"}}}});
  parseInitialPayloadToDevice(d, json{{"general", {{"wan", "10.0.0.9"}}}}, kNow);
  EXPECT_FALSE(d.protocolData.prax->profile.contains("license"));
  EXPECT_EQ(d.ip, "10.0.0.9");
}

// Compares the record's address with the stored general.wan, which differ on purpose: the address
// is taken before "N/A" is filled in, and a number becomes text in the record but stays a number
// in the profile.
TEST(ProfileInitial, AddressTable) {
  struct Case {
    const char* name;
    json profile;
    std::string ip;
    json storedWan;
  } cases[] = {
      {"no wan: empty address, N/A stored", json{{"general", {{"hostname", "a"}}}}, "", "N/A"},
      {"cellular default WAN",
       json{{"general", {{"wan", "10.0.0.2"}}},
            {"wan", {{"default", "cellular"}}},
            {"cellular", {{"cellularIp", "10.64.0.5"}}}},
       "10.64.0.5", "10.0.0.2"},
      {"cellular default without its address",
       json{{"general", {{"wan", "10.0.0.2"}}}, {"wan", {{"default", "cellular"}}}}, "", "10.0.0.2"},
      {"a number as wan address", json{{"general", {{"wan", 17}}}}, "17", 17},
  };
  for (const auto& c : cases) {
    auto d = Record("Halven-X1");
    parseInitialPayloadToDevice(d, c.profile, kNow);
    EXPECT_EQ(d.ip, c.ip) << c.name;
    EXPECT_EQ(d.protocolData.prax->profile["general"]["wan"], c.storedWan) << c.name;
  }
}

// An empty `boot` means the text must be refused. 93784 s is 1 day, 2 hours, 3 minutes and 4
// seconds; 106751 days is the largest whole number of days that still fits in 64-bit nanoseconds.
TEST(ProfileUptime, Table) {
  struct Case {
    std::string uptime;
    std::optional<TimePoint> boot;
  } cases[] = {
      {"1d2h3m4s", kNow - 93784s},
      {"0d1h0m0s", kNow - 1h},
      {"3m4s", std::nullopt},
      {"2h3m4s", std::nullopt},
      {"1d2h3m4s5s", kNow - 93784s},  // further numbers are ignored
      {"1d2h3m4", std::nullopt},      // no unit after the last number
      {"1dxh3m4s", std::nullopt},
      {"1d2h3m4s ", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999d0h0m0s", std::nullopt},  // beyond any integer
      {"9223372036854775807d0h0m0s", std::nullopt},   // beyond the clock
      {"106751d0h0m0s", kNow - 106751 * 24h},
  };
  for (const auto& c : cases) {
    auto boot = parseUpTime(c.uptime, kNow);
    EXPECT_EQ(boot.has_value(), c.boot.has_value()) << c.uptime;
    // The check above does not stop the test, so both sides are tested before they are read.
    if (boot && c.boot) {
      EXPECT_EQ(*boot, *c.boot) << c.uptime;
    }
  }
}

// Separates the two ways of having no boot time: an unreadable uptime stores an empty
// lastBootTime, while a missing or empty uptime becomes "N/A" and no lastBootTime is written.
TEST(ProfileUptime, BootTimeTextInInitialMode) {
  struct Case {
    json general;
    json uptime;
    std::optional<std::string> lastBoot;
  } cases[] = {
      {{{"uptime", "1d2h3m4s"}}, "1d2h3m4s", "2024-01-30T09:56:56Z"},
      {{{"uptime", "3m4s"}}, "3m4s", ""},
      {json::object(), "N/A", std::nullopt},
      {{{"uptime", ""}}, "N/A", std::nullopt},
  };
  // 1d2h3m4s before noon on 31 January is 09:56:56 on 30 January.
  for (const auto& c : cases) {
    auto p = fillDefaultGeneralFields(json{{"general", c.general}}, json(), "initial", kNow);
    EXPECT_EQ(p["general"]["uptime"], c.uptime) << c.general;
    EXPECT_EQ(p["general"]["wan"], "N/A");
    EXPECT_EQ(p["general"]["lan"], "N/A");
    if (c.lastBoot) {
      EXPECT_EQ(p["general"]["lastBootTime"], *c.lastBoot) << c.general;
    } else {
      // Tested with contains, as operator[] on this non-const value would add the member it looks
      // for.
      EXPECT_FALSE(p["general"].contains("lastBootTime")) << c.general;
    }
  }
  // The fraction loses its trailing zeros, so 120 ms is ".12", yet a single nanosecond keeps all
  // nine digits.
  EXPECT_EQ(database::FormatRFC3339Nano(kNow + 120ms), "2024-01-31T12:00:00.12Z");
  EXPECT_EQ(database::FormatRFC3339Nano(kNow + 1ns), "2024-01-31T12:00:00.000000001Z");
}

// The mapping is exact and one-way: "good" is no longer a known input and gives the empty text. A
// null module still counts as present, so the number 3 is replaced, while without a module the
// quality stays untouched.
TEST(ProfileCellular, QualityTable) {
  struct Case {
    json cellular;
    json quality;
  } cases[] = {
      {{{"module", "EM7"}, {"quality", "Good"}}, "good"},
      {{{"module", "EM7"}, {"quality", "Fair"}}, "fair"},
      {{{"module", "EM7"}, {"quality", "Poor"}}, "poor"},
      {{{"module", "EM7"}, {"quality", "No Signal"}}, "noSignal"},
      {{{"module", "EM7"}, {"quality", "Excellent"}}, ""},
      {{{"module", "EM7"}, {"quality", "good"}}, ""},
      {{{"module", "EM7"}, {"quality", "---"}}, "---"},
      {{{"module", nullptr}, {"quality", 3}}, ""},
      {{{"quality", "No Signal"}}, "No Signal"},
  };
  for (const auto& c : cases) {
    auto p = updateProfileByKey("cellular", "initial", json(), json{{"cellular", c.cellular}}, kNow);
    EXPECT_EQ(p["cellular"]["quality"], c.quality) << c.cellular;
  }
}

// 12130.5000W is 121 degrees and 30.5 minutes west: 30.5 / 60 = 0.50833, hence -121.50833. Texts
// that are not a finite number give zero without a sign, even with S, and "5" is zero because its
// only character is taken as the hemisphere.
TEST(ProfileGPS, CoordinatesTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2503.1234N", "25.05206"},
      {"12130.5000W", "-121.50833"},
      {"2503.1234S", "-25.05206"},
      {"12130.5000E", "121.50833"},
      {"---", "---"},
      {"", "---"},
      {"abcN", "0.00000"},
      {"N", "0.00000"},
      {"1e400N", "0.00000"},
      {"nanS", "0.00000"},
      {"infN", "0.00000"},
      {"5", "0.00000"},
  };
  for (const auto& c : cases) EXPECT_EQ(transferToDDFormat(c.in), c.out) << c.in;

  // The longitude is the number 5, not a text, so it counts as no coordinate, unlike the text "5"
  // in the table.
  auto with =
      normalizeGPS(json{{"gps", {{"module", "x"}, {"location", {{"lat", "2503.1234N"}, {"lng", 5}}}}}});
  EXPECT_EQ(with["gps"]["location"], json({{"lat", "25.05206"}, {"lng", "---"}}));
  // Good coordinates are discarded when no module is reported.
  auto without = normalizeGPS(json{{"gps", {{"location", {{"lat", "2503.1234N"}, {"lng", "12130.5000W"}}}}}});
  EXPECT_EQ(without["gps"]["location"], json({{"lat", "---"}, {"lng", "---"}}));
}

// The update brings a new general.wan, but the stored default WAN is cellular and no wan section
// comes along, so every basic field changes except the address.
TEST(ProfileUpdate, GeneralKeepsTheAddressWhileTheOldDefaultWanIsCellular) {
  json old = {{"wan", {{"default", "cellular"}}},
              {"general", {{"lastBootTime", "2024-01-01T00:00:00Z"}, {"wan", "1.1.1.1"}}}};
  auto d = Record("Halven-X1", old);
  // Matches neither the stored nor the sent general.wan, so an address taken from either would
  // show.
  d.ip = "10.64.0.5";
  parseUpdatePayloadToDevice(d,
                             json{{"general",
                                   {{"hostname", "gw2"},
                                    {"location", "roof"},
                                    {"firmwareVersion", "v1.2"},
                                    {"mac", "AA"},
                                    {"wan", "10.0.0.7"},
                                    {"uptime", "0d0h1m0s"}}}},
                             kNow);
  EXPECT_EQ(d.deviceName, "gw2");
  EXPECT_EQ(d.location, "roof");
  EXPECT_EQ(d.firmwareVersion, "V1.2.0");
  EXPECT_EQ(d.mac, "AA");
  EXPECT_EQ(d.ip, "10.64.0.5");
  auto& stored = d.protocolData.prax->profile;
  EXPECT_EQ(stored["general"]["firmwareVersion"], "v1.2") << "the profile keeps what the device sent";
  EXPECT_EQ(stored["general"]["lastBootTime"], "2024-01-01T00:00:00Z") << "copied from the old profile";
  // The section missing from the update must survive the merge.
  EXPECT_EQ(stored["wan"], old["wan"]);
}

// Each case applies one update to the same old profile and checks the address and the listed
// sections. In the first case the cellular step sees the old "eth" default and leaves the address
// alone; the wan step then finds cellular in the update and takes 10.1.1.1.
TEST(ProfileUpdate, SectionsTable) {
  json old = {{"general", {{"wan", "1.1.1.1"}, {"lastBootTime", "T0"}}},
              {"wan", {{"default", "eth"}}},
              {"cellular", {{"cellularIp", "10.9.9.9"}}},
              {"license", "L1"},
              {"package", "P1"}};
  struct Case {
    const char* name;
    json update;
    std::string ip;
    json expectStored;  // the members of the stored profile checked
  } cases[] = {
      {"cellular then wan: the wan step sets the address",
       json{{"cellular", {{"cellularIp", "10.1.1.1"}}}, {"wan", {{"default", "cellular"}}}}, "10.1.1.1",
       json{{"wan", {{"default", "cellular"}}}, {"cellular", {{"cellularIp", "10.1.1.1"}}}}},
      {"wan cellular takes the old address when the update has none",
       json{{"wan", {{"default", "cellular"}}}}, "10.9.9.9",
       json{{"cellular", {{"cellularIp", "10.9.9.9"}}}}},
      {"wan back to ethernet takes the old general address", json{{"wan", {{"default", "eth"}}}}, "1.1.1.1",
       json{{"wan", {{"default", "eth"}}}}},
      {"sms changes nothing", json{{"sms", {{"x", 1}}}}, "keep", json{{"license", "L1"}}},
      {"license replaces only license", json{{"license", {{"seats", 2}}}}, "keep",
       json{{"license", {{"seats", 2}}}, {"package", "P1"}}},
      {"general without uptime", json{{"general", {{"wan", "2.2.2.2"}}}}, "2.2.2.2",
       json{{"general", {{"wan", "2.2.2.2"}, {"lan", "N/A"}, {"uptime", "N/A"}}}}},
      {"general with uptime copies the old boot time", json{{"general", {{"uptime", "1d1h1m1s"}}}}, "N/A",
       json{{"general", {{"wan", "N/A"}, {"lan", "N/A"}, {"uptime", "1d1h1m1s"}, {"lastBootTime", "T0"}}}}},
      {"gps without module", json{{"gps", {{"location", {{"lat", "1N"}}}}}}, "keep",
       json{{"gps", {{"location", {{"lat", "---"}, {"lng", "---"}}}}}}},
  };
  for (const auto& c : cases) {
    auto d = Record("Halven-X1", old);
    // A marker no payload contains: a case expecting "keep" shows that the address was not touched
    // at all.
    d.ip = "keep";
    d.deviceName = "name";
    parseUpdatePayloadToDevice(d, c.update, kNow);
    EXPECT_EQ(d.ip, c.ip) << c.name;
    // Sections are compared whole, so a member left over from the old section, such as
    // lastBootTime after a general without uptime, fails the case.
    for (const auto& [key, value] : c.expectStored.items()) {
      EXPECT_EQ(d.protocolData.prax->profile[key], value) << c.name << " " << key;
    }
    // Only a general section may write the name; with one that has no hostname the name becomes
    // empty.
    if (!c.update.contains("general")) {
      EXPECT_EQ(d.deviceName, "name") << c.name;
    }
  }
}

// The prax part is made on demand and holds just the section sent, while the part of the other
// protocol is kept.
TEST(ProfileUpdate, ARecordWithoutPraxPartGetsOneAndKeepsTheOthers) {
  auto d = Record("Halven-X1");
  d.protocolData.lwm2m = device::schema::DeviceLwM2MModel{.iccid = "89"};
  parseUpdatePayloadToDevice(d, json{{"package", {"a", "b"}}}, kNow);
  ASSERT_TRUE(d.protocolData.prax);
  EXPECT_EQ(d.protocolData.prax->profile, json({{"package", {"a", "b"}}}));
  EXPECT_EQ(d.protocolData.lwm2m->iccid, "89");
}

// A null member is present but reads as empty text, and a path that goes on through a string finds
// nothing.
TEST(JsonPath, ReadAndWrite) {
  json v = {{"a", {{"s", "t"}, {"n", 1.5}, {"z", nullptr}, {"o", {{"k", true}}}}}, {"top", "x"}};
  EXPECT_TRUE(jp::Present(v, "a.z"));
  EXPECT_FALSE(jp::Present(v, "a.q"));
  EXPECT_FALSE(jp::Present(v, "top.x"));
  EXPECT_EQ(jp::ValueText(v, "a.n"), "1.5");
  EXPECT_EQ(jp::ValueText(v, "a.o"), R"({"k":true})");
  EXPECT_EQ(jp::ValueText(v, "a.z"), "");
  EXPECT_EQ(jp::TextValue(v, "a.n"), "");
  EXPECT_EQ(jp::TextValue(v, "a.s"), "t");
  // "top" held a string; writing below it replaces that string with an object.
  jp::Set(v, "top.new.deep", "d");
  EXPECT_EQ(v["top"], json({{"new", {{"deep", "d"}}}}));
  // The root itself is replaced in the same way, and an empty text is still written as a member.
  json n = 5;
  jp::Set(n, "general.firmwareVersion", "");
  EXPECT_EQ(n, json({{"general", {{"firmwareVersion", ""}}}}));
}

}  // namespace
}  // namespace hub::remote::prax
