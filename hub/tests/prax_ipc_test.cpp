/*
 * These tests run the real hub daemon as a child process and check its message bus on TCP port
 * 59001 from outside, with the mosquitto command-line clients and plain sockets. The fixture gives
 * each test a temporary install root. A test first writes a password setting there if it needs
 * one, then starts the daemon on that root and waits for its ready line before connecting. Results
 * are read from exit statuses and captured output. The port number is fixed, so two of these tests
 * cannot run at once in one network namespace.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;
using common::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kUser = "prax-ipc";
// The built-in password: every install has it, so the bus never takes it.
constexpr const char* kBuiltInPassword = "prax-ipc-pass";
// A password an operator sets for the install.
constexpr const char* kPassword = "Op3rator-bus-secret";

class PraxIpcTest : public ::testing::Test {
 protected:
  // Call this before StartDaemon, so that the file is in place when the daemon boots. The password
  // is pasted into the JSON text unescaped, so it must not contain a quote or a backslash.
  void SetOperatorPassword(const std::string& password) {
    auto dir = root_.path() / "conf/runtime/ipcServer";
    std::filesystem::create_directories(dir);
    common::testing::WriteFile(dir / "settings.json", R"({"password":")" + password + R"("})");
  }
  // Returns without waiting for the boot to finish. Callers wait for the ready line themselves,
  // except the test that expects the daemon to end during startup.
  std::unique_ptr<Process> StartDaemon() {
    hub::testing::PrepareInstallRoot(root_.path());
    return std::make_unique<Process>(ProcessOptions{
        .program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root_.path().string()}}});
  }
  std::unique_ptr<Process> Subscriber(const std::string& user, const std::string& password) {
    // With "-C 1" the client ends by itself after one message, and "-v" puts the topic before the
    // payload, which gives the "topic payload" line the test looks for. The "#" filter matches the
    // published topic without naming it.
    auto p = std::make_unique<Process>(ProcessOptions{
        .program = "/usr/bin/mosquitto_sub",
        .args = {"-h", "127.0.0.1", "-p", "59001", "-u", user, "-P", password, "-t", "#", "-v", "-C", "1"}});
    return p;
  }
  // The daemon is a local of each test body, so it is destroyed before the fixture removes this
  // directory.
  TempDir root_;
};

TEST_F(PraxIpcTest, OutsideProgramsWithTheBusCredentialsMeetOnTheBus) {
  SetOperatorPassword(kPassword);
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready ")) << daemon->Output();
  auto sub = Subscriber(kUser, kPassword);
  // The subscriber's output is buffered until it ends, so publish until it
  // has received one message and ended.
  for (int i = 0; i < 50 && sub->Running(); ++i) {
    auto pub = RunProgram({.program = "/usr/bin/mosquitto_pub",
                           .args = {"-h", "127.0.0.1", "-p", "59001", "-u", kUser, "-P", kPassword, "-t",
                                    "events/raw/100", "-m", R"({"code":100})"}});
    ASSERT_EQ(pub.status, 0) << pub.output;
    // Messages are not published as retained, so one sent before the subscription is in place is
    // lost; repeating closes that race. Fifty rounds of up to 200 ms give the subscriber about ten
    // seconds.
    sub->Wait(200ms);
  }
  ASSERT_EQ(sub->Wait(1s), 0) << sub->Output();
  EXPECT_THAT(sub->Output(), HasSubstr(R"(events/raw/100 {"code":100})"));

  // The daemon is stopped before its log is read, so the checks below, above all the one for
  // absent text, cover the whole run including shutdown.
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0);
  std::string log = daemon->Output();
  EXPECT_THAT(log, HasSubstr("received from client: "));
  EXPECT_THAT(log, HasSubstr("topic: events/raw/100  origin=ipcServer"));
  EXPECT_THAT(log, testing::Not(HasSubstr(kPassword))) << "never the password";
}

TEST_F(PraxIpcTest, WrongOrMissingCredentialsAreRefused) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready "));
  // Left at the built-in setting, the bus takes only a password the hub made
  // at its start, which no one outside the process knows.
  for (auto [user, password] : {std::pair{kUser, kBuiltInPassword}, std::pair{kUser, "wrong"},
                                std::pair{kUser, ""}, std::pair{"someone", kBuiltInPassword}}) {
    auto r = RunProgram(
        {.program = "/usr/bin/mosquitto_pub",
         .args = {"-h", "127.0.0.1", "-p", "59001", "-u", user, "-P", password, "-t", "x", "-m", "y"}});
    EXPECT_NE(r.status, 0) << user;
    // A nonzero status alone would also come from a bus that is not listening. This text shows
    // that the broker answered and turned the login down.
    EXPECT_THAT(r.output, HasSubstr("Connection Refused: bad user name or password")) << r.output;
  }
  auto anonymous = RunProgram({.program = "/usr/bin/mosquitto_pub",
                               .args = {"-h", "127.0.0.1", "-p", "59001", "-t", "x", "-m", "y"}});
  EXPECT_NE(anonymous.status, 0);
  // The hub's own services still meet on the bus: the event log took its subscription.
  EXPECT_THAT(daemon->Output(), HasSubstr("filters [events/raw/#]"));
}

TEST_F(PraxIpcTest, AnOperatorSetPasswordReplacesTheBuiltInOne) {
  SetOperatorPassword(kPassword);
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready "));
  auto refused = RunProgram({.program = "/usr/bin/mosquitto_pub",
                             .args = {"-h", "127.0.0.1", "-p", "59001", "-u", kUser, "-P", kBuiltInPassword,
                                      "-t", "x", "-m", "y"}});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.output, HasSubstr("Connection Refused: bad user name or password")) << refused.output;
  auto taken = RunProgram(
      {.program = "/usr/bin/mosquitto_pub",
       .args = {"-h", "127.0.0.1", "-p", "59001", "-u", kUser, "-P", kPassword, "-t", "x", "-m", "y"}});
  EXPECT_EQ(taken.status, 0) << taken.output;
}

TEST_F(PraxIpcTest, ListensOnTheLoopbackInterfaceOnly) {
  // A second address on the namespace's loopback device: the bus must not answer there.
  auto add = RunProgram({.program = "/usr/sbin/ip", .args = {"addr", "add", "10.99.0.1/32", "dev", "lo"}});
  ASSERT_EQ(add.status, 0) << add.output;
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready "));
  auto connectTo = [](const char* ip) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(59001);
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    return rc == 0;
  };
  // This positive check gives the next one its meaning: without it, a bus that never came up would
  // pass too.
  EXPECT_TRUE(connectTo("127.0.0.1"));
  EXPECT_FALSE(connectTo("10.99.0.1"));
}

TEST_F(PraxIpcTest, PortTakenEndsTheDaemonWithAFatalError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Address reuse lets the bind below succeed even if connections from an earlier test still
  // linger on the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(59001);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters here: on Linux, two sockets that both set SO_REUSEADDR may bind the same
  // port as long as neither is listening.
  ASSERT_EQ(::listen(fd, 1), 0);
  auto daemon = StartDaemon();
  // No signal is sent, so the daemon has to end on its own, with status 1.
  EXPECT_EQ(daemon->Wait(), 1) << daemon->Output();
  EXPECT_THAT(daemon->Output(), HasSubstr("[FATAL] "));
  EXPECT_THAT(daemon->Output(), HasSubstr("failed to listen on 127.0.0.1:59001"));
  ::close(fd);
}

}  // namespace
