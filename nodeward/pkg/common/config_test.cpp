/*
 * Checks the configuration helpers with real inputs, process environment variables and
 * openssl-made files in temporary directories, and looks at both the returned values and the log
 * text. A capturing logger collects what a call writes, so a test can tell a silent fallback from
 * one with a warning. The environment is shared by the whole process, so the fixture clears its
 * variables around its tests. The last test loads an encrypted key in a forked child on a
 * pseudo-terminal, to show that the load does not block.
 */
#include "nodeward/pkg/common/config.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"

namespace nodeward::common {
namespace {

using ::common::testing::TempDir;
using ::common::testing::WriteFile;

// The log callback holds `this`, so an object must stay where it was made. `lines` is declared
// before `log`, so it exists before the first line can arrive and outlives the logger.
struct Captured {
  std::string lines;
  Logger log{::common::log::Level::Debug, [this](std::string_view l) { lines += l; }};
  int Count(std::string_view text) const {
    int n = 0;
    for (size_t p = lines.find(text); p != std::string::npos; p = lines.find(text, p + 1)) ++n;
    return n;
  }
};

TEST(ParseIntTest, DecimalWithOptionalSign) {
  // The limits differ by one: -9223372036854775808 fits 64 bits while 9223372036854775808 does
  // not. A space, a fraction or a hexadecimal prefix fails the whole text instead of yielding the
  // digits around it.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"30", 30},   {"+7", 7},   {"-4", -4},    {"0", 0},     {"abc", std::nullopt}, {"", std::nullopt},
      {"1.5", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"-", std::nullopt}, {"0x10", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseInt(in), want) << in;
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables inherited from the shell would change the expected defaults, so they go before the
    // test as well as after it. A variable that a new test sets belongs in kVars, or it leaks into
    // later tests.
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
  }
  static constexpr const char* kVars[] = {"DEBUG", "NODEWARD_BROKER_USERNAME", "MQTT_KEEPALIVE",
                                          "MQTT_CONNECT_TIMEOUT", "MQTT_PING_TIMEOUT", "NODEWARD_QUEUE_POOL_SIZE",
                                          "NODEWARD_API_PORT", "NODEWARD_BROKER_CLIENT_ID"};
};

TEST_F(EnvTest, DefaultsAndSilentFallbacks) {
  setenv("MQTT_KEEPALIVE", "abc", 1);
  setenv("MQTT_CONNECT_TIMEOUT", "-5", 1);
  setenv("NODEWARD_BROKER_USERNAME", "operator", 1);
  Captured c;
  Settings s = ReadSettings(c.log);
  EXPECT_EQ(s.keepaliveSeconds, 30);
  EXPECT_EQ(s.connectTimeoutSeconds, -5);  // no range limits
  EXPECT_EQ(s.pingTimeoutSeconds, 10);
  EXPECT_EQ(s.queuePoolSize, 4000);
  EXPECT_EQ(s.username, "operator");
  EXPECT_EQ(c.Count("NODEWARD_BROKER_USERNAME=operator"), 1) << c.lines;
  EXPECT_EQ(c.Count("level=warning"), 0) << c.lines;
}

TEST_F(EnvTest, QueueSizeZeroKeptNegativeFallsBackWithWarning) {
  // Two ways lead to 4000: -1 parses but is negative and warns once, x does not parse and stays
  // silent. 0 is a valid size and must not be taken for a missing one.
  const std::tuple<const char*, std::int64_t, int> cases[] = {{"0", 0, 0}, {"-1", 4000, 1}, {"12", 12, 0}, {"x", 4000, 0}};
  for (const auto& [in, want, warnings] : cases) {
    setenv("NODEWARD_QUEUE_POOL_SIZE", in, 1);
    Captured c;
    EXPECT_EQ(ReadSettings(c.log).queuePoolSize, want) << in;
    EXPECT_EQ(c.Count("level=warning"), warnings) << in << c.lines;
  }
}

TEST_F(EnvTest, DebugOnlyForExactTrue) {
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"TRUE", false}, {"1", false}, {"", false}};
  for (const auto& [in, want] : cases) {
    setenv("DEBUG", in, 1);
    Captured c;
    EXPECT_EQ(ReadSettings(c.log).debug, want) << in;
  }
  std::string out;
  auto debugLog = CreateLogger(true, [&](std::string_view l) { out += l; });
  EXPECT_NE(out.find("Logger initialized"), std::string::npos);
  // The debug logger has already written its greeting during creation; emptying the text lets the
  // next check show that an info logger writes nothing when made.
  out.clear();
  auto infoLog = CreateLogger(false, [&](std::string_view l) { out += l; });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(infoLog.Enabled(::common::log::Level::Debug));
}

TEST_F(EnvTest, ApiPortWarnsWhenItDoesNotParse) {
  Captured c;
  EXPECT_EQ(ReadApiPort(c.log), 8000);
  // SetUp left the variable unset, and that counts as text that does not parse, with a warning.
  EXPECT_EQ(c.Count("NODEWARD_API_PORT parsing error: "), 1) << c.lines;
  setenv("NODEWARD_API_PORT", "9001", 1);
  Captured d;
  EXPECT_EQ(ReadApiPort(d.log), 9001);
  EXPECT_EQ(d.lines, "");
}

// A CA, and a client key pair it signed, made by the openssl program.
void MakePki(const TempDir& dir, bool withKeyPair) {
  std::filesystem::create_directories(dir / "cert");
  auto run = [](std::vector<std::string> args) {
    auto r = ::common::testing::RunProgram({.program = "/usr/bin/openssl", .args = std::move(args)});
    ASSERT_EQ(r.status, 0) << r.output;
  };
  std::string d = (dir / "cert").string();
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=ca", "-days",
       "1", "-keyout", d + "/ca.key", "-out", d + "/minica.pem"});
  if (!withKeyPair) return;
  // With -x509 this certificate signs itself, so the tls result below rests on the key matching
  // the certificate and not on a signature by the CA.
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=host",
       "-days", "1", "-keyout", d + "/key.pem", "-out", d + "/cert.pem"});
}

TEST(CertificatesTest, SchemeFollowsUsableFiles) {
  {
    TempDir dir;
    Captured c;
    auto certs = LoadCertificates(dir.path(), c.log);
    EXPECT_EQ(certs.Scheme(), "tcp");
    EXPECT_EQ(c.Count("Failed to road ca, error: open "), 1) << c.lines;
    EXPECT_EQ(c.Count("Failed to load certificate, error: "), 1) << c.lines;
  }
  {
    TempDir dir;
    MakePki(dir, false);
    Captured c;
    auto certs = LoadCertificates(dir.path(), c.log);
    EXPECT_EQ(certs.Scheme(), "tcp");
    // One warning in total means that the CA was accepted and just the key pair was missed.
    EXPECT_EQ(c.Count("level=warning"), 1) << c.lines;
    EXPECT_EQ(c.Count("Failed to load certificate"), 1) << c.lines;
  }
  {
    TempDir dir;
    MakePki(dir, true);
    Captured c;
    auto certs = LoadCertificates(dir.path(), c.log);
    EXPECT_EQ(certs.Scheme(), "tls") << c.lines;
    EXPECT_EQ(c.Count("level=warning"), 0) << c.lines;
    // A key that belongs to another certificate is no pair.
    std::filesystem::copy_file(dir / "cert/ca.key", dir / "cert/key.pem",
                               std::filesystem::copy_options::overwrite_existing);
    Captured d;
    EXPECT_EQ(LoadCertificates(dir.path(), d.log).Scheme(), "tcp");
    EXPECT_EQ(d.Count("Failed to load certificate, error: tls: private key does not match public key"), 1) << d.lines;
  }
  EXPECT_EQ(BrokerAddress("tcp", "broker", "1883"), "tcp://broker:1883");
}

// A key under a pass phrase is unusable: start-up never waits for someone
// to type one. The check runs in a child that owns a terminal, where a
// prompt would block; the parent gives it a few seconds.
TEST(CertificatesTest, EncryptedKeyIsUnusableEvenWithATerminal) {
  TempDir dir;
  MakePki(dir, true);
  std::string d = (dir / "cert").string();
  auto r = ::common::testing::RunProgram({.program = "/usr/bin/openssl",
                                          .args = {"pkey", "-in", d + "/key.pem", "-aes256", "-passout",
                                                   "pass:s3cret", "-out", d + "/locked.pem"}});
  ASSERT_EQ(r.status, 0) << r.output;
  // The locked file holds the same key under a pass phrase and replaces the plain one, so
  // encryption is the sole difference from a pair that loads.
  std::filesystem::rename(dir / "cert/locked.pem", dir / "cert/key.pem");
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    // The setsid call gives the child a session without a terminal; opening the slave without
    // O_NOCTTY then makes it the controlling one, where a pass phrase prompt would wait.
    int tty = ::open(slave.c_str(), O_RDWR);  // the session's controlling terminal
    if (tty < 0) ::_exit(3);
    Captured c;
    auto certs = LoadCertificates(dir.path(), c.log);
    bool ok = certs.Scheme() == "tcp" && c.Count("Failed to load certificate, error: ") == 1;
    if (!ok) std::fprintf(stderr, "%s %s\n", certs.Scheme().c_str(), c.lines.c_str());
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // WNOHANG keeps the parent polling, so a blocked child cannot hang the test run. Past the
  // deadline it is killed and reaped before the failure is reported.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(master);
      FAIL() << "loading the certificates waited on the terminal";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nodeward::common
