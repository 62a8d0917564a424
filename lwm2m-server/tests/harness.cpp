/*
 * Gives the end-to-end tests a real server process, simulated devices and a webhook endpoint, all
 * on loopback with fixed server ports. Seed fills the database first, Start then launches the
 * server and polls its REST port, and devices connect after that. Commands reach a device through
 * its FIFO and results come back as process output, while device status reaches the webhook as
 * HTTP bodies. Tests synchronise by waiting for such text or bodies.
 */
#include "lwm2m-server/tests/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "lwm2m-server/internal/app/db/db.hpp"

namespace lwm2m::testing {

Webhook::Webhook() {
  server_ = std::make_unique<common::http::Server>(common::http::ServerOptions{}, [this](common::http::Context& c) {
    // Held to the end of the handler, so a waiter sees a body only once its status has been
    // written.
    std::lock_guard lock(mu_);
    bodies_.emplace_back(c.Body());
    c.Status(status_);
    c.WriteHeaderNow();
    cv_.notify_all();
  });
  EXPECT_TRUE(server_->Start());
  url_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/webhook";
}

Webhook::~Webhook() { server_->Stop(); }

void Webhook::Answer(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

std::vector<std::string> Webhook::Bodies() {
  std::lock_guard lock(mu_);
  return bodies_;
}

int Webhook::Count(const std::string& body) {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(bodies_.begin(), bodies_.end(), body));
}

bool Webhook::WaitFor(const std::string& body, std::chrono::milliseconds timeout, int count) {
  std::unique_lock lock(mu_);
  // Counts the whole history, which is never cleared: waiting for a second "online" needs count =
  // 2, or the first one satisfies the wait at once.
  return cv_.wait_for(lock, timeout,
                      [&] { return std::count(bodies_.begin(), bodies_.end(), body) >= count; });
}

std::string Status(const std::string& data, const std::string& id) {
  // Bodies are compared as text, so field order and spacing count, and both arguments go in
  // without JSON escaping.
  return R"({"deviceId":")" + id + R"(","data":")" + data + R"("})";
}

Device::Device(const std::filesystem::path& dir, std::vector<std::string> args, std::string identity,
               std::string key) {
  static int n = 0;
  // The counter is shared by the whole test process, so two devices in one directory get different
  // FIFO names.
  fifo_ = dir / ("device" + std::to_string(++n) + ".fifo");
  ::mkfifo(fifo_.c_str(), 0600);
  // Read-write, so that opening never waits for the simulator.
  fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  common::testing::ProcessOptions options;
  options.program = common::testing::BuildPath("lwm2m-server/tests/simulator/lwm2m-sim");
  options.args = {"--server", "127.0.0.1:5688", "--identity", identity, "--key", key, "--control", fifo_.string()};
  // Extra arguments follow the defaults; the bootstrap tests rely on this to pass a second
  // --server with another port.
  options.args.insert(options.args.end(), args.begin(), args.end());
  process_ = std::make_unique<common::testing::Process>(std::move(options));
}

Device::~Device() {
  // The simulator gets up to 2 s to leave by itself while the FIFO is still open.
  Tell("quit");
  process_->Wait(2s);
  if (fd_ >= 0) ::close(fd_);
}

void Device::Tell(const std::string& command) {
  std::string line = command + "\n";
  // ASSERT returns from Tell alone: the test is marked failed, but the caller runs on.
  ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

ServerFixture::ServerFixture() = default;

void ServerFixture::Seed(const std::string& id, const std::string& psk, const std::string& serial) {
  auto db = lwm2m::db::OpenReadWrite(dbPath().string());
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->Insert({id, "3b2e0a4c-7f9d-4a61-b8c2-5e1f0d9a7c33", serial, "M1", "cert", "pk", psk}));
}

void ServerFixture::Start(std::map<std::string, std::string> env) {
  common::testing::ProcessOptions options;
  options.program = common::testing::BuildPath("lwm2m-server/lwm2m-server");
  options.workdir = dir_.path();
  options.env = {{"DB_PATH", dbPath().string()},
                 {"X509_ZORV_SORQG2_PIC_CERT", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
                 {"LWM2M_SORQ_G2_WEBHOOK", hook.URL()},
                 {"LWM2M_API_SERVER_HOST", "127.0.0.1"}};
  for (auto& [k, v] : env) options.env[k] = v;
  options.unset = {"DEBUG", "HOST", "API_SERVER_PORT", "LWM2M_SERVER_PORT", "LWM2M_CLIENT_CONNECTION_LIFETIME"};
  // A variable the caller sets must also leave the unset list: with env {{"DEBUG", "1"}}, DEBUG is
  // assigned above and dropped from the list here.
  for (auto& [k, v] : env) std::erase(options.unset, k);
  server_ = std::make_unique<common::testing::Process>(std::move(options));
  // Up to 200 tries 50 ms apart, about 10 s. A server that exits early ends the loop, and its
  // output goes into the failure message.
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8001);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return;
    if (!server_->Running()) break;
    std::this_thread::sleep_for(50ms);
  }
  FAIL() << "the REST API did not come up:\n" << server_->Output();
}

std::unique_ptr<Device> ServerFixture::NewDevice(std::vector<std::string> args, std::string identity,
                                                 std::string key) {
  return std::make_unique<Device>(dir_.path(), std::move(args), std::move(identity), std::move(key));
}

std::unique_ptr<Device> ServerFixture::Online(std::vector<std::string> args) {
  auto device = NewDevice(std::move(args));
  // EXPECT, because ASSERT cannot leave a function that returns a value; the device is handed back
  // even after a failure.
  EXPECT_TRUE(device->WaitFor("EVENT connected")) << device->Output();
  device->Tell("register");
  EXPECT_TRUE(device->WaitFor("RESP register 2.01")) << device->Output();
  device->Tell("update");
  // Status defaults to kDeviceID, so the wait fits only that device, and an "online" from an
  // earlier call satisfies it too.
  EXPECT_TRUE(hook.WaitFor(Status("online"))) << server_->Output();
  return device;
}

common::testing::CurlAnswer ServerFixture::Rest(const std::string& method, const std::string& path,
                                                const std::string& body) {
  std::vector<std::string> args = {"--max-time", "30", "-X", method, "http://127.0.0.1:8001" + path};
  if (!body.empty()) {
    // curl sends the text unchanged, newlines included, but would take a body starting with "@" as
    // a file name.
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  return common::testing::Curl(args);
}

common::testing::CurlAnswer ServerFixture::Operate(const std::string& body, const std::string& query) {
  // The query is appended as it stands, so it must bring its own "?".
  return Rest("POST", std::string("/clients/") + kDeviceID + query, body);
}

bool Handshake(const std::string& identity, const std::string& key, const std::string& cipher) {
  std::string hex;
  // unsigned char keeps bytes from 0x80 up at two digits; a sign-extended value would not fit buf.
  // The key "ab" becomes "6162", the hex form -psk expects.
  for (unsigned char c : key) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  common::testing::ProcessOptions options;
  options.program = "/usr/bin/openssl";
  options.args = {"s_client", "-dtls1_2", "-cipher", cipher, "-psk_identity", identity, "-connect", "127.0.0.1:5688"};
  if (!hex.empty()) options.args.insert(options.args.end(), {"-psk", hex});
  // A refused handshake stalls (DTLS drops what it cannot decrypt); a good
  // one takes a fraction of a second.
  auto result = common::testing::RunProgram(options, 4s);
  // Whatever the device offers, CCM-8 is the one suite it may get.
  return result.output.find("Cipher is PSK-AES128-CCM8") != std::string::npos &&
         result.output.find("Verify return code: 0") != std::string::npos;
}

}  // namespace lwm2m::testing
