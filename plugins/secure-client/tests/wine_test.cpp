// The secure client's HTTPS exchanges on WinHTTP (a Windows host of the
// cross build under wine64, in this case's namespace) against stand-in
// devices: the same results, statuses and replies as the libcurl form for
// trusted, pinned, foreign, expired and redirecting peers, the same
// requests (cookies, multipart forms) for the transfers, and no request at
// all for a refused peer. Runs when the build names a Windows build
// (KELD_WINDOWS_BUILD) whose host it uses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/tempdir.hpp"
#include "plugins/secure-client/http.hpp"
#include "plugins/testing/secure_device_sim.hpp"
#include "plugins/windows/tests/wine_run.hpp"

namespace plugins::secure {
namespace {

using common::testing::Shell;
using plugins::testing::SecureDeviceConfig;
using plugins::testing::SecureDeviceSim;
using plugins::testing::SecureReply;
using plugins::testing::SecureRequest;
using plugins::testing::TestCa;

// A file of the build machine as Wine names it.
std::string WinePath(const std::string& path) { return "Z:" + path; }

// One operation of the host (tests/https_host.cpp of the Windows build).
struct Operation {
  std::string pin;        // empty: none
  std::string operation;  // a method number, "D", "U" or "C"
  std::string url;
};

// The host's own lines, without the library's log lines between them.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("init ") || (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))) {
      out.push_back(line);
    }
  }
  return out;
}

// What a device saw of a request, the form's random boundary left out.
std::string Seen(const SecureRequest& r) {
  auto header = [&](const char* name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string("-") : it->second;
  };
  std::string type = header("content-type");
  type = type.substr(0, type.find("; boundary="));
  std::string text = r.method + " " + r.path + " cookie=" + header("cookie") + " type=" + type;
  if (r.parts.empty()) return text + " body=" + r.body;
  for (const auto& p : r.parts) {
    text += " [" + p.disposition + " name=" + p.name + (p.has_filename ? " file=" + p.filename : "") +
            " type=" + p.content_type + " " + p.content + "]";
  }
  return text;
}
std::vector<std::string> Seen(const std::vector<SecureRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(Seen(r));
  return out;
}

class WindowsHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell("ip link set lo up"), 0);
    ca_ = std::make_unique<TestCa>(dir_.path().string());
    upload_ = (dir_ / "upload.ini").string();
    std::ofstream(upload_) << "[network]\nip=10.0.0.9\n";
  }

  // The operations by the libcurl form in this process, lines as the host
  // prints them.
  std::vector<std::string> OnLinux(const std::vector<Operation>& operations) {
    HttpSettings base;
    if (anchor_folder_.empty()) base.ca_file = ca_->anchor_file();
    base.ca_path = anchor_folder_;
    if (request_timeout_ms_ > 0) base.request_timeout_ms = request_timeout_ms_;
    if (transfer_timeout_ms_ > 0) base.transfer_timeout_ms = transfer_timeout_ms_;
    std::string download = (dir_ / "linux.download").string();
    std::vector<std::string> lines{"init 1"};
    for (std::size_t i = 0; i < operations.size(); ++i) {
      const Operation& op = operations[i];
      HttpSettings settings = base;
      settings.pinned_public_key = op.pin;
      sdsc_HttpSetSettings(settings);
      char reply[8192] = "";
      std::int32_t status = 0;
      int result = 0;
      if (op.operation == "D") {
        result = sdsc_HttpDownload(op.url.c_str(), 1, "https", download.c_str(), &status);
        std::ifstream file(download, std::ios::binary | std::ios::ate);
        std::snprintf(reply, sizeof reply, "%ld", file ? static_cast<long>(file.tellg()) : -1L);
      } else if (op.operation == "U") {
        result = sdsc_HttpUploadFile(op.url.c_str(), 1, "https", "Content-Type: application/json", nullptr,
                                     upload_.c_str(), reply, sizeof reply, &status);
      } else if (op.operation == "C") {
        result = sdsc_HttpUploadConfig(op.url.c_str(), 1, "https", "Content-Type: application/json", nullptr,
                                       upload_.c_str(), 5, reply, sizeof reply, &status, 1);
      } else {
        result = sdsc_HttpRequest(std::stoi(op.operation), op.url.c_str(), 1, "https", nullptr, nullptr, "",
                                  reply, sizeof reply, &status, 0, 0);
      }
      lines.push_back(std::to_string(i) + " " + std::to_string(result) + " " + std::to_string(status) + " " +
                      (result == 1 || op.operation == "D" ? reply : ""));
    }
    linux_lines_ = lines;
    return lines;
  }

  // The same operations by the WinHTTP form under Wine, its anchors from
  // its settings file.
  std::string OnWindows(const std::vector<Operation>& operations) {
    std::string settings = (dir_ / "secure.json").string();
    std::string limits;
    if (request_timeout_ms_ > 0) limits += ",\"request_timeout_ms\":" + std::to_string(request_timeout_ms_);
    if (transfer_timeout_ms_ > 0)
      limits += ",\"transfer_timeout_ms\":" + std::to_string(transfer_timeout_ms_);
    if (anchor_folder_.empty()) {
      std::ofstream(settings) << "{\"ca_file\":\"" << WinePath(ca_->anchor_file()) << "\"" << limits << "}";
    } else {
      std::ofstream(settings) << "{\"ca_path\":\"" << WinePath(anchor_folder_) << "\"" << limits << "}";
    }
    ::chmod(settings.c_str(), 0600);
    std::string program = std::string(SECURE_WINDOWS_HOST) + " " + WinePath(upload_) + " " +
                          WinePath((dir_ / "windows.download").string());
    for (const auto& op : operations) {
      program +=
          " '" + (op.pin.empty() ? std::string("-") : op.pin) + "' " + op.operation + " '" + op.url + "'";
    }
    const std::string environment = std::string(kSettingsVariable) + "=" + WinePath(settings);
    std::string output = plugins::wine::Run(environment, program);
    // Now and then, on a loaded machine, Wine's TLS layer fails every
    // exchange of a whole process from the start (the earlier WinHTTP-only
    // form showed it too). Such a run says nothing of ours: it is run once
    // more, and only when the libcurl form got through somewhere.
    if (AllFailed(Lines(output)) && !AllFailed(linux_lines_)) {
      std::fprintf(stderr, "every exchange of the Wine run failed; run again once:\n%s\n", output.c_str());
      output = plugins::wine::Run(environment, program);
    }
    return output;
  }

  // No exchange succeeded (a host line's second field is the result, 1 on success).
  static bool AllFailed(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (line.starts_with("init ")) continue;
      std::istringstream fields(line);
      std::string index, result;
      fields >> index >> result;
      if (result == "1") return false;
    }
    return true;
  }

  common::testing::TempDir dir_;
  std::unique_ptr<TestCa> ca_;
  std::string upload_;
  std::string anchor_folder_;    // not empty: the anchors are this folder's, not the file
  long request_timeout_ms_ = 0;  // not 0: the settings' limits
  long transfer_timeout_ms_ = 0;
  std::vector<std::string> linux_lines_;  // the last run of the libcurl form
};

TEST_F(WindowsHttps, PeersAreJudgedAsOnLinux) {
  TestCa stranger((dir_ / "other").string());
  auto device = std::make_unique<SecureDeviceSim>(*ca_, SecureDeviceConfig{});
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
  auto expired = std::make_unique<SecureDeviceSim>(*ca_, old);
  ASSERT_EQ(expired->error(), "");

  const std::string info = "/api/v1/sdsci/api-info";
  const std::vector<Operation> operations = {
      {"", "0", "127.0.0.1" + info},
      {device->key_pin(), "0", "127.0.0.1" + info},
      {outsider->key_pin(), "0", "127.0.0.1" + info},  // another key pinned
      {device->key_pin() + ";" + outsider->key_pin(), "0", "127.0.0.1" + info},
      {"", "0", "127.0.0.2" + info},  // another authority
      {"", "0", "127.0.0.3" + info},  // expired
      {"", "0", "localhost" + info},  // a name the certificate does not give
      {"", "1", "127.0.0.1/here"},    // redirect on the host
      {"", "1", "127.0.0.1/away"},    // redirect to another host
  };
  std::vector<std::string> linux_lines = OnLinux(operations);
  std::vector<std::string> linux_seen = Seen(device->Requests());
  device->ClearRequests();
  // A refused peer gets no request at all, not even the headers: the device
  // sees the trusted and rightly pinned requests and the redirects' (two for
  // the one it follows), none for the wrong pin or the name its certificate
  // does not give.
  EXPECT_EQ(linux_seen.size(), 6u);
  EXPECT_TRUE(outsider->Requests().empty());
  EXPECT_TRUE(expired->Requests().empty());

  std::string windows = OnWindows(operations);
  EXPECT_EQ(Lines(windows), linux_lines) << windows;
  EXPECT_EQ(Seen(device->Requests()), linux_seen);
  EXPECT_TRUE(outsider->Requests().empty());
  EXPECT_TRUE(expired->Requests().empty());
}

TEST_F(WindowsHttps, CookiesDownloadsAndFormsAsOnLinux) {
  SecureDeviceConfig config;
  config.address = "127.0.0.5";
  auto device = std::make_unique<SecureDeviceSim>(*ca_, config);
  ASSERT_EQ(device->error(), "");
  SecureReply cookies{200, R"({"data":1})"};
  cookies.cookies = {"sid=abc; Path=/", "theme=dark; Path=/api", "gone=1; Max-Age=0",
                     "lang=en; Path=/api; Max-Age=3600", "far=1; Domain=example.com"};
  device->SetReply("GET", "/cookies", cookies);
  device->SetReply("GET", "/api/x", {200, R"({"data":2})"});
  device->SetReply("GET", "/other", {200, R"({"data":3})"});
  device->SetReply("POST", "/here", {302, "", "/there"});
  device->SetReply("POST", "/there", {200, R"({"data":{"moved":1}})"});
  std::string image;
  for (int i = 0; i < 70000; ++i) image += static_cast<char>('a' + i % 26);
  device->SetReply("GET", "/export", {200, image});
  device->SetReply("GET", "/missing", {404, R"({"data":{}})"});
  device->SetReply("GET", "/big", {200, R"({"data":")" + std::string(9000, 'x') + "\"}"});
  device->SetReply("POST", "/upgrade", {200, R"({"data":"flashed"})"});
  device->SetReply("POST", "/import", {200, R"({"data":"imported"})"});

  const std::vector<Operation> operations = {
      {"", "0", "127.0.0.5/cookies"}, {"", "0", "127.0.0.5/api/x"},   {"", "0", "127.0.0.5/other"},
      {"", "1", "127.0.0.5/here"},    {"", "D", "127.0.0.5/export"},  {"", "D", "127.0.0.5/missing"},
      {"", "0", "127.0.0.5/big"},     {"", "U", "127.0.0.5/upgrade"}, {"", "C", "127.0.0.5/import"},
  };
  std::vector<std::string> linux_lines = OnLinux(operations);
  std::vector<std::string> linux_seen = Seen(device->Requests());
  device->ClearRequests();
  // The libcurl form's requests as this test knows them.
  ASSERT_EQ(linux_seen.size(), 10u);
  EXPECT_EQ(linux_seen[1], "GET /api/x cookie=theme=dark; lang=en; sid=abc type=- body=");

  std::string windows = OnWindows(operations);
  EXPECT_EQ(Lines(windows), linux_lines) << windows;
  EXPECT_EQ(Seen(device->Requests()), linux_seen);
}

TEST_F(WindowsHttps, AnchorsOfAFolderAsOnLinux) {
  // The folder form names each anchor by the hash of its subject; a file
  // of another name there is no anchor.
  std::filesystem::create_directories(dir_ / "other");
  TestCa stranger((dir_ / "other").string());
  anchor_folder_ = (dir_ / "anchors").string();
  ASSERT_EQ(Shell("mkdir -p " + anchor_folder_ + " && cp " + ca_->anchor_file() + " " + anchor_folder_ +
                  "/$(openssl x509 -hash -noout -in " + ca_->anchor_file() + ").0 && cp " +
                  stranger.anchor_file() + " " + anchor_folder_ + "/stranger.pem"),
            0);
  auto device = std::make_unique<SecureDeviceSim>(*ca_, SecureDeviceConfig{});
  ASSERT_EQ(device->error(), "");
  SecureDeviceConfig foreign;
  foreign.address = "127.0.0.2";
  auto outsider = std::make_unique<SecureDeviceSim>(stranger, foreign);
  ASSERT_EQ(outsider->error(), "");
  const std::vector<Operation> operations = {{"", "0", "127.0.0.1/api/v1/sdsci/api-info"},
                                             {"", "0", "127.0.0.2/api/v1/sdsci/api-info"}};
  std::vector<std::string> linux_lines = OnLinux(operations);
  ASSERT_EQ(linux_lines.size(), 3u);
  EXPECT_TRUE(linux_lines[1].starts_with("0 1 200 ")) << linux_lines[1];
  EXPECT_EQ(linux_lines[2], "1 -2 0 ");
  EXPECT_TRUE(outsider->Requests().empty());
  std::string windows = OnWindows(operations);
  EXPECT_EQ(Lines(windows), linux_lines) << windows;
  EXPECT_TRUE(outsider->Requests().empty());
}

// A device that trickles its reply (headers first) or reads an upload
// slowly fails the exchange at its time limit, as on Linux. (Wine's WinHTTP
// finishes a header read blocked on a request closed meanwhile, so only the
// outcome is compared here, not where the device was left.)
TEST_F(WindowsHttps, SlowPeersFailAtTheLimitAsOnLinux) {
  request_timeout_ms_ = 2000;
  transfer_timeout_ms_ = 2000;
  SecureDeviceConfig config;
  config.address = "127.0.0.6";
  auto device = std::make_unique<SecureDeviceSim>(*ca_, config);
  ASSERT_EQ(device->error(), "");
  SecureReply trickle{200, R"({"data":"late"})"};
  trickle.drip_ms = 100;  // the headers alone take seconds
  device->SetReply("GET", "/trickle", trickle);
  SecureDeviceConfig slow_reader;
  slow_reader.address = "127.0.0.8";
  slow_reader.read_pause_ms = 250;
  auto reader = std::make_unique<SecureDeviceSim>(*ca_, slow_reader);
  ASSERT_EQ(reader->error(), "");
  reader->SetReply("POST", "/upgrade", {200, R"({"data":"flashed"})"});
  // Read a few KiB per pause, the upload takes far longer than its limit.
  std::ofstream(upload_, std::ios::binary) << std::string(3 << 20, 'u');

  const std::vector<Operation> operations = {
      {"", "0", "127.0.0.6/trickle"},
      {"", "D", "127.0.0.6/trickle"},
      {"", "U", "127.0.0.8/upgrade"},
  };
  std::vector<std::string> linux_lines = OnLinux(operations);
  EXPECT_EQ(linux_lines, (std::vector<std::string>{"init 1", "0 -2 0 ", "1 -2 0 -1", "2 -2 0 "}));
  // Both trickled replies were left before their headers were out: the
  // limit, not the device, ended the wait.
  EXPECT_EQ(device->CutHeads(), 2);
  std::string windows = OnWindows(operations);
  EXPECT_EQ(Lines(windows), linux_lines) << windows;
}

// A reply with a flood of Set-Cookie lines is refused whole, and soon,
// as on Linux: its headers are beyond any bound of a device's reply.
TEST_F(WindowsHttps, AFloodOfCookiesIsRefusedAsOnLinux) {
  // Long enough that only the bound on the headers can end it.
  request_timeout_ms_ = 600000;
  SecureDeviceConfig config;
  config.address = "127.0.0.7";
  auto device = std::make_unique<SecureDeviceSim>(*ca_, config);
  ASSERT_EQ(device->error(), "");
  SecureReply flood{200, R"({"data":1})"};
  for (int i = 0; i < 20000; ++i) flood.cookies.push_back("c" + std::to_string(i) + "=v; Path=/");
  device->SetReply("GET", "/flood", flood);
  device->SetReply("GET", "/after", {200, R"({"data":2})"});

  const std::vector<Operation> operations = {{"", "0", "127.0.0.7/flood"}, {"", "0", "127.0.0.7/after"}};
  std::vector<std::string> linux_lines = OnLinux(operations);
  EXPECT_EQ(linux_lines, (std::vector<std::string>{"init 1", "0 -2 0 ", "1 1 200 {\"data\":2}"}));
  std::string windows = OnWindows(operations);
  EXPECT_EQ(Lines(windows), linux_lines) << windows;
}

}  // namespace
}  // namespace plugins::secure
