// The front server in front of the running daemon on TCP 443, and the hook
// on another port, reached with curl and openssl s_client. Each case runs in
// a network namespace of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "common/testing/websocket_client.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/httpserver/httpserver.hpp"
#include "hub/runtime/logging/logger.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::ReadFile;
using common::testing::RunProgram;
using common::testing::SourcePath;
using common::testing::TempDir;
using common::testing::WebSocketClient;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Expected both for a wrong password and for a banned address, so the answer does not tell the two
// apart.
constexpr std::string_view kFail = "the account or password you entered is not correct.";

// dump() writes compact JSON with sorted keys, such as {"error":{"code":401,"message":"unknown
// token"}}. The tests compare whole bodies, so spacing and key order count.
std::string Error(int code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

using Answer = common::testing::CurlAnswer;

// A request to https://127.0.0.1:<port> over HTTP/1.1; extra curl arguments
// before the URL.
Answer Https(int port, std::string_view method, std::string_view path, std::vector<std::string> extra = {},
             std::string_view body = {}) {
  // The certificate is self-signed, hence -k. HTTP/1.1 is forced because HTTP/2 sends field names
  // in lower case, and the tests look for spellings such as Set-Cookie.
  std::vector<std::string> args = {"-k", "--http1.1", "--max-time", "10", "-X", std::string(method)};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", std::string(body)});
  args.push_back("https://127.0.0.1:" + std::to_string(port) + std::string(path));
  return common::testing::Curl(std::move(args));
}

// The Q on standard input makes s_client quit once the handshake is over instead of waiting for
// input. The options go into the shell line unquoted, so they split at blanks and must not hold
// shell syntax.
std::string SClient(int port, const std::string& options) {
  return RunProgram({.program = "/bin/sh",
                     .args = {"-c", "echo Q | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                                        options + " 2>&1"}})
      .output;
}

// The bus takes no built-in password: the install sets its own.
constexpr const char* kBusPassword = "e2e-bus-secret";

// Runs the real daemon on a temporary install root. A test may Halt and Boot again on the same
// root, which is how restarts are tried.
class PraxFrontTest : public ::testing::Test {
 protected:
  // Default files and the bus password have to be in place before Boot, because the daemon is
  // started there.
  void SetUp() override {
    fs::copy(SourcePath("hub/default"), root_ / "default", fs::copy_options::recursive);
    fs::create_directories(root_ / "conf/runtime/ipcServer");
    common::testing::WriteFile(root_ / "conf/runtime/ipcServer/settings.json",
                               std::string(R"({"password":")") + kBusPassword + R"("})");
    Boot();
  }
  void TearDown() override { Halt(); }

  // A failed ASSERT leaves Boot, not its caller. From SetUp that keeps the test body from running;
  // a test that calls Boot itself goes on to its next line.
  void Boot() {
    hub::testing::PrepareInstallRoot(root_.path());
    daemon_ = std::make_unique<Process>(ProcessOptions{.program = BuildPath("hub/prax"),
                                                       .args = {"daemon"},
                                                       .env = {{"KELDPATH", root_.path().string()}, {"TZ", "UTC"}}});
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ")) << daemon_->Output();
    // The front server starts on a thread of its own, so the ready line does not show that port
    // 443 is open yet.
    ASSERT_TRUE(daemon_->WaitForOutput("serving HTTPS on :443")) << daemon_->Output();
  }
  // Does nothing when the daemon is already gone, so a test may call it before TearDown does. It
  // also checks that SIGTERM leads to exit status 0.
  void Halt() {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Output();
    daemon_.reset();
  }

  // An empty token sends no Authorization header, which is how the tests make requests without a
  // login.
  Answer Front(std::string_view method, std::string_view path, const std::string& token = "",
               std::string_view body = {}, std::vector<std::string> extra = {}) {
    if (!token.empty()) extra.insert(extra.end(), {"-H", "Authorization: Bearer " + token});
    return Https(443, method, path, extra, body);
  }

  // ASSERT needs a void function, so a refused login is recorded with EXPECT. A JSON object
  // without the token yields an empty string, which the caller then sends as no token.
  std::string Login(std::vector<std::string> extra = {}) {
    Answer a = Front("POST", "/auth", "", R"({"name":"admin","password":"pyxel@748"})", std::move(extra));
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false).value("/data/token"_json_pointer, "");
  }

  std::string Log() { return ReadFile(root_ / "log" / "application.log"); }

  // Declared before daemon_ and so destroyed after it: the directory outlives the Process that
  // works in it.
  TempDir root_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(PraxFrontTest, TheFirstStartMakesTheCertificateThatTheServerShows) {
  fs::path crt = root_ / "default" / "server.crt";
  fs::path key = root_ / "default" / "server.key";
  ASSERT_TRUE(fs::exists(crt));
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Asks the running server for its certificate and lets x509 print the same fields as for the
  // file below. Equal SHA-256 fingerprints mean that the server shows exactly the certificate on
  // disk.
  auto shown = RunProgram({.program = "/bin/sh",
                           .args = {"-c", "echo Q | openssl s_client -connect 127.0.0.1:443 2>/dev/null | "
                                          "openssl x509 -noout -fingerprint -sha256 -subject -ext subjectAltName"}});
  auto onDisk = RunProgram({.program = "/bin/sh",
                            .args = {"-c", "openssl x509 -in '" + crt.string() +
                                               "' -noout -fingerprint -sha256 -subject -ext subjectAltName"}});
  // Checked for the file alone: if the server's side failed, the comparison with this output would
  // fail too.
  ASSERT_EQ(onDisk.status, 0) << onDisk.output;
  EXPECT_EQ(shown.output, onDisk.output);
  EXPECT_THAT(shown.output, HasSubstr("subject=O = ZORV Inc.\n"));
  EXPECT_THAT(shown.output, HasSubstr("IP Address:127.0.0.1"));
  // The generated configuration lies in tmp while the debug marker exists.
  EXPECT_THAT(ReadFile(root_ / "tmp" / "runtime" / "front.conf"), HasSubstr("\nsite :443 {\n"));

  // Kept across restarts; made anew when the key no longer fits.
  auto first = ReadFile(crt);
  Halt();
  Boot();
  EXPECT_EQ(ReadFile(crt), first);
  Halt();
  // The certificate stays in place, so a changed server.crt after the next start shows that a
  // missing key replaces both files.
  fs::remove(key);
  Boot();
  EXPECT_NE(ReadFile(crt), first);
  // A login proves that the server can use the new pair, not just that the file changed.
  EXPECT_EQ(Front("POST", "/auth", "", R"({"name":"admin","password":"pyxel@748"})").status, 200);
}

// Each case offers one version or suite and looks at what s_client reports. The refused ones are a
// suite without an ephemeral key exchange, a CBC suite and TLS 1.1.
TEST_F(PraxFrontTest, TlsVersionsAndSuites) {
  struct Case {
    std::string options;
    std::string cipher;  // empty: refused
  } cases[] = {
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"-tls1_2 -cipher AES256-GCM-SHA384", ""},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", ""},
      {"-tls1_3", "TLS_AES_256_GCM_SHA384"},
      {"-tls1_1 -cipher ALL:@SECLEVEL=0", ""},
  };
  // SECLEVEL=0 in the last case lowers the client's own level, so that OpenSSL's default on the
  // client side is not what rules out TLS 1.1.
  for (const auto& c : cases) {
    auto out = SClient(443, c.options);
    if (c.cipher.empty()) {
      // s_client prints (NONE) when the handshake ended without an agreed suite.
      EXPECT_THAT(out, HasSubstr("Cipher is (NONE)")) << c.options << "\n" << out;
    } else {
      EXPECT_THAT(out, HasSubstr("Cipher is " + c.cipher)) << c.options << "\n" << out;
      EXPECT_THAT(out, HasSubstr("No client certificate CA names sent")) << out;
    }
  }
}

// Follows one token from login through use to revocation. A missing token and a token that no
// longer counts give different messages, "unknown token" and "invalid token".
TEST_F(PraxFrontTest, LoginLogoutAndTheCheckOfEveryOtherRoute) {
  // /auth itself is not checked: login works without a token.
  Answer login = Front("POST", "/auth", "", R"({"name":"admin","password":"pyxel@748"})");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = json::parse(login.body)["data"]["token"];
  // The cookie carries the header's value "Bearer <token>" with the blank written as a plus sign.
  // Its lifetime of 86400 seconds is one day.
  EXPECT_THAT(login.headers, HasSubstr("\r\nSet-Cookie: authorization-https=Bearer+" + token +
                                       "; Path=/; Domain=127.0.0.1; Max-Age=86400; HttpOnly; Secure"));
  for (auto field : {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET, POST, OPTIONS, PUT, DELETE",
                     "Access-Control-Allow-Headers: Authorization, Content-Type"}) {
    EXPECT_THAT(login.headers, HasSubstr(std::string("\r\n") + field + "\r\n"));
  }
  Answer wrong = Front("POST", "/auth", "", R"({"name":"admin","password":"wrong-one"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, Error(401, kFail));

  Answer none = Front("GET", "/users");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, Error(401, "unknown token"));
  // The refusal carries the cross-origin field too; without it a browser would hide the answer
  // from a page of another origin.
  EXPECT_THAT(none.headers, HasSubstr("\r\nAccess-Control-Allow-Origin: *\r\n"));
  Answer users = Front("GET", "/users", token);
  EXPECT_EQ(users.status, 200) << users.body;
  EXPECT_EQ(json::parse(users.body)["count"], 1);
  // The browser's way: the cookie instead of the header.
  EXPECT_EQ(Front("GET", "/users", "", {}, {"-H", "Cookie: authorization-https=Bearer+" + token}).status, 200);
  // Sub-paths of /auth are checked too.
  EXPECT_EQ(Front("PUT", "/auth/refresh").body, Error(401, "unknown token"));

  EXPECT_EQ(Front("PUT", "/auth/revoke", token).body, R"({"data":"ok"})");
  // The same token was accepted above, so the revocation is what makes this request fail.
  Answer revoked = Front("GET", "/users", token);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body, Error(401, "invalid token"));
}

// Proves the refusal from the API server's log as well as from the status, since a 401 alone would
// not show whether the request had been passed on.
TEST_F(PraxFrontTest, ARequestWhoseCheckFailsNeverReachesTheApiServer) {
  Answer a = Front("DELETE", "/users/1", "forged-token");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, Error(401, "invalid token"));
  a = Front("POST", "/users", "", R"({"name":"intruder","password":"Passw0rd!"})");
  EXPECT_EQ(a.status, 401);
  // The engine logs each route once when it is registered and again for
  // every request it serves.
  std::string log = Log();
  // Counts by moving one character past each match. The searched lines include the padding and,
  // for the full paths, the line break, so /auth does not match /auth/refresh.
  auto count = [&](std::string_view line) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // One line from the registration and one for each of the two requests above, whose check is a
  // GET of /auth.
  EXPECT_EQ(count("[API] GET    /auth                    \n"), 3u);
  // The path with a real id would be logged only if the request had been served.
  EXPECT_EQ(count("[API] DELETE /users/1"), 0u);
  // The registration's line alone; a POST that got through would make it two.
  EXPECT_EQ(count("[API] POST   /users                   \n"), 1u);
  // Logs in after the lines were counted, because the login adds requests of its own. The user
  // list then confirms that no account was made.
  std::string token = Login();
  Answer users = Front("GET", "/users", token);
  EXPECT_EQ(json::parse(users.body)["count"], 1);
  EXPECT_THAT(users.body, Not(HasSubstr("intruder")));
}

// The client sends the same fields that the proxy sets for the API server. The proxy's values have
// to win in the cookie, the session list and the log.
TEST_F(PraxFrontTest, ClientAddressesComeFromTheConnectionNotFromTheClient) {
  std::vector<std::string> spoof = {"-H", "X-Real-IP: 203.0.113.9", "-H", "X-Forwarded-For: 203.0.113.9", "-H",
                                    "X-Scheme: http", "-H", "X-Host: evil.example"};
  Answer login = Front("POST", "/auth", "", R"({"name":"admin","password":"pyxel@748"})", spoof);
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = json::parse(login.body)["data"]["token"];
  // The cookie follows the real scheme and host.
  EXPECT_THAT(login.headers, HasSubstr("Set-Cookie: authorization-https=Bearer+"));
  // The domain is the host of the real request. Had X-Host been believed, it would be
  // evil.example.
  EXPECT_THAT(login.headers, HasSubstr("; Domain=127.0.0.1;"));
  spoof.insert(spoof.end(), {"-H", "Authorization: Bearer " + token});
  // Calls Https directly because the list already holds the bearer token next to the forged
  // fields.
  Answer sessions = Https(443, "GET", "/sessions", spoof);
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_THAT(sessions.body, HasSubstr(R"("sourceIp":"127.0.0.1")"));
  EXPECT_THAT(sessions.body, Not(HasSubstr("203.0.113.9")));
  EXPECT_THAT(Log(), Not(HasSubstr("203.0.113.9")));
}

// Address bans on: after three failed logins an address is turned away.
class PraxBanTest : public PraxFrontTest {
 protected:
  // Stands in for the base SetUp without calling it, so no bus password is set here. The ban
  // settings must be written before Boot.
  void SetUp() override {
    fs::copy(SourcePath("hub/default"), root_ / "default", fs::copy_options::recursive);
    fs::create_directories(root_ / "conf" / "authManager");
    common::testing::WriteFile(
        root_ / "conf" / "authManager" / "fail2ban.json",
        R"({"enable":true,"maxRetryCount":3,"maxRetryCountMin":1,"maxRetryCountMax":10,"findDuration":10,)"
        R"("findDurationMin":1,"findDurationMax":1440,"bannedDuration":5,"bannedDurationMin":1,"bannedDurationMax":60})");
    // The addresses are put on the loopback device so that curl can connect from them. Nothing
    // removes them here; they go with the case's network namespace.
    for (const char* address : {"192.0.2.7/32", "10.200.0.1/32"}) {
      auto added = RunProgram({.program = "/usr/sbin/ip", .args = {"addr", "add", address, "dev", "lo"}});
      ASSERT_EQ(added.status, 0) << added.output;
    }
    Boot();
  }

  // A login through the front server from a local address.
  Answer FrontLogin(const std::string& from, std::string_view password) {
    // With --interface curl binds to that source address, so the front server sees it as the peer
    // of the connection.
    return Front("POST", "/auth", "", json{{"name", "admin"}, {"password", password}}.dump(),
                 {"--interface", from});
  }

  // Moves past the whole match each time, so overlapping matches count once. The text sought must
  // not be empty, or the loop would not advance.
  static std::size_t Count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  }
};

TEST_F(PraxBanTest, OnlyTheFrontServerNamesTheAddressThatIsBanned) {
  // A local process that names someone else's address, even with a guessed
  // proof, fails as itself: the loopback, which bans never touch.
  auto direct = [](std::string_view password) {
    return common::testing::Curl(
        {"--max-time", "10", "-X", "POST", "-H", "X-Real-IP: 192.0.2.7", "-H", "X-Forwarded-For: 192.0.2.7",
         "-H", "X-Front-Proof: 0000000000000000000000000000000000000000000000000000000000000000", "-H",
         "Content-Type: application/json", "--data-binary",
         json{{"name", "admin"}, {"password", password}}.dump(), "http://127.0.0.1:59000/auth"});
  };
  for (int i = 0; i < 4; ++i) {
    Answer refused = direct("wrong-1");
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(refused.body, Error(401, kFail));
  }
  // The right password from the claimed address still works, so those failures were not charged to
  // it.
  EXPECT_EQ(FrontLogin("192.0.2.7", "pyxel@748").status, 200);
  // Its own session and request line carry its true address too.
  Answer own = direct("pyxel@748");
  // The loopback still gets in after its four failures, which shows that it is not banned either.
  ASSERT_EQ(own.status, 200) << own.body;
  std::string token = json::parse(own.body)["data"]["token"];
  Answer sessions = Front("GET", "/sessions", token);
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_THAT(sessions.body, HasSubstr(R"("sourceIp":"127.0.0.1")"));

  // Through the front server the connection's address is the one banned.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FrontLogin("10.200.0.1", "wrong-2").status, 401);
  // The password is right this time, so the refusal comes from the ban that the three failures set
  // off.
  Answer banned = FrontLogin("10.200.0.1", "pyxel@748");
  EXPECT_EQ(banned.status, 401);
  EXPECT_EQ(banned.body, Error(401, kFail));
  // Both addresses use the same front server; the ban holds for one and leaves the other alone.
  EXPECT_EQ(FrontLogin("192.0.2.7", "pyxel@748").status, 200);

  // Taken before Halt, which destroys the Process that holds the output.
  std::string output = daemon_->Output();
  EXPECT_THAT(output, HasSubstr("IP 10.200.0.1 was banned for 5 mins"));
  EXPECT_THAT(output, Not(HasSubstr("IP 192.0.2.7 was banned")));
  // Once the daemon has exited, nothing more is written to the log, so the counts below are final.
  Halt();
  std::string log = Log();
  EXPECT_EQ(Count(log, "|       127.0.0.1 | POST     \"/auth\""), 1u);
  EXPECT_EQ(Count(log, "|       192.0.2.7 | POST     \"/auth\""), 2u);
  EXPECT_EQ(Count(log, "|      10.200.0.1 | POST     \"/auth\""), 0u);
  // The proof's field is nowhere in the output, the log or the generated configuration.
  for (const std::string& text : {output, log, ReadFile(root_ / "tmp" / "runtime" / "front.conf")}) {
    // Both spellings are searched because HTTP field names may also be written in lower case.
    EXPECT_THAT(text, Not(HasSubstr("X-Front-Proof")));
    EXPECT_THAT(text, Not(HasSubstr("x-front-proof")));
  }
}

// Shows that the proxy hands on a stream piece by piece: the event must arrive while the response
// is still open.
TEST_F(PraxFrontTest, TheLiveEventStreamPassesThrough) {
  std::string token = Login();
  // Runs beside the test as a process of its own; -N makes curl print each piece as it comes
  // instead of buffering it.
  Process reader({.program = "/usr/bin/curl",
                  .args = {"-sSkN", "--max-time", "15", "-H", "Authorization: Bearer " + token,
                           "https://127.0.0.1/events?monitor"}});
  // The event is published after this greeting, so it cannot pass before the reader is connected.
  ASSERT_TRUE(reader.WaitForOutput(": connected\n\n", 10s)) << reader.Output();
  auto pub = RunProgram({.program = "/usr/bin/mosquitto_pub",
                         .args = {"-h", "127.0.0.1", "-p", "59001", "-u", "prax-ipc", "-P", kBusPassword, "-t",
                                  "events/raw/10004", "-m", R"({"code":10004,"variables":["streamed"]})"}});
  ASSERT_EQ(pub.status, 0) << pub.output;
  // The stream carries the finished sentence, with the published variable "streamed" put into it,
  // not the raw message.
  ASSERT_TRUE(reader.WaitForOutput("Account streamed be created.", 10s)) << reader.Output();
}

// Covers the upgrade through the proxy: no token, a fresh token, the same token again, and the
// closing handshake.
TEST_F(PraxFrontTest, TheEventLogWebSocketOpensWithItsOneShotToken) {
  // Publishes an event with a source of its own, so that the history read over the socket can be
  // recognised.
  auto pub = RunProgram({.program = "/usr/bin/mosquitto_pub",
                         .args = {"-h", "127.0.0.1", "-p", "59001", "-u", "prax-ipc", "-P", kBusPassword, "-t",
                                  "events/raw/10009", "-m", R"({"code":10009,"source":"history"})"}});
  ASSERT_EQ(pub.status, 0) << pub.output;
  std::string token = Login();
  std::string oneShot;
  // Polls for up to 50 times 100 ms, about 5 seconds. Running out is not an error here; the check
  // of the source further down would fail instead.
  for (int i = 0; i < 50; ++i) {  // the event is stored on the bus's task
    Answer events = Front("GET", "/events", token);
    if (events.body.find("history") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  // A session's bearer token is exchanged for a token that goes into the URL, since the WebSocket
  // interface of browsers cannot set an Authorization header.
  Answer issued = Front("GET", "/auth/websocket-token", token);
  ASSERT_EQ(issued.status, 200) << issued.body;
  oneShot = json::parse(issued.body)["data"]["token"];

  // Each attempt gets a new client with a connection of its own.
  auto open = [] { return WebSocketClient({.port = 443, .host = "127.0.0.1", .tls = true}); };
  WebSocketClient refused = open();
  // The same request without a token: it must fail with a plain 401 in place of the upgrade.
  EXPECT_FALSE(refused.Open("/events?monitor&limit=1"));
  EXPECT_EQ(refused.Status(), 401u);

  WebSocketClient client = open();
  ASSERT_TRUE(client.Open("/events?monitor&limit=1&token=" + oneShot)) << client.Error() << " " << client.Status();
  auto message = client.Read();
  ASSERT_TRUE(message) << client.Error();
  json history = json::parse(*message);
  EXPECT_EQ(history["source"], "history");
  // The token opened one upgrade: a second one with it is refused.
  WebSocketClient again = open();
  EXPECT_FALSE(again.Open("/events?monitor&limit=1&token=" + oneShot));
  EXPECT_EQ(again.Status(), 401u);
  // The closing handshake ends with the proxy's TLS close.
  EXPECT_TRUE(client.Close()) << client.Error();
  // The request log names the upgrade with its token masked.
  std::string log = Log();
  // The rest of the query stays readable in the log; the value of token alone becomes an asterisk.
  EXPECT_THAT(log, HasSubstr(" | GET      \"/events?monitor&limit=1&token=*\"\n"));
  EXPECT_THAT(log, Not(HasSubstr(oneShot)));
  EXPECT_THAT(daemon_->Output(), Not(HasSubstr(oneShot)));
}

// Browsers attach cookies to requests by themselves but not an Authorization header. A request
// with the cookie therefore has to come from the hub's own origin or name none, while a bearer
// token is accepted with any of the origins tried here.
TEST_F(PraxFrontTest, ACrossSiteRequestCarryingOnlyTheCookieIsRefused) {
  std::string token = Login();
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
    bool direct = false;  // straight at the API server, which checks the same
  };
  // The cookie's name follows the scheme: authorization-https through the front server,
  // authorization-http for the cases that go straight to the API server.
  const std::string cookie = "Cookie: authorization-https=Bearer+" + token;
  const Case cases[] = {
      {"another site's page", {"-H", cookie, "-H", "Origin: https://evil.example"}, 403},
      {"a page whose origin is opaque", {"-H", cookie, "-H", "Origin: null"}, 403},
      {"the hub's own page", {"-H", cookie, "-H", "Origin: https://127.0.0.1"}, 200},
      {"no page at all", {"-H", cookie}, 200},
      {"a bearer token from another site",
       {"-H", "Authorization: Bearer " + token, "-H", "Origin: https://evil.example"},
       200},
      {"another site's page at the API server",
       {"-H", "Cookie: authorization-http=Bearer+" + token, "-H", "Origin: http://evil.example"},
       403,
       true},
      {"the API server's own origin",
       {"-H", "Cookie: authorization-http=Bearer+" + token, "-H", "Origin: http://127.0.0.1:59000"},
       200,
       true},
  };
  // Counts the roles that should exist and numbers their names. A refused case leaves it alone, so
  // the next case takes the same name: the seven cases use Role0, Role0, Role0, Role1, Role2,
  // Role3, Role3 and leave it at 4.
  int made = 0;
  for (const auto& c : cases) {
    std::string role = "Role" + std::to_string(made);
    std::string body = json{{"name", role}, {"permissions", {"PERM_ALL_RW"}}}.dump();
    Answer a;
    if (c.direct) {
      // Built by hand because Front and Https speak TLS, while the API server is reached over
      // plain HTTP.
      std::vector<std::string> args = {
          "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
      args.insert(args.end(), c.headers.begin(), c.headers.end());
      args.push_back("http://127.0.0.1:59000/roles");
      a = common::testing::Curl(std::move(args));
    } else {
      a = Front("POST", "/roles", "", body, c.headers);
    }
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.body, Error(403, "forbidden")) << c.name;
    } else {
      ++made;
    }
  }
  // Counting the stored roles catches a request that was answered with 403 but carried out all the
  // same.
  json roles = json::parse(Front("GET", "/roles", token).body);
  int listed = 0;
  // Adds 1 for each name that starts with Role; the comparison is case-sensitive.
  for (const auto& r : roles["data"]) listed += r["name"].get<std::string>().starts_with("Role");
  EXPECT_EQ(listed, made);
}

TEST_F(PraxFrontTest, BadInputIsRefusedWhileTheServerGoesOn) {
  // A single field of 71680 bytes; 431 is HTTP's status for header fields that are too large.
  Answer big = Front("GET", "/users", "", {}, {"-H", "X-Big: " + std::string(70 * 1024, 'a')});
  EXPECT_EQ(big.status, 431);
  // A hello that is no TLS, and a client that never finishes its hello.
  net::io_context io;
  net::ip::tcp::socket garbage(io);
  garbage.connect({net::ip::make_address("127.0.0.1"), 443});
  net::write(garbage, net::buffer(std::string(4096, '\x16')));
  char data[64];
  boost::system::error_code ec;
  while (!ec) garbage.read_some(net::buffer(data), ec);
  // Either end is fine: eof for an orderly close, a reset when the server closes with input still
  // unread.
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  net::ip::tcp::socket halfOpen(io);
  halfOpen.connect({net::ip::make_address("127.0.0.1"), 443});
  // A TLS record header alone: handshake type, version bytes 3 and 1, and a length of 0x0200, so
  // 512 bytes are announced and none follow. The explicit count 5 is needed because the last byte
  // is zero and would otherwise end the string early.
  net::write(halfOpen, net::buffer(std::string("\x16\x03\x01\x02\x00", 5)));
  // halfOpen is still in scope and open, so this login runs beside the unfinished handshake.
  EXPECT_EQ(Front("POST", "/auth", "", R"({"name":"admin","password":"pyxel@748"})").status, 200);
}

TEST_F(PraxFrontTest, ALoginSucceedsWhileOneAddressFloodsTheServer) {
  // More bare connections from one address than the server serves at once,
  // held open, and some that finish the handshake and stop within a body.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Raises the soft limit to the hard one, as each of the thousands of sockets below takes a file
  // descriptor.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  net::io_context io;
  std::vector<net::ip::tcp::socket> flood;
  // Tries 8400 connections so that more than 8192 are open even if some fail; the first error ends
  // the loop and the size is asserted later.
  for (int i = 0; i < 8400; ++i) {
    net::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.open(net::ip::tcp::v4(), ec);
    if (!ec) socket.bind({net::ip::make_address("127.0.0.2"), 0}, ec);
    if (!ec) socket.connect({net::ip::make_address("127.0.0.1"), 443}, ec);
    if (ec) break;
    flood.push_back(std::move(socket));
  }
  // Certificates are not verified unless asked for, so the self-signed one passes.
  net::ssl::context ctx(net::ssl::context::tls_client);
  std::vector<std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>>> stalled;
  for (int i = 0; i < 100; ++i) {
    auto tls = std::make_unique<net::ssl::stream<net::ip::tcp::socket>>(io, ctx);
    tls->next_layer().open(net::ip::tcp::v4());
    tls->next_layer().bind({net::ip::make_address("127.0.0.3"), 0});
    tls->next_layer().connect({net::ip::make_address("127.0.0.1"), 443});
    // Throws on failure, so reaching the end of the loop means that 100 handshakes from a third
    // address succeeded during the flood.
    tls->handshake(net::ssl::stream_base::client);
    // Announces 100000 bytes and sends one, which leaves the request 99999 bytes short of
    // complete.
    net::write(*tls, net::buffer(std::string("POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{")));
    stalled.push_back(std::move(tls));
  }
  ASSERT_GT(flood.size(), 8192u);
  // flood and stalled are still in scope here, so their sockets are held open during the login.
  std::string token = Login();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Front("GET", "/users", token).status, 200);
}

// Uses no fixture, because Boot would wait for a ready daemon and here the process is expected to
// end by itself.
TEST(PraxFrontStartTest, AFrontServerThatCannotListenEndsTheProcessWithStatus1) {
  TempDir root;
  fs::copy(SourcePath("hub/default"), root / "default", fs::copy_options::recursive);
  net::io_context io;
  // Opens, binds and listens in the constructor, so the port is taken before the daemon starts.
  net::ip::tcp::acceptor taken(io, {net::ip::make_address("0.0.0.0"), 443});
  hub::testing::PrepareInstallRoot(root.path());
  Process daemon(ProcessOptions{.program = BuildPath("hub/prax"),
                                .args = {"daemon"},
                                .env = {{"KELDPATH", root.path().string()}, {"TZ", "UTC"}}});
  // No signal is sent: the status 1 comes from Die in FrontServer::start, whose message is checked
  // next.
  EXPECT_EQ(daemon.Wait(), 1) << daemon.Output();
  EXPECT_THAT(daemon.Output(), HasSubstr("front server failed to start: listen tcp :443: Address already in use"));
}

// The hook alone, on another port and with an address that is not the host's.
class FrontHookTest : public ::testing::Test {
 protected:
  // The service runs inside the test process here, so the install root is set in this process's
  // own environment before Init is called.
  void SetUp() override {
    ::setenv("KELDPATH", dir_.path().c_str(), 1);
    hub::env::Init();
    hub::logging::Init();
    boot_ = std::make_unique<hub::bootstrap::BootManager>();
  }

  // Declared before boot_ and so destroyed after it.
  TempDir dir_;
  std::unique_ptr<hub::bootstrap::BootManager> boot_;
};

TEST_F(FrontHookTest, ThePortSettingMovesTheSiteForAnyHostName) {
  fs::create_directories(dir_ / "ui");
  common::testing::WriteFile(dir_ / "ui" / "index.html", "<p>ui</p>");
  // Two handles that both match a path below /ui, on a port other than the default. The static one
  // has to answer for /ui and the checked route for the rest.
  boot_->SetOverrideConfMap(R"({"runtime":{"httpServer":{"port":8443,"address":"192.0.2.77","handles":[
    {"mode":"static","static":{"path":"/ui","staticDir":")" + (dir_ / "ui").string() + R"("}},
    {"mode":"route","route":{"path":"/*","target":"127.0.0.1:59000","authRequired":true}}]}}})");
  auto root = std::make_shared<hub::bootstrap::ServiceRootImpl>("runtime", "httpServer", *boot_,
                                                                hub::env::NewDir("runtime"), boot_->GetConfMap());
  auto service = std::dynamic_pointer_cast<hub::httpserver::Service>(hub::httpserver::New(root));
  // Calls the hook's work directly. It returns as soon as the thread is launched, possibly before
  // the port is open.
  ASSERT_TRUE(service->PostStart());
  Answer page;
  // Polls for up to 100 times 50 ms, about 5 seconds; status 0 stands for no answer yet.
  for (int i = 0; i < 100 && page.status == 0; ++i) {
    // --resolve maps the made-up name to the loopback without DNS, so curl sends any.example as
    // the host while connecting to 127.0.0.1.
    auto run = RunProgram({.program = "/usr/bin/curl",
                           .args = {"-sSki", "--resolve", "any.example:8443:127.0.0.1", "https://any.example:8443/ui/index.html"}});
    page = common::testing::ParseCurlOutput(run.output);
    if (page.status == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>ui</p>");
  // Nothing answers the check on 59000 here: a gateway error, not a pass.
  EXPECT_EQ(Https(8443, "GET", "/users").status, 502);
  // Names of TLS 1.3 suites begin with TLS_, so a handshake on the default port would show up
  // here; the setting moves the site rather than adding a second one.
  EXPECT_THAT(SClient(443, ""), Not(HasSubstr("Cipher is TLS_")));
}

}  // namespace
