/*
 * Pins the visible behaviour of the schema types: result texts, link detection, UUID forms, JSON
 * output, hiding of secrets and binding of inputs. The table tests stream the tried value into the
 * failure message, so a failing row can be found. Several tests compare whole JSON strings, so a
 * renamed, added or reordered key makes them fail and has to be changed here too.
 */
#include <gtest/gtest.h>

#include "hub/zorv/device/sdk/schema/bind.hpp"
#include "hub/zorv/device/sdk/schema/device.hpp"
#include "hub/zorv/device/sdk/schema/feature.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::device::schema {
namespace {

TEST(ResultText, EveryCodeOfTheTableAndNoneOutside) {
  struct Case {
    int64_t code;
    std::string text;
  };
  // The last two rows lie just outside the codes -4 to 1 and must give an empty text, not an
  // error.
  for (const auto& c : std::vector<Case>{{1, "success"},
                                         {0, "noop"},
                                         {-1, "fail"},
                                         {-2, "timeout"},
                                         {-3, "canceled"},
                                         {-4, "config fail"},
                                         {7, ""},
                                         {-5, ""}}) {
    EXPECT_EQ(ResultText(c.code), c.text) << c.code;
  }
}

TEST(IsFileLink, AbsoluteHttpAndHttpsUrlsWithAHostOnly) {
  struct Case {
    const char* path;
    bool link;
  };
  const Case cases[] = {
      {"https://files.example.com/fw/a.rom?v=2", true},
      {"http://10.0.0.1:8080/c.ini", true},
      {"https://h", true},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"http:/x", false},
      {"https:/x/../../etc/passwd", false},
      {"HTTPS://files.example.com/a", false},  // a relative path named so, like any other file
      {"ftp://files.example.com/a", false},
      {"https://files.example.com/a b", false},
      {"https://files.example.com/a\nb", false},
      {"https://files.example.com/a\x7f", false},
      {"image.bin", false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFileLink(c.path), c.link) << c.path;
}

TEST(ParseUUID, UsualFormsAndStrictForm) {
  const std::string canonical = "0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c";
  struct Case {
    std::string text;
    bool usual;
    bool strict;
  };
  // The row with '+' and the one ending in "xz" are 36 characters long, so they pass the length
  // check of the strict form and must fail on their content.
  for (const auto& c : std::vector<Case>{
           {canonical, true, true},
           {"0B5E8A4C-2F4D-4C1E-9A3B-5D6E7F8A9B0C", true, true},
           {"{0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c}", true, false},
           {"urn:uuid:0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c", true, false},
           {"0b5e8a4c2f4d4c1e9a3b5d6e7f8a9b0c", true, false},
           {"0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0", false, false},
           {"0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9bxz", false, false},
           {"0b5e8a4c+2f4d-4c1e-9a3b-5d6e7f8a9b0c", false, false},
           {"", false, false},
       }) {
    auto usual = ParseUUID(c.text);
    EXPECT_EQ(usual.has_value(), c.usual) << c.text;
    // A form may be written in several ways but has one result, so ids can be compared as text
    // after parsing.
    if (usual) {
      EXPECT_EQ(*usual, canonical);
    }
    EXPECT_EQ(ParseUUIDStrict(c.text).has_value(), c.strict) << c.text;
  }
  EXPECT_EQ(ParseUUID("nope").error(), "invalid UUID: nope");
  auto fresh = NewUUID();
  EXPECT_EQ(fresh.size(), 36u);
  // Position 14 opens the third group (8 digits, a hyphen, 4 digits, a hyphen) and holds the
  // version.
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(fresh, NewUUID());
}

TEST(DeviceBase, BeforeSaveUpperCasesSerialAndMacOnly) {
  DeviceBase d{
      .deviceName = "sw a", .serialNumber = "tbaab1234", .mac = "00:90:e8:aa:bb:cc", .modelName = "m-x"};
  ASSERT_TRUE(d.BeforeSave());
  EXPECT_EQ(d.serialNumber, "TBAAB1234");
  EXPECT_EQ(d.mac, "00:90:E8:AA:BB:CC");
  EXPECT_EQ(d.deviceName, "sw a");
  EXPECT_EQ(d.modelName, "m-x");
}

TEST(DeviceBase, JSONLeavesOutAnEmptyProtocolListAndAlwaysWritesProtocolData) {
  DeviceBase d{.deviceId = "0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c"};
  // An empty protocol list drops its key, while protocolData stays as an empty object and empty
  // strings are written out.
  EXPECT_EQ(
      ToJSON(d).dump(),
      R"({"deviceId":"0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c","deviceName":"","serialNumber":"","mac":"",)"
      R"("modelName":"","firmwareVersion":"","ip":"","location":"","protocolData":{}})");
  d.protocol.items = {"local"};
  d.protocolData.local = DeviceLocalModel{.productLine = "switch", .fromLib = "lib"};
  EXPECT_EQ(ToJSON(d)["protocol"].dump(), R"(["local"])");
  EXPECT_EQ(
      ToJSON(d)["protocolData"].dump(),
      R"({"local":{"productLine":"switch","fromLib":"lib","deviceStatus":{"initStatus":"","lockStatus":""}}})");
}

TEST(DeviceBase, PublicJSONHidesKeysAndRoundTrips) {
  DeviceBase d{.deviceId = "0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c"};
  d.protocolData.prax = DevicePraxModel{.hostname = "h", .psk = "00ff", .online = true};
  d.protocolData.lwm2m = DeviceLwM2MModel{.iccid = "89", .psk = "abcd"};
  d.protocolData.sparkplugb = DeviceSparkplugBModel{.enrollCert = "CERT", .enrollPK = "KEY"};
  // The search is case-sensitive, so "KEY" can match only the stored value and not a key name such
  // as enrollPK. The certificate is public and must remain.
  auto shown = PublicJSON(d).dump();
  EXPECT_EQ(shown.find("00ff"), std::string::npos);
  EXPECT_EQ(shown.find("abcd"), std::string::npos);
  EXPECT_EQ(shown.find("KEY"), std::string::npos);
  EXPECT_NE(shown.find("CERT"), std::string::npos);
  EXPECT_NE(shown.find("\"connectedAt\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  // The stored form keeps everything and reads back the same.
  ProtocolData back;
  // Equality with the original proves that the stored form, unlike the public one, still holds the
  // keys.
  ASSERT_TRUE(back.Scan(utils::DBValue(d.protocolData.Value())));
  EXPECT_EQ(back, d.protocolData);
  EXPECT_FALSE(back.Scan(utils::DBValue(std::string("not json"))));
}

TEST(DeviceSecrets, MaskedListingShowsNoSecret) {
  DeviceSecrets s{.globalUsername = "admin",
                  .globalPassword = "pw1",
                  .https = HTTPS{"u", "pw2"},
                  .httpsToken = "tok",
                  .snmp = SNMP{.username = "s",
                               .password = "pw3",
                               .readCommunity = "public-x",
                               .writeCommunity = "private-x",
                               .port = 161,
                               .V3 = {"SHA", "pw4", "AES", "key5"}}};
  auto masked = Masked(s).dump();
  // Each secret has its own value, so a failure names the one that leaked.
  for (const char* secret : {"pw1", "pw2", "tok", "pw3", "public-x", "private-x", "pw4", "key5"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  }
  // Secrets lose their whole key instead of being blanked: there is no httpsToken entry at all,
  // while user names, the port and the algorithm names stay.
  EXPECT_EQ(masked, R"({"globalUsername":"admin","https":{"username":"u"},"snmp":{"username":"s","port":161,)"
                    R"("V3":{"authenticationType":"SHA","encryptionMethod":"AES"}}})");
}

TEST(Bind, NilInputAlwaysAndMapsAndOtherValues) {
  EXPECT_TRUE(Bind<NilInput>(BindSource{}));
  auto reboot = Bind<RebootInput>(BindSource{FormValues{{"timeout", "30"}}});
  ASSERT_FALSE(reboot);
  EXPECT_EQ(reboot.error(), "field \"timeout\" must be an integer");
  auto upgrade = Bind<UpgradeFirmwareInput>(BindSource{FormValues{{"filePath", "/x"}, {"method", "usb"}}});
  ASSERT_TRUE(upgrade);
  // The any holds exactly the bound type; a cast to another type, even its base, would throw.
  EXPECT_EQ(std::any_cast<UpgradeFirmwareInput>(*upgrade).filePath, "/x");
  EXPECT_EQ(Bind<RebootInput>(BindSource{}).error(), "invalid input");
  auto login = Bind<LoginInput>(BindSource{FormValues{{"interface", "serial"}}});
  ASSERT_TRUE(login);
  EXPECT_EQ(std::any_cast<LoginInput>(*login).interface, "serial");
}

}  // namespace
}  // namespace hub::device::schema
