// Firmware and configuration uploads and the configuration export.
#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/secure-client/transfer.hpp"
#include "plugins/secure-client/tests/fixture.hpp"

namespace plugins::secure {
namespace {

class SecureTransfer : public LoggedInDevice {
 protected:
  std::string File(const char* name, const std::string& content) {
    std::string path = dir_->path().string() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

TEST_F(SecureTransfer, UploadsWant201AndCarryTheToken) {
  Open(true);
  std::string image = File("image.rom", "FIRMWARE-BYTES");
  Reply("POST", "/system/upgrade", 200, R"({"data":{},"error":{"code":2,"message":"later"}})");
  sdsc_transfer_result result{};
  EXPECT_EQ(sdsc_FirmwareUpgrade(slot_, image.c_str(), &result), -1);
  EXPECT_EQ(result.error_code, 2);
  auto request = sim_->Requests()[0];
  EXPECT_EQ(request.headers.at("x-xsrf-token"), "tok-0123456789");
  EXPECT_NE(request.body.find("FIRMWARE-BYTES"), std::string::npos);
  EXPECT_NE(request.body.find("filename=\"image.rom\""), std::string::npos);

  Reply("POST", "/system/upgrade", 403, R"({"data":{}})");
  EXPECT_EQ(sdsc_FirmwareUpgrade(slot_, image.c_str(), &result), -1);
  EXPECT_EQ(sdsc_FirmwareUpgrade(slot_, image.c_str(), nullptr), -6);
}

TEST_F(SecureTransfer, ImportValueByForm) {
  struct Case {
    bool versioned;
    int value;
    const char* sent;
  };
  const Case cases[] = {{false, 1, "1"}, {true, 1, "true"}, {true, 0, "false"}};
  for (const auto& c : cases) {
    Open(c.versioned);
    std::string config = File("device.ini", "[config]");
    Reply("POST", "/system/config-file", 201,
          R"({"data":{"response":"ok","total_time":12,"redirect":{"ipAddress":"10.0.0.9","estimatedRestartTime":40}}})");
    sdsc_transfer_result result{};
    EXPECT_EQ(sdsc_ImportConfig(slot_, config.c_str(), c.value, &result), 1);
    EXPECT_EQ(result.total_time, 12);
    EXPECT_STREQ(result.redirect_address, c.versioned ? "10.0.0.9" : "");
    std::string body = sim_->Requests()[0].body;
    EXPECT_NE(body.find("name=\"system_config_file\""), std::string::npos);
    EXPECT_NE(body.find("name=\"update_network_setting\"\r\n\r\n" + std::string(c.sent) + "\r\n"), std::string::npos)
        << body;
  }
}

TEST_F(SecureTransfer, ExportKeepsTheFileOnlyOnSuccess) {
  Open(true);
  std::string path = dir_->path().string() + "/export.ini";
  sim_->SetReply("GET", prefix_ + "/system/config-file", {200, "[saved]"});
  EXPECT_EQ(sdsc_ExportConfig(slot_, path.c_str()), 1);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "[saved]");
  EXPECT_EQ(sim_->Requests()[0].headers.count("x-xsrf-token"), 0u);
  sim_->SetReply("GET", prefix_ + "/system/config-file", {403, R"({"data":{}})"});
  EXPECT_EQ(sdsc_ExportConfig(slot_, path.c_str()), -8);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(sdsc_ExportConfig(slot_, nullptr), -6);
}

}  // namespace
}  // namespace plugins::secure
