/*
 * Checks the parts of the device access that need no device: reading the call list from the
 * library arguments, following a dotted path, refusing malformed requests and loading the trust
 * settings. No case opens a connection, since each ends at a check, an empty list or the settings
 * themselves. The trust in force is shared by the whole process, so the case that changes it
 * resets it at its end.
 */
#include <gtest/gtest.h>

#include "hub/zorv/device/sdk/plugin/local/network/network.hpp"
#include "hub/zorv/device/sdk/plugin/local/network/restful.hpp"
#include "hub/zorv/device/sdk/plugin/local/network/testing/certs.hpp"
#include "hub/zorv/device/sdk/plugin/local/network/trust.hpp"

namespace hub::device::network {
namespace {

// No token is set here. A feature that got past the call list to a request would therefore report
// the token error and not the one a case expects.
schema::FeatureParams WithLibArgs(nlohmann::json libArgs) {
  schema::FeatureParams p;
  p.Device.ip = "127.0.0.1";
  p.LibArgs = std::move(libArgs);
  return p;
}

// Keys match in any case at all three levels: LIBARG, Restful and the fields of a call. The values
// are taken as written.
TEST(RestfulCalls, ReadsTheListWithKeysInAnyCase) {
  auto calls = RestfulCalls(nlohmann::json::parse(
      R"({"plugin":"switch","LIBARG":{"Restful":[{"NAME":"set","Method":"PUT","URL":"/api/loop"}]}})"));
  ASSERT_TRUE(calls.has_value()) << calls.error();
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].name, "set");
  EXPECT_EQ((*calls)[0].method, "PUT");
  EXPECT_EQ((*calls)[0].url, "/api/loop");
}

TEST(RestfulCalls, Failures) {
  struct Case {
    std::string libArgs;
    std::string error;
  };
  // A missing key, a null and a parent that is no object all count as "path not found", even a
  // list that holds the right object. A value that is there but is no list gets its own error, and
  // a wrong field is named with its index, as in [0].method.
  for (const auto& c : std::vector<Case>{
           {R"({"plugin":"switch"})", "path not found"},
           {R"({"libArg":[{"restful":[]}]})", "path not found"},
           {R"({"libArg":{"other":1}})", "path not found"},
           {R"({"libArg":{"restful":null}})", "path not found"},
           {R"({"libArg":"restful"})", "path not found"},
           {R"({"libArg":{"restful":{"method":"GET"}}})", "request body must be an array"},
           {R"({"libArg":{"restful":[{"method":5}]}})", R"(field "[0].method" must be a string)"},
       }) {
    auto calls = RestfulCalls(nlohmann::json::parse(c.libArgs));
    ASSERT_FALSE(calls.has_value()) << c.libArgs;
    EXPECT_EQ(calls.error(), c.error) << c.libArgs;
    // The features stop with the same error, before any request.
    auto set = SetLoopProtectionSetting(WithLibArgs(nlohmann::json::parse(c.libArgs)), {true, 5});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), c.error);
    auto get = GetLoopProtectionSetting(WithLibArgs(nlohmann::json::parse(c.libArgs)), {});
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(get.error(), c.error);
  }
}

// The path a.b.c goes through "B" as well, since each step ignores case, and the object it reaches
// fills the struct. A step that is missing and a step into a plain value, here the true of
// loopProtectEnable, give the same error.
TEST(ExtractFromMapToStruct, FollowsDottedPaths) {
  auto value = nlohmann::json::parse(R"({"a":{"B":{"c":{"loopProtectEnable":true,"detectInterval":7}}}})");
  DeviceLoopProtectionSchema out;
  ASSERT_TRUE(ExtractFromMapToStruct(value, "a.b.c", out).has_value());
  EXPECT_TRUE(out.loopProtectEnable);
  EXPECT_EQ(out.detectInterval, 7);
  EXPECT_EQ(ExtractFromMapToStruct(value, "a.x.c", out).error(), "path not found");
  EXPECT_EQ(ExtractFromMapToStruct(value, "a.b.c.loopProtectEnable.z", out).error(), "path not found");
}

TEST(LoopProtection, AnEmptyCallListSucceedsWithoutARequest) {
  // No device listens at the address and no token is set: nothing is sent.
  auto p = WithLibArgs(nlohmann::json::parse(R"({"libArg":{"restful":[]}})"));
  // With no call there is no echo to compare, so the setter reports success without looking at the
  // token.
  auto set = SetLoopProtectionSetting(p, {true, 5});
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(schema::ToJSON(*set).dump(), R"({"code":1,"result":"success"})");
  auto get = GetLoopProtectionSetting(p, {});
  ASSERT_TRUE(get.has_value()) << get.error();
  // No reply fills the setting, so the defaults false and 0 come back, still with code 1.
  EXPECT_EQ(ToJSON(*get).dump(),
            R"({"code":1,"result":"success","loopProtectionSetting":{"enabled":false,"detectInterval":0}})");
}

TEST(RestfulApiRequest, RequestsThatCannotBeMadeSendNothing) {
  struct Case {
    std::string method, path, address, token, error;
  };
  // Each row breaks one check. An @ matters in both address and path: in a URL the part before it
  // is a user name, so the token would go to the host after it. A blank or line break in the path,
  // or a line break in the token, would alter the request line or add a header.
  for (const auto& c : std::vector<Case>{
           {"GET", "/a", "", "t", R"(invalid device address "")"},
           {"GET", "/a", "10.0.0.1@evil.example", "t", R"(invalid device address "10.0.0.1@evil.example")"},
           {"GET", "/a", "10.0.0.1:8443", "t", R"(invalid device address "10.0.0.1:8443")"},
           {"GET", "/a", "device.local", "t", R"(invalid device address "device.local")"},
           {"GE T", "/a", "127.0.0.1", "t", R"(invalid HTTP method "GE T")"},
           {"", "/a", "127.0.0.1", "t", R"(invalid HTTP method "")"},
           {"GET", "@evil.example/a", "127.0.0.1", "t", R"(invalid device path "@evil.example/a")"},
           {"GET", "", "127.0.0.1", "t", R"(invalid device path "")"},
           {"GET", "/a b", "127.0.0.1", "t", R"(invalid device path "/a b")"},
           {"GET", "/a\r\nX: y", "127.0.0.1", "t", "invalid device path \"/a\r\nX: y\""},
           {"GET", "/a", "127.0.0.1", "", "the device's https token is empty"},
           {"GET", "/a", "127.0.0.1", "t\r\nX-Injected: 1", "the device's https token holds control characters"},
       }) {
    auto reply = restfulApiRequest(3, c.method, c.path, "", c.address, c.token);
    // A failed connection gives 400 too, so it is the exact text below that proves the request
    // stopped at its check.
    EXPECT_EQ(reply.status, 400) << c.error;
    EXPECT_EQ(reply.body, c.error);
    EXPECT_EQ(reply.error, c.error);
  }
}

TEST(Trust, ReadsTheSettingsOfTheDeviceManagersSection) {
  auto cert = testing::SelfSigned();
  // The section also holds a key that is not about trust; it must not disturb the reading.
  nlohmann::json section = {
      {"job", {{"maxCount", 100}}},
      {"trustedDeviceCertificates", {cert.certPem}},
      {"trustedDeviceHostKeys",
       {{"10.0.0.5", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"},
        {"10.0.0.6", "e3:b0:c4:42:98:fc:1c:14:9a:fb:f4:c8:99:6f:b9:24:27:ae:41:e4:64:9b:93:4c:a4:95:99:1b:78:52:b8:55"}}}};
  auto settings = TrustSettingsFromConfig(section);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  auto trust = Trust::Make(*settings);
  ASSERT_TRUE(trust.has_value()) << trust.error();
  EXPECT_TRUE((*trust)->HasCertificates());
  // Both forms name the SHA-256 digest of the empty text.
  ASSERT_TRUE((*trust)->HostKey("10.0.0.5").has_value());
  // One key is written as unpadded base64, 43 characters for 32 bytes, the other as 32 hex pairs
  // with colons. Equal results show that both decode to the same digest.
  EXPECT_EQ((*trust)->HostKey("10.0.0.5"), (*trust)->HostKey("10.0.0.6"));
  // The fingerprint was given in hex, yet it is printed in the base64 form.
  EXPECT_EQ(FormatHostKeyFingerprint(*(*trust)->HostKey("10.0.0.6")),
            "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  // An address that is not listed has no key at all; nothing falls back to another entry.
  EXPECT_FALSE((*trust)->HostKey("10.0.0.7").has_value());
  // Nothing set: no certificate and no host key.
  auto none = Trust::Make(*TrustSettingsFromConfig(nlohmann::json::object()));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE((*none)->HasCertificates());
  EXPECT_FALSE((*none)->HostKey("10.0.0.5").has_value());
}

TEST(Trust, BadSettingsAreErrorsAndLeaveTheTrustInForce) {
  struct Case {
    std::string section, error;
  };
  // The errors name the full setting, with the index for a list and the address for a map. The
  // last three fingerprints fail for another digest name, for too few characters to make 32 bytes,
  // and for letters that are not hex.
  for (const auto& c : std::vector<Case>{
           {R"({"trustedDeviceCertificates":"pem"})", "devicemgr.trustedDeviceCertificates must be a list of texts"},
           {R"({"trustedDeviceCertificates":[1]})", "devicemgr.trustedDeviceCertificates must be a list of texts"},
           {R"({"trustedDeviceCertificates":["not a certificate"]})",
            "devicemgr.trustedDeviceCertificates[0] holds no PEM certificate"},
           {R"({"trustedDeviceHostKeys":["x"]})",
            "devicemgr.trustedDeviceHostKeys must map device addresses to fingerprints"},
           {R"({"trustedDeviceHostKeys":{"10.0.0.5":"MD5:aa"}})",
            "devicemgr.trustedDeviceHostKeys[10.0.0.5]: not a SHA-256 fingerprint: MD5:aa"},
           {R"({"trustedDeviceHostKeys":{"10.0.0.5":"SHA256:abc"}})",
            "devicemgr.trustedDeviceHostKeys[10.0.0.5]: not a SHA-256 fingerprint: SHA256:abc"},
           {R"({"trustedDeviceHostKeys":{"10.0.0.5":"zz"}})",
            "devicemgr.trustedDeviceHostKeys[10.0.0.5]: not a SHA-256 fingerprint: zz"},
       }) {
    auto kept = CurrentTrust();
    auto loaded = LoadTrust(nlohmann::json::parse(c.section));
    ASSERT_FALSE(loaded.has_value()) << c.section;
    EXPECT_EQ(loaded.error(), c.error);
    // This compares pointers, so even a new trust with equal contents would fail: a bad section
    // must not replace anything.
    EXPECT_EQ(CurrentTrust(), kept);
  }
  ASSERT_TRUE(LoadTrust(nlohmann::json::parse(R"({"trustedDeviceHostKeys":{"10.0.0.5":)"
                                              R"("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"}})"))
                  .has_value());
  EXPECT_TRUE(CurrentTrust()->HostKey("10.0.0.5").has_value());
  // After the reset CurrentTrust still gives an object to ask, only without entries, and the key
  // loaded above is gone.
  SetTrust(nullptr);
  EXPECT_FALSE(CurrentTrust()->HostKey("10.0.0.5").has_value());
}

}  // namespace
}  // namespace hub::device::network
