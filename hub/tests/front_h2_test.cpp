// The daemon's front server on TCP 443 over HTTP/2, as curl speaks it: the
// login, the check of every other route and the live event stream, with
// HTTP/1.1 still served beside it. Each case runs in a network namespace of
// its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

namespace fs = std::filesystem;
using common::testing::BuildPath;
using common::testing::CurlAnswer;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;
using common::testing::SourcePath;
using common::testing::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Boots a real daemon for every test from a fresh copy of the default configuration, drives it
// with external programs and checks what they print. SetUp prepares the install root and waits
// until port 443 is served, the static helpers turn curl runs into answers or a token, and
// TearDown demands a clean exit. A test logs in first and passes the token on, since /users
// answers 401 without one. The constant below ties two places together: SetUp writes it into the
// bus settings and the stream test publishes with it.
constexpr const char* kBusPassword = "e2e-bus-secret";

// The JSON library writes object keys in sorted order and without spaces, so Error(401, "unknown
// token") gives {"error":{"code":401,"message":"unknown token"}}, which the test compares byte for
// byte with the answer.
std::string Error(int code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class FrontH2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(SourcePath("hub/default"), root_ / "default", fs::copy_options::recursive);
    fs::create_directories(root_ / "conf/runtime/ipcServer");
    common::testing::WriteFile(root_ / "conf/runtime/ipcServer/settings.json",
                               std::string(R"({"password":")") + kBusPassword + R"("})");
    hub::testing::PrepareInstallRoot(root_.path());
    daemon_ = std::make_unique<Process>(ProcessOptions{.program = BuildPath("hub/prax"),
                                                       .args = {"daemon"},
                                                       .env = {{"KELDPATH", root_.path().string()}, {"TZ", "UTC"}}});
    // Requests go to port 443, so the ready line is not enough and the listener's own line is
    // awaited too. A failed ASSERT here skips the test body, but gtest still runs TearDown.
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ")) << daemon_->Output();
    ASSERT_TRUE(daemon_->WaitForOutput("serving HTTPS on :443")) << daemon_->Output();
  }
  void TearDown() override {
    // SetUp may have ended before the process was created, for example when copying the files
    // threw.
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Output();
  }

  // A request over the protocol curl is told to use ("--http2", "--http1.1").
  static CurlAnswer Front(const std::string& protocol, const std::string& method, const std::string& path,
                          const std::string& token = "", const std::string& body = "") {
    // -k accepts a certificate curl cannot verify, and --max-time keeps a silent server from
    // holding the test longer than 10 seconds.
    std::vector<std::string> args = {"-k", protocol, "--max-time", "10", "-X", method};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("https://127.0.0.1" + path);
    return common::testing::Curl(std::move(args));
  }

  // The protocol version and status curl reports for a request.
  static std::string VersionAndStatus(const std::string& protocol, const std::string& path,
                                      const std::string& token = "") {
    // The body is thrown away, so the -w text is the whole output, such as "2 401" or "1.1 200".
    std::vector<std::string> args = {"-sk", protocol, "--max-time", "10", "-o", "/dev/null", "-w",
                                     "%{http_version} %{http_code}"};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    args.push_back("https://127.0.0.1" + path);
    return RunProgram({.program = "/usr/bin/curl", .args = args}).output;
  }

  static std::string Login(const std::string& protocol) {
    CurlAnswer a = Front(protocol, "POST", "/auth", "", R"({"name":"admin","password":"pyxel@748"})");
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. An
    // object without /data/token gives an empty string, which callers check for.
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false).value("/data/token"_json_pointer, "");
  }

  // Declared before daemon_ and so destroyed after it: the directory object outlives the process
  // that works in it.
  TempDir root_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(FrontH2Test, TheLoginAndTheCheckOfEveryOtherRouteWorkOverHttp2AndHttp11) {
  CurlAnswer login = Front("--http2", "POST", "/auth", "", R"({"name":"admin","password":"pyxel@748"})");
  ASSERT_EQ(login.status, 200) << login.headers << login.body;
  // With --http2 curl offers HTTP/2 in the TLS handshake but would settle for HTTP/1.1, so only
  // the status line proves the version.
  EXPECT_THAT(login.headers, ::testing::StartsWith("HTTP/2 200"));
  std::string token = json::parse(login.body)["data"]["token"];
  // The cookie value is form-encoded: the space in "Bearer <token>" appears as a plus sign.
  EXPECT_THAT(login.headers, HasSubstr("\r\nset-cookie: authorization-https=Bearer+" + token + "; "));
  EXPECT_THAT(login.headers, HasSubstr("\r\naccess-control-allow-origin: *\r\n"));

  struct Case {
    std::string protocol;
    std::string version;
  } cases[] = {{"--http2", "2"}, {"--http1.1", "1.1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(VersionAndStatus(c.protocol, "/users"), c.version + " 401");
    EXPECT_EQ(VersionAndStatus(c.protocol, "/users", token), c.version + " 200");
    CurlAnswer none = Front(c.protocol, "GET", "/users");
    EXPECT_EQ(none.status, 401) << c.protocol;
    EXPECT_EQ(none.body, Error(401, "unknown token")) << c.protocol;
    CurlAnswer users = Front(c.protocol, "GET", "/users", token);
    EXPECT_EQ(users.status, 200) << c.protocol << users.body;
    // The default of -1 makes a body without a count fail instead of passing for a number of
    // users.
    EXPECT_EQ(json::parse(users.body, nullptr, false).value("count", -1), 1) << c.protocol;
  }
  // A login over HTTP/1.1 gives a token that HTTP/2 requests carry as well.
  std::string other = Login("--http1.1");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(VersionAndStatus("--http2", "/users", other), "2 200");
}

TEST_F(FrontH2Test, TheLiveEventStreamReachesAnHttp2Client) {
  std::string token = Login("--http2");
  ASSERT_FALSE(token.empty());
  // -N turns off curl's output buffering so events show as they arrive, and -i puts the response
  // headers into the output that the checks below read.
  Process reader({.program = "/usr/bin/curl",
                  .args = {"-sSkiN", "--http2", "--max-time", "15", "-H", "Authorization: Bearer " + token,
                           "https://127.0.0.1/events?monitor"}});
  // The event is published only after this text has come, as one sent before the stream was open
  // could be missed.
  ASSERT_TRUE(reader.WaitForOutput(": connected\n\n", 10s)) << reader.Output();
  EXPECT_THAT(reader.Output(), ::testing::StartsWith("HTTP/2 200"));
  EXPECT_THAT(reader.Output(), HasSubstr("\r\ncontent-type: text/eventlog-stream\r\n"));
  auto pub = RunProgram({.program = "/usr/bin/mosquitto_pub",
                         .args = {"-h", "127.0.0.1", "-p", "59001", "-u", "prax-ipc", "-P", kBusPassword, "-t",
                                  "events/raw/10004", "-m", R"({"code":10004,"variables":["streamed"]})"}});
  ASSERT_EQ(pub.status, 0) << pub.output;
  // The published variable "streamed" comes back inside the message text, which shows that this
  // very event went from the bus to the client.
  ASSERT_TRUE(reader.WaitForOutput("Account streamed be created.", 10s)) << reader.Output();
}

}  // namespace
