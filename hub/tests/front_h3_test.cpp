// The running daemon's front server over HTTP/3 on UDP 443, reached with
// our own HTTP/3 client (the Debian one cannot send a token). Each case runs
// in a network namespace of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/front/testing/h3client.hpp"
#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

namespace fs = std::filesystem;
using common::front::testing::H3Fetch;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;
using common::testing::SourcePath;
using common::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Boots the daemon from a fresh copy of the default configuration and checks its answers over
// QUIC. Each test gets its token over TCP with curl, then hands its requests to H3Fetch and reads
// the responses by index, in the order of the requests. The fetch blocks, so the stream test
// publishes its event from inside the fetch's callback. SetUp finishes the files before it starts
// the process, and TearDown stops it and requires exit status 0.
class PraxFrontH3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(SourcePath("hub/default"), root_ / "default", fs::copy_options::recursive);
    fs::create_directories(root_ / "conf/runtime/ipcServer");
    // The password must equal the one given to mosquitto_pub in the stream test, where it is
    // written out again.
    common::testing::WriteFile(root_ / "conf/runtime/ipcServer/settings.json",
                               R"({"password":"e2e-bus-secret"})");
    hub::testing::PrepareInstallRoot(root_.path());
    daemon_ = std::make_unique<Process>(
        ProcessOptions{.program = BuildPath("hub/prax"),
                       .args = {"daemon"},
                       .env = {{"KELDPATH", root_.path().string()}, {"TZ", "UTC"}}});
    // Login needs the TCP listener, so its line is awaited besides the ready line. When either
    // wait fails, the test body is skipped and TearDown still runs.
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ")) << daemon_->Output();
    ASSERT_TRUE(daemon_->WaitForOutput("serving HTTPS on :443")) << daemon_->Output();
  }

  void TearDown() override {
    // Null when SetUp ended before creating the process; gtest calls TearDown even then.
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Output();
  }

  std::string Login() {
    auto a = common::testing::Curl({"-k", "--max-time", "10", "-X", "POST", "-H",
                                    "Content-Type: application/json", "--data-binary",
                                    R"({"name":"admin","password":"pyxel@748"})", "https://127.0.0.1/auth"});
    EXPECT_EQ(a.status, 200) << a.body;
    // An object without /data/token gives an empty string, on which the tests stop before sending
    // a request with it.
    return nlohmann::json::parse(a.body, nullptr, false).value("/data/token"_json_pointer, "");
  }

  TempDir root_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(PraxFrontH3Test, PingWithATokenAndRefusedWithout) {
  std::string token = Login();
  ASSERT_FALSE(token.empty());
  // Both requests ask for the same path and differ only in the authorization field, so the token
  // alone accounts for 200 against 401.
  auto result = H3Fetch(
      "127.0.0.1", 443,
      {{.path = "/_/ping", .authority = "127.0.0.1", .fields = {{"authorization", "Bearer " + token}}},
       {.path = "/_/ping", .authority = "127.0.0.1"}});
  // Checked before the responses are indexed, so a failed fetch ends the test here.
  ASSERT_EQ(result.error, "");
  const auto& ping = result.responses[0];
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"message":"pong"})");
  EXPECT_EQ(ping.Field("content-type"), "application/json; charset=utf-8");
  const auto& refused = result.responses[1];
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":{"code":401,"message":"unknown token"}})");

  // The certificate shown over QUIC is the hub's own.
  auto der = RunProgram({.program = "/usr/bin/openssl",
                         .args = {"x509", "-in", (root_ / "default" / "server.crt").string(), "-outform",
                                  "DER", "-out", (root_ / "server.der").string()}});
  // The PEM file is converted because the client's certificate is compared as raw DER bytes;
  // without this check a failed conversion would show up only as a confusing mismatch.
  ASSERT_EQ(der.status, 0) << der.output;
  EXPECT_EQ(result.certificate, common::testing::ReadFile(root_ / "server.der"));

  // Both address families, as over TCP.
  auto v6 =
      H3Fetch("::1", 443,
              {{.path = "/_/ping", .authority = "[::1]", .fields = {{"authorization", "Bearer " + token}}}});
  // The client takes the IPv6 address bare, while the authority carries it in brackets, as URI
  // syntax requires.
  ASSERT_EQ(v6.error, "");
  EXPECT_EQ(v6.responses[0].status, 200);

  // Answers over TCP point clients at HTTP/3 on the same port.
  auto tcp = RunProgram({.program = "/usr/bin/curl",
                         .args = {"-sSki", "--max-time", "10", "-H", "Authorization: Bearer " + token,
                                  "https://127.0.0.1/_/ping"}});
  // The -i option puts the headers into the output. The ma value is a lifetime in seconds: 86400
  // is 24 hours.
  EXPECT_THAT(tcp.output, HasSubstr("alt-svc: h3=\":443\"; ma=86400\r\n"));
}

TEST_F(PraxFrontH3Test, TheLiveEventStreamReachesAnHttp3Client) {
  std::string token = Login();
  ASSERT_FALSE(token.empty());
  // Shared with the callback by reference: it limits the publishing to one event and tells
  // afterwards whether the stream ever opened.
  bool published = false;
  auto result = H3Fetch("127.0.0.1", 443,
                        {{.path = "/events?monitor",
                          .authority = "127.0.0.1",
                          .fields = {{"authorization", "Bearer " + token}}}},
                        {.timeout = 20s, .enough = [&](std::size_t, const std::string& body) {
                           // Once the stream is open, an event on the bus must come through it.
                           if (!published && body.find(": connected\n\n") != std::string::npos) {
                             // Set before publishing, because the opening text is still in the
                             // body on later calls and would otherwise trigger another event each
                             // time.
                             published = true;
                             auto pub =
                                 RunProgram({.program = "/usr/bin/mosquitto_pub",
                                             .args = {"-h", "127.0.0.1", "-p", "59001", "-u", "prax-ipc",
                                                      "-P", "e2e-bus-secret", "-t", "events/raw/10004", "-m",
                                                      R"({"code":10004,"variables":["streamed"]})"}});
                             // EXPECT rather than ASSERT, as a fatal ASSERT returns without a
                             // value and this lambda must return a bool.
                             EXPECT_EQ(pub.status, 0) << pub.output;
                           }
                           // False while only the opening text is there; true once the event's
                           // message has arrived, with "streamed" filled in from the published
                           // variables.
                           return body.find("Account streamed be created.") != std::string::npos;
                         }});
  ASSERT_EQ(result.error, "") << result.responses[0].body;
  // Ties the message to this test's own event: without the publish, finding the text would prove
  // nothing about the bus.
  EXPECT_TRUE(published);
  EXPECT_EQ(result.responses[0].status, 200);
  EXPECT_EQ(result.responses[0].Field("content-type"), "text/eventlog-stream");
  EXPECT_THAT(result.responses[0].body, HasSubstr("Account streamed be created."));
}

}  // namespace
