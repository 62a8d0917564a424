/*
 * Checks which credentials open the bus, where they come from and who picks them up. The fixture
 * builds the service through NewSvcFunc on a temporary root and a free port, so settings take the
 * same path as in the hub. Outside access is tried with a hand-built CONNECT packet, which shows
 * the broker's exact return code, and with ExternalClient for a full round trip to an in-process
 * subscriber.
 */
#include "hub/runtime/ipc/server/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/ipc/client/client.hpp"
#include "hub/runtime/ipc/client/external_client.hpp"

namespace hub::ipc::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A port that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, which makes bind pick a free one; getsockname then
  // reads back which.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// MQTT strings carry a two-byte length, high byte first: "probe" becomes 00 05 and its five
// letters. The length must therefore fit in 16 bits.
void PutString(std::string& out, std::string_view s) {
  out += static_cast<char>(s.size() >> 8);
  out += static_cast<char>(s.size() & 0xff);
  out += s;
}

// Sends an MQTT 3.1.1 CONNECT with a user name and a password and returns the
// CONNACK's return code, or -1 when no CONNACK came.
int ConnackCode(int port, std::string_view user, std::string_view password) {
  std::string body;
  PutString(body, "MQTT");
  // Protocol level 4 stands for MQTT 3.1.1.
  body += '\x04';
  body += '\xc2';  // user name, password, clean session
  // A keep-alive of 60 seconds. The explicit length is needed because the first byte is zero and
  // would end a plain C string.
  body += std::string("\x00\x3c", 2);
  PutString(body, "probe");
  PutString(body, user);
  PutString(body, password);
  std::string packet = "\x10";
  // The remaining length goes out seven bits at a time, lowest first, with the top bit set while
  // more follow. A body of 42 bytes gives the single byte 2a; one of 200 would give c8 01.
  for (std::size_t n = body.size();;) {
    char b = static_cast<char>(n & 0x7f);
    n >>= 7;
    if (n > 0) b = static_cast<char>(b | 0x80);
    packet += b;
    if (n == 0) break;
  }
  packet += body;

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without a receive timeout a broker that never answers would hang the test; with it, recv gives
  // up after 5 seconds and the result is -1.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int code = -1;
  unsigned char ack[4];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size()) &&
      ::recv(fd, ack, sizeof ack, MSG_WAITALL) == 4 && ack[0] == 0x20 && ack[1] == 2) {
    // A CONNACK is four bytes: type 0x20, remaining length 2, flags and the return code. Code 0
    // accepts the connection and 4 means a bad user name or password.
    code = ack[3];
  }
  ::close(fd);
  return code;
}

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", dir_.path().c_str(), 1);
    env::Init();
    logging::Init();
    // The credentials are process-wide, so those left by an earlier test are cleared.
    SetProcessBusCredentials({});
  }

  // The bus service as the module table makes it, with `section` as
  // runtime.ipcServer (its address replaced by a free port).
  std::shared_ptr<Service> Make(const std::string& section) {
    port_ = FreePort();
    // This destroys the previous boot manager, to which a service from an earlier call still holds
    // a reference. Such a service must be gone first, as it is in the loop below, where each one
    // ends with its iteration.
    boot_ = std::make_unique<bootstrap::BootManager>();
    boot_->SetOverrideConfMap(R"({"runtime":{"ipcServer":)" + section + "}}");
    // Applied after the section, so this address wins while the section's user name and password
    // stay.
    boot_->SetOverrideConfMap(R"({"runtime":{"ipcServer":{"addr":"127.0.0.1:)" + std::to_string(port_) +
                              R"("}}})");
    auto root = std::make_shared<bootstrap::ServiceRootImpl>("runtime", "ipcServer", *boot_,
                                                             env::NewDir("runtime"), boot_->GetConfMap());
    // The factory returns the base service pointer; the cast gives the tests the concrete type, or
    // null if it is another one.
    return std::dynamic_pointer_cast<Service>(NewSvcFunc(*boot_)(root));
  }

  std::string Log() const { return common::testing::ReadFile(logging::LogFilePath()); }
  fs::path SettingsDir() const { return dir_.path() / "conf/runtime/ipcServer"; }

  common::testing::TempDir dir_;
  std::unique_ptr<bootstrap::BootManager> boot_;
  int port_ = 0;
};

TEST_F(IpcServerTest, TheBuiltInPasswordNeverOpensTheBus) {
  struct Case {
    std::string section;
    std::string want;  // empty: a random password of the process
  };
  const Case cases[] = {
      {R"({"userName":"prax-ipc","password":"prax-ipc-pass"})", ""},
      {R"({"userName":"prax-ipc","password":""})", ""},
      {R"({"userName":"prax-ipc"})", ""},
      {R"({"userName":"prax-ipc","password":"0perator-set"})", "0perator-set"},
  };
  std::set<std::string> made;
  for (const auto& tc : cases) {
    auto service = Make(tc.section);
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->Start());
    const BusCredentials bus = ProcessBusCredentials();
    EXPECT_EQ(bus.UserName, "prax-ipc");
    if (tc.want.empty()) {
      EXPECT_EQ(bus.Password.size(), 64u) << tc.section;
      EXPECT_EQ(bus.Password.find_first_not_of("0123456789abcdef"), std::string::npos) << tc.section;
      // A set drops duplicates, so a password repeated between starts would show in the final
      // count.
      made.insert(bus.Password);
    } else {
      EXPECT_EQ(bus.Password, tc.want);
    }
    EXPECT_EQ(ConnackCode(port_, "prax-ipc", "prax-ipc-pass"), 4) << tc.section;
    EXPECT_EQ(ConnackCode(port_, "prax-ipc", ""), 4) << tc.section;
    // The right password under another user name is refused too, so both must match.
    EXPECT_EQ(ConnackCode(port_, "someone", bus.Password), 4) << tc.section;
    EXPECT_EQ(ConnackCode(port_, "prax-ipc", bus.Password), 0) << tc.section;
    ASSERT_TRUE(service->Stop());
    // Holds for the operator's password as well as for the random ones.
    EXPECT_THAT(Log(), Not(HasSubstr(bus.Password)));
  }
  // Three of the four cases expect a random password, hence three distinct entries.
  EXPECT_EQ(made.size(), 3u) << "a new password for every start";
}

TEST_F(IpcServerTest, TheOperatorsSettingsFileSetsThePassword) {
  fs::create_directories(SettingsDir());
  // The file gives only the password, so the user name still comes from the section. Because the
  // file is merged before Start looks at the password, the built-in one is already replaced and no
  // random one is made.
  common::testing::WriteFile(SettingsDir() / kSettingsFile, R"({"password":"from-the-file"})");
  auto service = Make(R"({"userName":"prax-ipc","password":"prax-ipc-pass"})");
  ASSERT_TRUE(service->Start());
  EXPECT_EQ(ProcessBusCredentials().Password, "from-the-file");
  EXPECT_EQ(ConnackCode(port_, "prax-ipc", "from-the-file"), 0);
  EXPECT_EQ(ConnackCode(port_, "prax-ipc", "prax-ipc-pass"), 4);
  ASSERT_TRUE(service->Stop());
}

TEST_F(IpcServerTest, ASettingsFileThatIsNotAJsonObjectIsAnErrorAndChangesNothing) {
  fs::create_directories(SettingsDir());
  const confmap::ConfMap section(R"({"addr":"127.0.0.1:59001","password":"kept"})");
  const std::string dir = SettingsDir().string();
  // The folder exists but the file does not yet, so the section must come back unchanged.
  auto missing = WithSettingsFile(section, dir);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetString("password").first, "kept");

  // Valid JSON of the wrong type, truncated JSON, and a well-formed object that is too large: 70 *
  // 1024 letters and 8 characters around them make 71688 bytes, over the limit of 65536. The last
  // one is refused by the size check, before any parsing.
  for (const std::string& text : {std::string(R"(["password"])"), std::string(R"({"password":)"),
                                  R"({"x":")" + std::string(70 * 1024, 'a') + R"("})"}) {
    common::testing::WriteFile(SettingsDir() / kSettingsFile, text);
    auto merged = WithSettingsFile(section, dir);
    ASSERT_FALSE(merged) << text.substr(0, 20);
    EXPECT_THAT(merged.error(), HasSubstr("settings.json: ")) << merged.error();
  }
  common::testing::WriteFile(SettingsDir() / kSettingsFile, R"({"password":"new"})");
  auto merged = WithSettingsFile(section, dir);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->GetString("password").first, "new");
  // The address is not in the file, so it must survive the merge.
  EXPECT_EQ(merged->GetString("addr").first, "127.0.0.1:59001");
}

TEST_F(IpcServerTest, TheHubsOwnOutsideClientsTakeTheProcessPassword) {
  auto service = Make(R"({"userName":"prax-ipc","password":"prax-ipc-pass"})");
  ASSERT_TRUE(service->Start());
  auto inlineClient = boot_->GetIPCClient();
  ASSERT_TRUE(inlineClient);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> got;
  inlineClient->Subscribe("probe/#", [&](std::string_view topic, const Payload& payload) {
    // The callback may run on a different thread from the test, so got is touched only under the
    // mutex.
    std::lock_guard lock(mutex);
    got.push_back(std::string(topic) + "=" + std::string(payload.text()));
    cv.notify_all();
  });

  // Credentials as a configuration gives them: the built-in pair, or none.
  for (Conf conf : {Conf{.UserName = "prax-ipc", .Password = std::string(kDefaultBusPassword)}, Conf{}}) {
    conf.Server = "127.0.0.1";
    conf.Port = port_;
    auto outside = ExternalClient::Connect(logging::New(), conf);
    ASSERT_TRUE(outside) << conf.UserName;
    outside->Publish("probe/1", Payload::Copy("hello"));
    std::unique_lock lock(mutex);
    // Publish uses QoS 0, so its return does not prove delivery and the test has to wait. The
    // predicate also covers a message that arrived before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !got.empty(); }));
    EXPECT_EQ(got.front(), "probe/1=hello");
    // Emptied while the lock is held, so the next round cannot pass on this round's message.
    got.clear();
  }

  // A password set by whoever configured the client is used as given.
  auto wrong = ExternalClient::Connect(
      logging::New(),
      Conf{.Server = "127.0.0.1", .Port = port_, .UserName = "prax-ipc", .Password = "not-the-bus-password"});
  // Connect leaves a password that is neither empty nor the built-in one alone; the broker refuses
  // it and the result is nullptr.
  EXPECT_FALSE(wrong);
  ASSERT_TRUE(service->Stop());
}

}  // namespace
}  // namespace hub::ipc::server
