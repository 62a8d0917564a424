// The secure client's HTTPS exchanges on WinHTTP (a Windows host of the
// cross build under wine64, in this case's namespace) against stand-in
// devices: the same results, statuses and replies as the libcurl form for
// trusted, pinned, foreign, expired and redirecting peers. Runs when the build
// names a Windows build (KELD_WINDOWS_BUILD) whose host it uses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/tempdir.hpp"
#include "plugins/secure-client/http.hpp"
#include "plugins/testing/secure_device_sim.hpp"

namespace plugins::secure {
namespace {

using common::testing::Shell;
using common::testing::ShellOutput;
using plugins::testing::SecureDeviceConfig;
using plugins::testing::SecureDeviceSim;
using plugins::testing::TestCa;

std::string Wine() { return std::string("WINEPREFIX=") + SECURE_WINE_PREFIX + " WINEDEBUG=-all "; }

// A file of the build machine as Wine names it.
std::string WinePath(const std::string& path) { return "Z:" + path; }

struct Request {
  std::string pin;  // empty: none
  int method;
  std::string url;
};

// The host's own lines, without the library's log lines between them.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("init ") || line.starts_with("request ")) out.push_back(line);
  }
  return out;
}

class WindowsHttps : public ::testing::Test {
 protected:
  // A wineserver left from an earlier case lives in that case's namespace,
  // and Wine's sockets are the server's: each run starts its own here.
  void SetUp() override {
    ASSERT_EQ(Shell("ip link set lo up"), 0);
    for (const char* a : {"127.0.0.2", "127.0.0.3"}) Shell(std::string("ip addr add ") + a + "/8 dev lo 2>/dev/null");
    Shell(Wine() + SECURE_WINESERVER + " -k 2>/dev/null");
  }
  void TearDown() override { Shell(Wine() + SECURE_WINESERVER + " -k 2>/dev/null"); }

  common::testing::TempDir dir_;
};

TEST_F(WindowsHttps, RequestsEndAsOnLinux) {
  TestCa ca(dir_.path().string());
  TestCa stranger((dir_ / "other").string());
  SecureDeviceConfig good;
  auto device = std::make_unique<SecureDeviceSim>(ca, good);
  ASSERT_EQ(device->error(), "");
  device->SetReply("POST", "/here", {302, "", "https://127.0.0.1/there"});
  device->SetReply("POST", "/there", {200, R"({"data":{"moved":1}})"});
  device->SetReply("POST", "/away", {302, "", "https://127.0.0.2/there"});
  SecureDeviceConfig foreign;
  foreign.address = "127.0.0.2";
  auto outsider = std::make_unique<SecureDeviceSim>(stranger, foreign);
  ASSERT_EQ(outsider->error(), "");
  SecureDeviceConfig old;
  old.address = "127.0.0.3";
  old.expired_certificate = true;
  auto expired = std::make_unique<SecureDeviceSim>(ca, old);
  ASSERT_EQ(expired->error(), "");

  const std::string info = "/api/v1/sdsci/api-info";
  const std::vector<Request> requests = {
      {"", kGet, "127.0.0.1" + info},
      {device->key_pin(), kGet, "127.0.0.1" + info},
      {outsider->key_pin(), kGet, "127.0.0.1" + info},                   // another key pinned
      {device->key_pin() + ";" + outsider->key_pin(), kGet, "127.0.0.1" + info},
      {"", kGet, "127.0.0.2" + info},                                    // another authority
      {"", kGet, "127.0.0.3" + info},                                    // expired
      {"", kPost, "127.0.0.1/here"},                                     // redirect on the host
      {"", kPost, "127.0.0.1/away"},                                     // redirect to another host
  };

  // The libcurl form in this process.
  HttpSettings base;
  base.ca_file = ca.anchor_file();
  std::vector<std::string> linux_lines{"init 1"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    HttpSettings settings = base;
    settings.pinned_public_key = requests[i].pin;
    sdsc_HttpSetSettings(settings);
    char reply[8192] = "";
    std::int32_t status = 0;
    int result = sdsc_HttpRequest(requests[i].method, requests[i].url.c_str(), 1, "https", nullptr, nullptr, "",
                                  reply, sizeof reply, &status, 0, 0);
    linux_lines.push_back("request " + std::to_string(i) + " " + std::to_string(result) + " " +
                          std::to_string(status) + " " + (result == 1 ? reply : ""));
  }
  std::size_t linux_requests = device->Requests().size();
  device->ClearRequests();
  EXPECT_TRUE(outsider->Requests().empty());
  EXPECT_TRUE(expired->Requests().empty());

  // The WinHTTP form under Wine, its anchors from its settings file.
  std::string settings = (dir_ / "secure.json").string();
  std::ofstream(settings) << "{\"ca_file\":\"" << WinePath(ca.anchor_file()) << "\"}";
  ::chmod(settings.c_str(), 0600);
  std::string command = Wine() + std::string(kSettingsVariable) + "=" + WinePath(settings) + " " + SECURE_WINE64 +
                        " " + SECURE_WINDOWS_HOST;
  for (const auto& r : requests) {
    command += " '" + (r.pin.empty() ? std::string("-") : r.pin) + "' " + std::to_string(r.method) + " '" + r.url + "'";
  }
  std::string windows = ShellOutput(command + " 2>/dev/null");
  EXPECT_EQ(Lines(windows), linux_lines) << windows;
  // That a refused peer gets no request at all is the Linux form's to show
  // here: Wine sends the request even when the check of the peer closes it
  // (Windows cancels the send), so only the results are compared.
  EXPECT_GE(device->Requests().size(), linux_requests);
}

}  // namespace
}  // namespace plugins::secure
