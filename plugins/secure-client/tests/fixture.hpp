/*
 * Gives the plugin's tests a simulated device with a session already open on it. The suite setup
 * makes a directory, a test authority and a settings file once and starts the client library. Open
 * then starts a simulator, attaches its address to a slot and logs in, and Reply scripts answers
 * under that simulator's path prefix. Test bodies work through slot_ and sim_, so they call Open
 * before Reply or any library call that takes the slot.
 */
#pragma once
// A logged-in session on a stand-in device of either API form, with the
// test authority as the client's trust anchor.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "common/testing/tempdir.hpp"
#include "plugins/secure-client/http.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/testing/secure_device_sim.hpp"

namespace plugins::secure {

class LoggedInDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir();
    ca_ = new plugins::testing::TestCa(dir_->path().string());
    std::string settings = dir_->path().string() + "/secure.json";
    // The unnamed stream is destroyed at the end of this statement, so the file is complete and
    // closed before its mode is changed and the library starts.
    std::ofstream(settings) << "{\"ca_file\":\"" << ca_->anchor_file() << "\"}";
    ::chmod(settings.c_str(), 0600);
    ::setenv(kSettingsVariable, settings.c_str(), 1);
    ASSERT_EQ(sdsc_Init(), 1);
  }

  void Open(bool versioned) {
    // A test may call Open once per API form: the earlier slot and simulator go first.
    Close();
    plugins::testing::SecureDeviceConfig config;
    if (!versioned) config.api_prefix = "";
    prefix_ = config.api_prefix;
    sim_ = std::make_unique<plugins::testing::SecureDeviceSim>(*ca_, config);
    ASSERT_EQ(sim_->error(), "");
    sdsc_device device;
    device.flags = kDirectlyReachable;
    inet_pton(AF_INET, "127.0.0.1", &device.lan1);
    std::snprintf(device.api_path, sizeof device.api_path, "%s", versioned ? "mdns" : "");
    ASSERT_EQ(sdsc_Attach(&device, &slot_), 1);
    sdsc_credentials credentials{};
    std::strcpy(credentials.account_name, "admin");
    std::strcpy(credentials.account_password, "moxa-Secret1");
    sdsc_login_result result{};
    ASSERT_EQ(sdsc_login(slot_, &credentials, &result), 1);
    // Drops what the login itself sent, so Requests()[0] is the first call made by the test body.
    sim_->ClearRequests();
  }
  void Close() {
    // Detaching comes while the simulator still exists. Setting the slot to -1 lets TearDown call
    // Close again without a second detach.
    if (slot_ >= 0) sdsc_Detach(slot_);
    slot_ = -1;
    sim_.reset();
  }
  void TearDown() override { Close(); }
  void Reply(const std::string& method, const std::string& path, int status, const std::string& body) {
    sim_->SetReply(method, prefix_ + path, {status, body});
  }

  static inline common::testing::TempDir* dir_ = nullptr;
  static inline plugins::testing::TestCa* ca_ = nullptr;
  std::unique_ptr<plugins::testing::SecureDeviceSim> sim_;
  std::string prefix_;
  int slot_ = -1;
};

}  // namespace plugins::secure
