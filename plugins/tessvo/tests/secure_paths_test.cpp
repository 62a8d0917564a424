// The secure paths of transfers, network changes and password changes
// through the exports of the loaded library, against secure stand-ins of
// both API forms: the versioned one (found by its api-info) and the
// empty-path one (no api-info; found by the UDP probe).
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

constexpr const char* kNetworkReply =
    R"({"data":{"lanMode":1,"ipv4":{"networkSetting":[{"ipConfigOption":0,"ipAddress":"127.0.0.2",)"
    R"("netmask":"255.0.0.0","gateway":"127.0.0.1"},{"ipConfigOption":0,"ipAddress":"10.99.0.2",)"
    R"("netmask":"255.255.255.0","gateway":"10.99.0.1"}]},"dns":{"list":["10.77.0.53","9.9.9.9"]}}})";

// Opens in binary mode so that carriage returns survive for an exact comparison. A file that
// cannot be opened gives an empty string, not an error.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TessvoSecurePaths : public TessvoLab {
 protected:
  void SetUp() override {
    TessvoLab::SetUp();
    // A fatal assertion in the base SetUp leaves only that function. Without this check the code
    // would go on with a lab that failed to start.
    if (HasFatalFailure()) return;
    plugin().cleardevice();
    Start({});
  }
  // A listed secure stand-in of the form `prefix` names ("" for the
  // empty-path form, which has no api-info and answers the UDP probe).
  std::unique_ptr<plugins::testing::SecureDeviceSim> Listed(const std::string& prefix) {
    plugins::testing::SecureDeviceConfig config;
    config.address = "127.0.0.2";
    config.model = "Tessvo N5150";
    config.mac1 = "00:90:E8:00:00:01";
    config.api_prefix = prefix;
    config.udp_probe = prefix.empty();
    auto device = std::make_unique<plugins::testing::SecureDeviceSim>(Authority(), config);
    // A fatal assertion needs a void function and this one returns a pointer, so a failed start is
    // recorded here and the code carries on.
    EXPECT_EQ(device->error(), "");
    // Answering 404 here keeps the empty-path form from being recognised as versioned. The reply
    // must be in place before the search below.
    if (prefix.empty()) device->SetReply("GET", "/api/v1/sdsci/api-info", {404, R"({"data":{}})"});
    device->SetReply("GET", prefix + "/system/network", {200, kNetworkReply});
    device->SetReply("PUT", prefix + "/system/network", {200, R"({"data":{}})"});
    device->SetReply("PATCH", prefix + "/system/network", {200, R"({"data":{}})"});
    device->SetReply("POST", prefix + "/system/config-file", {201, R"({"data":{"response":"ok"}})"});
    const char* list[] = {"127.0.0.2"};
    EXPECT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
    // Tests count and read requests after this call, so the listing traffic must not be among
    // them.
    device->ClearRequests();
    account_ = config.account;
    password_ = config.password;
    return device;
  }
  std::string account_, password_;
};

TEST_F(TessvoSecurePaths, ImportFlagInEachFormsWordsAndExportToTheFile) {
  struct Form {
    const char* what;
    const char* prefix;
    const char* set;
    const char* clear;
  };
  // The same flag is spelled differently on the wire: 1 becomes "1" in the empty-path form and
  // "true" in the versioned one.
  const Form forms[] = {{"empty-path form", "", "1", "0"},
                        {"versioned form", "/api/v2/sdsci", "true", "false"}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    auto device = Listed(f.prefix);
    common::testing::TempDir dir;
    std::string file = (dir.path() / "device.cfg").string();
    std::ofstream(file, std::ios::binary) << "config-body";
    // Besides returning the last flag value sent, this compares an uploaded file part with the
    // bytes written above, so calling it also checks the content.
    auto update_value = [&] {
      std::string value = "(none)";
      for (const auto& r : device->Requests()) {
        if (r.method != "POST" || r.path != std::string(f.prefix) + "/system/config-file") continue;
        for (const auto& part : r.parts) {
          if (part.name == "update_network_setting") value = part.content;
          if (part.name == "system_config_file") {
            EXPECT_EQ(part.content, "config-body");
          }
        }
      }
      return value;
    };
    for (int flag : {1, 0}) {
      device->ClearRequests();
      EXPECT_EQ(plugin().config_import("127.0.0.2", "0090E8000001", "model", "", account_.c_str(),
                                       password_.c_str(), file.c_str(), flag, 1000),
                0);
      EXPECT_EQ(update_value(), flag ? f.set : f.clear);
    }

    // Export: the device's file lands at the path as it was sent.
    std::string exported = (dir.path() / "exported.cfg").string();
    // The carriage returns in this reply would expose newline translation or trimming on the way
    // to the file.
    device->SetReply("GET", std::string(f.prefix) + "/system/config-file",
                     {200, "[device file]\r\nkey=1\r\n"});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(plugin().config_export("127.0.0.2", "0090E8000001", "", account_.c_str(), password_.c_str(),
                                     exported.c_str(), 1000),
              0);
    EXPECT_EQ(FileText(exported), "[device file]\r\nkey=1\r\n");
    // A refused export leaves no file behind and says so.
    std::string refused = (dir.path() / "refused.cfg").string();
    // Takes the place of the good reply for the same path, so the second export meets a 403. Its
    // JSON error body must not end up in a file.
    device->SetReply("GET", std::string(f.prefix) + "/system/config-file",
                     {403, R"({"data":{},"error":{"code":1,"message":"no"}})"});
    EXPECT_EQ(plugin().config_export("127.0.0.2", "0090E8000001", "", account_.c_str(), password_.c_str(),
                                     refused.c_str(), 1000),
              -1);
    // Capturing began before the first export, so the password check below covers the output of
    // the successful export as well as the refused one.
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::ifstream(refused).good());
    EXPECT_NE(printed.find("sdsc_ExportConfig fail = "), std::string::npos) << printed;
    EXPECT_NE(printed.find("cfgExport error\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(password_), std::string::npos);
    plugin().cleardevice();
  }
}

// After a secure change the next search's record carries the new address
// (the lists are updated; the device itself is not asked again).
TEST_F(TessvoSecurePaths, NextSearchShowsTheAddressOfASecureChange) {
  auto device = Listed("/api/v2/sdsci");
  ASSERT_EQ(plugin().modify_network("127.0.0.2", "0090E8000001", "", account_.c_str(), password_.c_str(), 1,
                                    "127.0.0.2", "255.255.0.0", "127.0.0.1", "10.77.0.54", "", 1000),
            0);
  // The same address: the device stays reachable for the copy below.
  ClearSeen();
  // Neither address passed here is the device's, so the one record expected must come from the
  // library's updated list and not from an answer at these addresses.
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.9", "10.77.0.8", 1, 100), 0);
  // Fatal, because the next line indexes the first record.
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_NE(Records()[0].record.find("<ip><![CDATA[127.0.0.2]]></ip>"), std::string::npos);

  // A copy that moves the device: the record follows, the old text is gone.
  common::testing::TempDir dir;
  std::string file = (dir.path() / "copy.cfg").string();
  std::ofstream(file, std::ios::binary) << "config";
  ASSERT_EQ(plugin().copy_config("127.0.0.2", "0090E8000001", "", account_.c_str(), password_.c_str(), 0,
                                 "127.0.0.7", "", "", "", "", file.c_str(), 1000),
            0);
  ClearSeen();
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.9", "10.77.0.8", 1, 100), 0);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_NE(Records()[0].record.find("<ip><![CDATA[127.0.0.7]]></ip>"), std::string::npos)
      << Records()[0].record;
  // Together with the single record, the unchanged MAC shows that the existing entry was updated
  // and no second one was added.
  EXPECT_NE(Records()[0].record.find("<mac><![CDATA[0090E8000001]]></mac>"), std::string::npos);
  EXPECT_EQ(plugin().verify_password("127.0.0.2", "0090E8000001", "", account_.c_str(), password_.c_str()),
            -1);

  // A network change names the new address for the device too.
  plugin().cleardevice();
  device.reset();
  device = Listed("/api/v2/sdsci");
  ASSERT_EQ(plugin().modify_network("127.0.0.2", "0090E8000001", "", account_.c_str(), password_.c_str(), 0,
                                    "127.0.0.8", "255.0.0.0", "127.0.0.1", "10.77.0.53", "", 1000),
            0);
  ClearSeen();
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.9", "10.77.0.8", 1, 100), 0);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_NE(Records()[0].record.find("<ip><![CDATA[127.0.0.8]]></ip>"), std::string::npos)
      << Records()[0].record;
}

TEST_F(TessvoSecurePaths, PasswordChangeUnderADigitPolicy) {
  for (const char* prefix : {"/api/v2/sdsci", ""}) {
    SCOPED_TRACE(prefix);
    auto device = Listed(prefix);
    const std::string policy = std::string(prefix) + "/account-mgmt/password-policy";
    const std::string change = std::string(prefix) + "/account-mgmt/my-account/password";
    device->SetReply("GET", policy,
                     {200, R"({"data":{"strength":{"password_min_len":6,"enable_one_digit":true,)"
                           R"("enable_mixed_case_letters":false,"enable_special_character":false},)"
                           R"("lifetime":{"enable_lifetime":false,"lifetime_timeout":90}}})"});
    device->SetReply("PATCH", change, {200, R"({"data":{"id":1,"name":"admin"}})"});
    auto changes = [&] {
      int n = 0;
      for (const auto& r : device->Requests()) n += r.method == "PATCH" && r.path == change;
      return n;
    };
    // Consists of digits so that it meets the digit rule and the minimum length, leaving its 257
    // characters as the only ground for refusal. It must outlive the cases, which keep a pointer
    // into it.
    const std::string long_password(257, '7');
    struct Case {
      const char* what;
      const char* fresh;
      int result;
      int requests;
    };
    // Each refused entry breaks one rule: twelve letters without a digit, three characters against
    // a minimum of six, and too many characters. The accepted one comes last so that its request
    // is still recorded after the loop.
    const Case cases[] = {
        {"no digit: refused before any password request", "NoDigitsHere", -1, 0},
        {"too short", "ab1", -1, 0},
        // A cut password would be another one than the host gave.
        {"beyond its field: refused, not cut", long_password.c_str(), -1, 0},
        {"a digit", "digits-4-here", 0, 1},
    };
    for (const Case& c : cases) {
      // Clearing per case makes the count belong to that case and leaves only the last case's
      // requests for the body check below.
      device->ClearRequests();
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(
          plugin().change_password("127.0.0.2", "0090E8000001", account_.c_str(), password_.c_str(), c.fresh),
          c.result)
          << c.what;
      std::string printed = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(changes(), c.requests) << c.what;
      // Neither the new nor the current password may be printed, whether the change succeeds or
      // fails.
      EXPECT_EQ(printed.find(c.fresh), std::string::npos) << c.what;
      EXPECT_EQ(printed.find(password_), std::string::npos) << c.what;
      if (c.result != 0) {
        EXPECT_NE(printed.find("change_password error\n"), std::string::npos) << printed;
      }
    }
    // The empty-path form proves both passwords by their digests only.
    for (const auto& r : device->Requests()) {
      if (r.path != change) continue;
      // Compares two truths: the new password appears as plain text in the body exactly when the
      // prefix is not empty. For the empty prefix, finding it is a failure.
      EXPECT_EQ(r.body.find("digits-4-here") != std::string::npos, *prefix != '\0') << r.body;
    }
    plugin().cleardevice();
  }
}

}  // namespace
}  // namespace plugins::tessvo
