// Network changes of a secure stand-in through the exports of the loaded
// library: the settings are read first and only the first LAN's IPv4
// values and the DNS servers change.
#include <cstdlib>
#include <fstream>
#include <string>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

TEST_F(TessvoLab, SecureNetworkChangeKeepsWhatTheCallDoesNotName) {
  plugin().cleardevice();
  Start({});
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  config.mac1 = "00:90:E8:00:00:01";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  const std::string prefix = config.api_prefix;
  device.SetReply(
      "GET", prefix + "/system/network",
      {200,
       R"({"data":{"lanMode":1,"ipv4":{"networkSetting":[{"ipConfigOption":0,"ipAddress":"127.0.0.2",)"
       R"("netmask":"255.0.0.0","gateway":"127.0.0.1"},{"ipConfigOption":0,"ipAddress":"10.99.0.2",)"
       R"("netmask":"255.255.255.0","gateway":"10.99.0.1"}]},"dns":{"list":["10.77.0.53","9.9.9.9"]}}})"});
  // PUT and PATCH both get an answer, so the test leaves the choice of write method open; the loop
  // below takes the body from either.
  device.SetReply("PUT", prefix + "/system/network", {200, R"({"data":{}})"});
  device.SetReply("PATCH", prefix + "/system/network", {200, R"({"data":{}})"});
  const char* list[] = {"127.0.0.2"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
  // Drops the search's own traffic. Otherwise a network GET made while listing could pass for the
  // read that the change has to make itself.
  device.ClearRequests();

  // Address and gateway repeat what the reply already holds, while the netmask and the first DNS
  // server are new. Only the new ones can show that arguments reached the body.
  ASSERT_EQ(plugin().modify_network("127.0.0.2", "0090E8000001", "", config.account.c_str(),
                                    config.password.c_str(), 1, "127.0.0.2", "255.255.0.0", "127.0.0.1",
                                    "10.77.0.54", "", 1000),
            0);
  std::string body;
  bool read_first = false;
  for (const auto& r : device.Requests()) {
    if (r.path != prefix + "/system/network") continue;
    // The body stays empty until a write has been seen, so a GET that comes only after the write
    // does not count as reading first.
    if (r.method == "GET" && body.empty()) read_first = true;
    if (r.method == "PUT" || r.method == "PATCH") body = r.body;
  }
  EXPECT_TRUE(read_first);
  ASSERT_FALSE(body.empty());
  EXPECT_NE(body.find("10.99.0.2"), std::string::npos) << "LAN 2 stays: " << body;
  EXPECT_NE(body.find("255.255.0.0"), std::string::npos) << body;
  EXPECT_NE(body.find("10.77.0.54"), std::string::npos) << body;
}

TEST_F(TessvoLab, SecureUpgradeAndCopy) {
  plugin().cleardevice();
  Start({});
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  config.mac1 = "00:90:E8:00:00:01";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  const std::string prefix = config.api_prefix;
  device.SetReply(
      "GET", prefix + "/system/network",
      {200,
       R"({"data":{"lanMode":1,"ipv4":{"networkSetting":[{"ipConfigOption":0,"ipAddress":"127.0.0.2",)"
       R"("netmask":"255.0.0.0","gateway":"127.0.0.1"},{"ipConfigOption":0,"ipAddress":"10.99.0.2",)"
       R"("netmask":"255.255.255.0","gateway":"10.99.0.1"}]},"dns":{"list":["10.77.0.53","9.9.9.9"]}}})"});
  device.SetReply("PUT", prefix + "/system/network", {200, R"({"data":{}})"});
  device.SetReply("PATCH", prefix + "/system/network", {200, R"({"data":{}})"});
  device.SetReply("POST", prefix + "/system/config-file", {201, R"({"data":{"response":"ok"}})"});
  const char* list[] = {"127.0.0.2"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
  common::testing::TempDir dir;
  std::string image = (dir.path() / "fw.bin").string();
  // The stream is a temporary that closes at the end of this statement, so the 2000 bytes are on
  // disk before the upgrade opens the file.
  std::ofstream(image, std::ios::binary) << std::string(2000, 'f');
  auto upgrade = [&] {
    return plugin().firmware_upgrade(nullptr, "127.0.0.2", "0090E8000001", "", config.account.c_str(),
                                     config.password.c_str(), image.c_str(), 1000);
  };
  struct Case {
    const char* what;
    int status;
    const char* body;
    int result;
  };
  // A device that states a wait far above the bound gets the bound (1 s here).
  ::setenv("TESSVO_UPGRADE_WAIT_LIMIT", "1", 1);
  // The first two cases share one body and differ only in status, so 200 against 201 alone decides
  // between -1 and 0. The third states 86400 seconds, which the one-second limit set above cuts
  // short; without it the test could block for a day.
  const Case cases[] = {
      {"answered 200", 200, R"({"data":{"total_time":0}})", -1},
      {"accepted, no wait", 201, R"({"data":{"total_time":0}})", 0},
      {"accepted, a day's wait stated", 201, R"({"data":{"total_time":86400}})", 0},
  };
  for (const Case& c : cases) {
    device.SetReply("POST", prefix + "/system/upgrade", {c.status, c.body});
    EXPECT_EQ(upgrade(), c.result) << c.what;
  }
  ::unsetenv("TESSVO_UPGRADE_WAIT_LIMIT");

  // Copy: the file, then only the first LAN's address changes.
  std::string file = (dir.path() / "copy.cfg").string();
  std::ofstream(file, std::ios::binary) << "config";
  // From here the record holds the copy's requests alone. They must survive until the first
  // update_value check below, which reads them a second time.
  device.ClearRequests();
  ASSERT_EQ(plugin().copy_config("127.0.0.2", "0090E8000001", "", config.account.c_str(),
                                 config.password.c_str(), 0, "127.0.0.2", "", "", "", "", file.c_str(), 1000),
            0);
  std::string body;
  for (const auto& r : device.Requests()) {
    if (r.path == prefix + "/system/network" && (r.method == "PUT" || r.method == "PATCH")) body = r.body;
  }
  EXPECT_NE(body.find("10.99.0.2"), std::string::npos) << "LAN 2 stays: " << body;
  EXPECT_NE(body.find("9.9.9.9"), std::string::npos) << body;

  // The update flag of an import, in the versioned form's words.
  auto update_value = [&] {
    // The marker keeps an absent field apart from one sent empty, and a failing check prints it.
    std::string value = "(none)";
    for (const auto& r : device.Requests()) {
      if (r.path != prefix + "/system/config-file") continue;
      for (const auto& part : r.parts) {
        // A later match overwrites an earlier one, so requests have to be cleared before each
        // import whose flag is to be read.
        if (part.name == "update_network_setting") value = part.content;
      }
    }
    return value;
  };
  EXPECT_EQ(update_value(), "true") << "copy imports with the flag set";
  for (int flag : {1, 0}) {
    device.ClearRequests();
    EXPECT_EQ(plugin().config_import("127.0.0.2", "0090E8000001", "model", "", config.account.c_str(),
                                     config.password.c_str(), file.c_str(), flag, 1000),
              0);
    EXPECT_EQ(update_value(), flag ? "true" : "false");
  }
}

}  // namespace
}  // namespace plugins::tessvo
