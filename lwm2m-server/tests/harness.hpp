#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/server.hpp"
#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"

namespace lwm2m::testing {

using namespace std::chrono_literals;

inline constexpr const char* kDeviceID = "0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";
inline constexpr const char* kDeviceHex = "0c9a3c435b354d559fd84e6a8a3b8c2d";
inline constexpr const char* kPSK = "device-secret-psk";

// The cloud web service's webhook: records each body, answers a chosen status.
class Webhook {
 public:
  Webhook();
  ~Webhook();
  std::string URL() const { return url_; }
  void Answer(int status);
  std::vector<std::string> Bodies();
  // Waits until a body equal to `body` has come (at least `count` of them).
  bool WaitFor(const std::string& body, std::chrono::milliseconds timeout = 10s, int count = 1);
  int Count(const std::string& body);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  std::vector<std::string> bodies_;
  std::unique_ptr<common::http::Server> server_;
  std::string url_;
};

std::string Status(const std::string& data, const std::string& id = kDeviceID);

// A device simulator driven through a FIFO.
class Device {
 public:
  Device(const std::filesystem::path& dir, std::vector<std::string> args, std::string identity = kDeviceID,
         std::string key = kPSK);
  ~Device();
  void Tell(const std::string& command);
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s, size_t from = 0) {
    return process_->WaitForOutput(text, timeout, from);
  }
  std::string Output() const { return process_->Output(); }

 private:
  std::filesystem::path fifo_;
  int fd_ = -1;
  std::unique_ptr<common::testing::Process> process_;
};

class ServerFixture {
 public:
  ServerFixture();
  // Adds the device to table devices before the server starts.
  void Seed(const std::string& id, const std::string& psk, const std::string& serial = "S1");
  // Starts lwm2m-server with the webhook and these variables; waits for the REST API.
  void Start(std::map<std::string, std::string> env = {});
  common::testing::Process& server() { return *server_; }
  std::unique_ptr<Device> NewDevice(std::vector<std::string> args = {}, std::string identity = kDeviceID,
                                    std::string key = kPSK);
  // A device that has registered (and, with update, gone online).
  std::unique_ptr<Device> Online(std::vector<std::string> args = {});
  common::testing::CurlAnswer Rest(const std::string& method, const std::string& path, const std::string& body = "");
  common::testing::CurlAnswer Operate(const std::string& body, const std::string& query = "");
  std::filesystem::path dbPath() const { return dir_.path() / "lwm2m.db"; }
  const common::testing::TempDir& dir() const { return dir_; }
  Webhook hook;

 private:
  common::testing::TempDir dir_;
  std::unique_ptr<common::testing::Process> server_;
};

// openssl s_client over DTLS 1.2 with a PSK offering `cipher` (a list); true
// when the handshake completed with PSK-AES128-CCM8.
bool Handshake(const std::string& identity, const std::string& key, const std::string& cipher = "PSK-AES128-CCM8");

}  // namespace lwm2m::testing
