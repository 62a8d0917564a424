// The request layer and the sessions against stand-in secure devices over
// HTTPS on loopback addresses of the test's own namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/tempdir.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/endpoint.hpp"
#include "plugins/secure-client/http.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/testing/secure_device_sim.hpp"

namespace plugins::secure {
namespace {

using plugins::testing::SecureDeviceConfig;
using plugins::testing::SecureDeviceSim;
using plugins::testing::SecureReply;
using plugins::testing::TestCa;

// Drives the request layer and the session calls through TLS exchanges on loopback addresses, then
// checks both the returned code and what the device received. The suite setup creates one test
// authority and a settings file that names it as the trust anchor; the tests start their own
// simulated devices on top of that. A session runs through attach, login, further calls, logout
// and detach, while other tests call the HTTP functions directly without a slot. The HTTP settings
// and the session table are shared by the whole process, so tests that change the settings restore
// them and tests that attach slots detach them.
std::uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

class SecureSession : public ::testing::Test {
 protected:
  // Runs once for the suite. The order matters: the authority must exist before its anchor file
  // can be named, and the settings file and the environment variable must be in place before
  // sdsc_Init reads them.
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir();
    ca_ = new TestCa(dir_->path().string());
    std::string settings = dir_->path().string() + "/secure.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its mode is changed and before it is read.
    std::ofstream(settings) << "{\"ca_file\":\"" << ca_->anchor_file() << "\",\"request_timeout_ms\":5000}";
    ::chmod(settings.c_str(), 0600);
    ::setenv(kSettingsVariable, settings.c_str(), 1);
    ASSERT_EQ(sdsc_Init(), 1);
    // Shows that the settings came from the file just written; otherwise the later refusals could
    // have an unrelated cause.
    ASSERT_EQ(sdsc_HttpSettings().ca_file, ca_->anchor_file());
  }

  sdsc_device Device(const char* address, const char* api_path) {
    sdsc_device d;
    d.flags = kDirectlyReachable;
    d.lan1 = d.lan1_reported = Ip(address);
    std::snprintf(d.api_path, sizeof d.api_path, "%s", api_path);
    return d;
  }

  // The caller owns the simulator, and its lifetime is that of the device: tests reset one before
  // starting another on the same address, or to make the device fall silent.
  static std::unique_ptr<SecureDeviceSim> Start(SecureDeviceConfig config) {
    auto sim = std::make_unique<SecureDeviceSim>(*ca_, std::move(config));
    EXPECT_EQ(sim->error(), "");
    return sim;
  }

  // Static because SetUpTestSuite runs before any fixture object exists, and because all tests
  // share the one authority.
  static inline common::testing::TempDir* dir_ = nullptr;
  static inline TestCa* ca_ = nullptr;
};

SecureDeviceConfig EmptyPath(const char* address = "127.0.0.1") {
  SecureDeviceConfig c;
  c.address = address;
  c.api_prefix = "";
  return c;
}

TEST_F(SecureSession, RefusedArgumentsSendNothingAndHoldNoLock) {
  auto sim = Start(SecureDeviceConfig{});
  char reply[4096];
  std::int32_t status = 0;
  struct Case {
    int method;
    const char* url;
    int follow;
    const char* scheme;
  };
  // Each row breaks one argument and keeps the others valid: the method, the URL, the follow flag,
  // then the scheme.
  const Case cases[] = {{5, "127.0.0.1/api/v1/sdsci/api-info", 1, "https"},
                        {0, "", 1, "https"},
                        {0, "127.0.0.1/api/v1/sdsci/api-info", 2, "https"},
                        {0, "127.0.0.1/api/v1/sdsci/api-info", 1, "ftp"}};
  for (const auto& c : cases) {
    // A valid request runs alongside each refused one. If a refusal kept the request lock, this
    // thread could not finish and the join below would hang.
    std::thread other([&] {
      char r[4096];
      std::int32_t s = 0;
      EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.1/api/v1/sdsci/api-info", 1, "https", nullptr, nullptr, nullptr, r,
                                 sizeof r, &s, 0, 0),
                1);
    });
    EXPECT_EQ(sdsc_HttpRequest(c.method, c.url, c.follow, c.scheme, nullptr, nullptr, nullptr, reply, sizeof reply,
                               &status, 0, 0),
              -1);
    other.join();
  }
  // Four rows with one valid request each make four; a refused call that reached the device would
  // raise the count.
  EXPECT_EQ(sim->Requests().size(), 4u);

  // While another thread's exchange holds the request lock (a device that
  // took the connection and says nothing), refused calls still return.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(443);
  where.sin_addr.s_addr = Ip("127.0.0.3");
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::atomic<bool> done{false};
  std::thread holder([&] {
    char r[4096];
    std::int32_t s = 0;
    // This exchange cannot succeed, because the peer never answers the TLS handshake; it ends with
    // -2 once the socket is closed.
    EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.3/api/v1/sdsci/api-info", 1, "https", nullptr, nullptr, nullptr, r,
                               sizeof r, &s, 0, 0),
              -2);
    done = true;
  });
  // Once accept returns, the holder has connected and is inside its exchange, so the refused calls
  // below really do overlap with it.
  int stalled = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(stalled, 0);
  for (const auto& c : cases) {
    EXPECT_EQ(sdsc_HttpRequest(c.method, c.url, c.follow, c.scheme, nullptr, nullptr, nullptr, reply, sizeof reply,
                               &status, 0, 0),
              -1);
  }
  EXPECT_FALSE(done);  // the holder ends only when its device hangs up
  ::close(stalled);
  holder.join();
  ::close(listener);
}

// The reply buffer needs room for the body and its terminating zero. The body here has 27 bytes,
// so a size of 27 gives -2 and 28 gives 1.
TEST_F(SecureSession, ReplySizeAndDataTest) {
  auto sim = Start(SecureDeviceConfig{});
  std::string body = R"({"data":{"x":"0123456789"}})";
  sim->SetReply("GET", "/fit", {200, body});
  // One space after the opening brace is enough to fail the data test, so the test looks at the
  // text of the reply and not at its parsed meaning.
  sim->SetReply("GET", "/spaced", {200, R"({ "data":{}})"});
  // This path is accepted without any "data" member, unlike /nodata below.
  sim->SetReply("GET", "/chkmmc/service", {200, R"({"ok":true})"});
  sim->SetReply("GET", "/nodata", {404, R"({"error":{"code":1}})"});
  std::vector<char> reply(body.size() + 1);
  std::int32_t status = 0;
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.1/fit", 1, "https", nullptr, nullptr, nullptr, reply.data(),
                             body.size(), &status, 0, 0),
            -2);
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.1/fit", 1, "https", nullptr, nullptr, nullptr, reply.data(),
                             body.size() + 1, &status, 0, 0),
            1);
  EXPECT_EQ(std::string(reply.data()), body);
  EXPECT_EQ(status, 200);
  char big[4096];
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.1/spaced", 1, "https", nullptr, nullptr, nullptr, big, sizeof big,
                             &status, 0, 0),
            -2);
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.1/chkmmc/service", 1, "https", nullptr, nullptr, nullptr, big,
                             sizeof big, &status, 0, 0),
            1);
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.1/nodata", 1, "https", nullptr, nullptr, nullptr, big, sizeof big,
                             &status, 0, 0),
            -2);
}

TEST_F(SecureSession, PeersOutsideTheTrustAnchorsAreRefused) {
  // A second authority that is not in the configured anchor file, so its device certificate has no
  // trusted issuer.
  TestCa other(dir_->path().string() + "/..");
  auto sim = std::make_unique<SecureDeviceSim>(other, SecureDeviceConfig{});
  char reply[4096];
  std::int32_t status = 0;
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.1/api/v1/sdsci/api-info", 1, "https", nullptr, nullptr, nullptr, reply,
                             sizeof reply, &status, 0, 0),
            -2);
  // The refusal comes during the handshake, before any request line is sent, so the device sees
  // nothing.
  EXPECT_TRUE(sim->Requests().empty());
  // A certificate of the right authority for another address fails too.
  sim.reset();
  auto right = Start(SecureDeviceConfig{});
  // The name localhost leads to the same device, but the certificate does not cover that name.
  EXPECT_EQ(sdsc_HttpRequest(0, "localhost/api/v1/sdsci/api-info", 1, "https", nullptr, nullptr, nullptr, reply,
                             sizeof reply, &status, 0, 0),
            -2);
  // So does one of the right authority and address that has expired.
  right.reset();
  SecureDeviceConfig expired;
  expired.expired_certificate = true;
  auto old = Start(expired);
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.1/api/v1/sdsci/api-info", 1, "https", nullptr, nullptr, nullptr, reply,
                             sizeof reply, &status, 0, 0),
            -2);
  EXPECT_TRUE(old->Requests().empty());
  old.reset();
  // The counterpart to the refusals: the same request succeeds with a valid certificate, so it was
  // the certificates that made the others fail.
  auto fresh = Start(SecureDeviceConfig{});
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.1/api/v1/sdsci/api-info", 1, "https", nullptr, nullptr, nullptr, reply,
                             sizeof reply, &status, 0, 0),
            1);
}

TEST_F(SecureSession, AStalledDeviceEndsAtTheTimeLimit) {
  // Accepts connections (the kernel completes them) and never says a word.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(443);
  where.sin_addr.s_addr = Ip("127.0.0.3");
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // The settings are process-wide. This copy is put back at the end, or later tests would run with
  // the 300 ms limits instead of the 5000 ms from the settings file.
  HttpSettings saved = sdsc_HttpSettings();
  HttpSettings quick = saved;
  quick.request_timeout_ms = 300;
  // Set separately because the download and upload below run under this limit and not under the
  // request timeout.
  quick.transfer_timeout_ms = 300;
  sdsc_HttpSetSettings(quick);
  char reply[4096];
  std::int32_t status = 0;
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.3/api/v1/sdsci/api-info", 1, "https", nullptr, nullptr, nullptr, reply,
                             sizeof reply, &status, 0, 0),
            -2);
  // Downloads and uploads have their own limit, and a download leaves no file.
  std::string file = dir_->path().string() + "/stalled.ini";
  EXPECT_EQ(sdsc_HttpDownload("127.0.0.3/export", 1, "https", file.c_str(), &status), -2);
  EXPECT_FALSE(std::ifstream(file).good());
  std::string upload = dir_->path().string() + "/upload.rom";
  std::ofstream(upload) << std::string(4096, 'u');
  EXPECT_EQ(sdsc_HttpUploadFile("127.0.0.3/upgrade", 1, "https", "Content-Type: application/json", nullptr,
                                upload.c_str(), reply, sizeof reply, &status),
            -2);
  sdsc_HttpSetSettings(saved);
  ::close(listener);
}

// Pinned keys narrow the anchors to the devices named, and a device that
// speaks only TLS 1.3 is beyond the highest version asked for.
TEST_F(SecureSession, PinsAndTheTlsVersionDecideTheHandshake) {
  auto pinned = Start(SecureDeviceConfig{});
  auto other = Start(EmptyPath("127.0.0.2"));
  SecureDeviceConfig newer_config = EmptyPath("127.0.0.4");
  newer_config.tls13_only = true;
  auto newer = Start(newer_config);
  // Without distinct keys, the row that pins the wrong device could not fail.
  ASSERT_NE(pinned->key_pin(), other->key_pin());
  struct Case {
    std::string pin;
    const char* url;
    int result;
  };
  // The second row fails although the certificate has a trusted issuer, so a pin is an extra
  // condition and not a replacement for the anchors. The third row joins two pins with a semicolon
  // and reaches the second device, so a match with one of them is enough.
  const Case cases[] = {{pinned->key_pin(), "127.0.0.1/api/v1/sdsci/api-info", 1},
                        {other->key_pin(), "127.0.0.1/api/v1/sdsci/api-info", -2},
                        {pinned->key_pin() + ";" + other->key_pin(), "127.0.0.2/api/v1/sdsci/api-info", 1},
                        {"", "127.0.0.4/api/v1/sdsci/api-info", -2}};
  HttpSettings saved = sdsc_HttpSettings();
  for (const auto& c : cases) {
    // Each row starts from the saved settings, so only the pin differs from one row to the next.
    HttpSettings pinning = saved;
    pinning.pinned_public_key = c.pin;
    sdsc_HttpSetSettings(pinning);
    char reply[4096];
    std::int32_t status = 0;
    EXPECT_EQ(sdsc_HttpRequest(0, c.url, 1, "https", nullptr, nullptr, nullptr, reply, sizeof reply, &status, 0, 0),
              c.result)
        << c.url << " " << c.pin;
  }
  sdsc_HttpSetSettings(saved);
  EXPECT_TRUE(newer->Requests().empty());
}

TEST_F(SecureSession, RedirectsStayOnTheSameHost) {
  auto a = Start(SecureDeviceConfig{});
  auto b = Start(EmptyPath("127.0.0.2"));
  a->SetReply("POST", "/here", {302, "", "https://127.0.0.1/there"});
  // The reply is registered under POST, so getting {"data":1} back shows that the method survives
  // the 302.
  a->SetReply("POST", "/there", {200, R"({"data":1})"});
  a->SetReply("POST", "/away", {302, "", "https://127.0.0.2/there"});
  b->SetReply("POST", "/there", {200, R"({"data":2})"});
  char reply[4096];
  std::int32_t status = 0;
  EXPECT_EQ(sdsc_HttpRequest(1, "127.0.0.1/here", 1, "https", nullptr, "X-XSRF-TOKEN: t", "{}", reply,
                             sizeof reply, &status, 0, 0),
            1);
  EXPECT_STREQ(reply, R"({"data":1})");
  EXPECT_EQ(sdsc_HttpRequest(1, "127.0.0.1/away", 1, "https", nullptr, "X-XSRF-TOKEN: t", "{}", reply,
                             sizeof reply, &status, 0, 0),
            -2);
  // The request carries a token and a body; neither may follow a redirect to another device.
  EXPECT_TRUE(b->Requests().empty());
}

// Locations that change the scheme, the port or hide another host behind a
// user part all leave the first host; a relative one stays.
TEST_F(SecureSession, EveryWayOffTheHostIsRefused) {
  auto a = Start(SecureDeviceConfig{});
  auto other_host = Start(EmptyPath("127.0.0.2"));
  SecureDeviceConfig other_port_config = EmptyPath();
  // Same address but another port: comparing host names alone would let this redirect through.
  other_port_config.port = 8443;
  auto other_port = Start(other_port_config);
  a->SetReply("POST", "/there", {200, R"({"data":1})"});
  struct Case {
    const char* location;
    int result;
  };
  const Case cases[] = {{"/there", 1},
                        {"http://127.0.0.1/there", -2},
                        {"https://127.0.0.1:8443/there", -2},
                        {"https://127.0.0.1@127.0.0.2/there", -2},
                        {"https://127.0.0.2/there", -2}};
  for (const auto& c : cases) {
    a->SetReply("POST", "/here", {302, "", c.location});
    char reply[4096];
    std::int32_t status = 0;
    EXPECT_EQ(sdsc_HttpRequest(1, "127.0.0.1/here", 1, "https", nullptr, "X-XSRF-TOKEN: t", "{}", reply,
                               sizeof reply, &status, 0, 0),
              c.result)
        << c.location;
  }
  // Both possible targets are running, so an empty log means the redirect was not followed, not
  // that nobody was there to answer.
  EXPECT_TRUE(other_host->Requests().empty());
  EXPECT_TRUE(other_port->Requests().empty());
}

// The token goes back in a header line of its own: one with a line break
// would add lines of the device's choosing, so it is not kept.
TEST_F(SecureSession, ATokenWithControlCharactersIsNotSent) {
  SecureDeviceConfig config;
  config.token = "abc\r\nX-Evil: 1";
  auto sim = Start(config);
  int slot = -1;
  sdsc_device device = Device("127.0.0.1", "/api/v2/sdsci");
  ASSERT_EQ(sdsc_Attach(&device, &slot), 1);
  sdsc_credentials credentials{};
  std::strcpy(credentials.account_name, "admin");
  std::strcpy(credentials.account_password, "moxa-Secret1");
  sdsc_login_result result{};
  // The unusable token does not make the login fail; the session simply holds none.
  ASSERT_EQ(sdsc_login(slot, &credentials, &result), 1);
  EXPECT_STREQ(sdsc_Session(slot)->token, "");
  sdsc_logout_result out{};
  EXPECT_EQ(sdsc_logout(slot, &out), -8);  // the device wants its token
  auto requests = sim->Requests();
  // Just the login and the logout: the API path was given in full, so attaching needed no request
  // to find it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers.count("x-xsrf-token"), 0u);
  EXPECT_EQ(requests[1].headers.count("x-evil"), 0u);
  sdsc_Detach(slot);
}

TEST_F(SecureSession, LoginSendsTheDigestOrThePasswordAndTheTokenOnWritesOnly) {
  struct Case {
    SecureDeviceConfig config;
    const char* api_path;
    const char* prefix;
    // When empty, the expected password field is the digest, which is computed in the loop below;
    // otherwise it is this text as it stands.
    std::string sent;
  };
  // The bare API form sends the password's digest. The versioned form sends the password itself,
  // and its path starts as "mdns" and must have become /api/v2/sdsci by the time the session is
  // used.
  const Case cases[] = {
      {EmptyPath(), "", "", ""},
      {SecureDeviceConfig{}, "mdns", "/api/v2/sdsci", "moxa-Secret1"},
  };
  for (const auto& c : cases) {
    auto sim = Start(c.config);
    sdsc_device device = Device("127.0.0.1", c.api_path);
    int slot = -1;
    ASSERT_EQ(sdsc_Attach(&device, &slot), 1);
    sdsc_credentials credentials{};
    std::strcpy(credentials.account_name, "admin");
    std::strcpy(credentials.account_password, "moxa-Secret1");
    sdsc_login_result result{};
    ASSERT_EQ(sdsc_login(slot, &credentials, &result), 1);
    EXPECT_STREQ(sdsc_Session(slot)->device->api_path, c.prefix);
    EXPECT_STREQ(result.account_name, "admin");
    EXPECT_EQ(result.permissions[0], 1);
    EXPECT_EQ(result.permissions[4], 2);
    EXPECT_EQ(result.permissions[1], 0);
    EXPECT_EQ(result.group_id, 3);
    EXPECT_STREQ(sdsc_Session(slot)->token, "tok-0123456789");
    sdsc_login_page page{};
    EXPECT_EQ(sdsc_GetLoginInfo(slot, &page), 1);
    EXPECT_STREQ(page.server_name, "ts-lab");
    sdsc_logout_result out{};
    EXPECT_EQ(sdsc_logout(slot, &out), 1);
    EXPECT_STREQ(out.message, "logged out");
    // A logout that is given a result record clears the token; compare the logout with a null
    // record in LogoutDropsOnlyItsOwnDevicesCookies.
    EXPECT_STREQ(sdsc_Session(slot)->token, "");
    EXPECT_EQ(sdsc_Detach(slot), 1);

    auto requests = sim->Requests();
    bool saw_login = false;
    for (const auto& r : requests) {
      bool token = r.headers.count("x-xsrf-token") != 0;
      if (r.path == std::string(c.prefix) + "/rest-server/login") {
        saw_login = true;
        std::string sent = c.sent;
        if (sent.empty()) {
          // 64 hexadecimal digits and the terminating zero.
          char digest[65];
          sdsc_PasswordDigest("moxa-Secret1", digest);
          sent = digest;
        }
        EXPECT_EQ(r.body, "{\"account_name\":\"admin\",\"account_password\":\"" + sent + "\"}");
        EXPECT_FALSE(token);
      } else if (r.path == std::string(c.prefix) + "/rest-server/logout") {
        EXPECT_TRUE(token);
        EXPECT_NE(r.headers.at("cookie").find("session="), std::string::npos);
      } else {
        // Covers the remaining requests, such as the login page and, in the versioned case, the
        // path lookup: they read and must not carry the token.
        EXPECT_FALSE(token) << r.path;
      }
    }
    // The checks above sit in a loop over whatever was sent; without this one they would pass even
    // if no login had been recorded.
    EXPECT_TRUE(saw_login);
  }
}

TEST_F(SecureSession, EmptyPathLoginDigestIsUpperCaseSha256) {
  char digest[65];
  // "abc" is the standard SHA-256 test input. The comparison is case-sensitive, so lower-case
  // digits would fail.
  sdsc_PasswordDigest("abc", digest);
  EXPECT_STREQ(digest, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST_F(SecureSession, WrongPasswordGivesTheDeviceError) {
  auto sim = Start(EmptyPath());
  sdsc_device device = Device("127.0.0.1", "");
  int slot = -1;
  ASSERT_EQ(sdsc_Attach(&device, &slot), 1);
  sdsc_credentials credentials{};
  std::strcpy(credentials.account_name, "admin");
  std::strcpy(credentials.account_password, "wrong");
  sdsc_login_result result{};
  EXPECT_EQ(sdsc_login(slot, &credentials, &result), -7);
  EXPECT_EQ(result.error_code, 1001);
  EXPECT_STREQ(result.error_message, "wrong account or password");
  EXPECT_STREQ(result.login_failure_message, "Login failed");
  EXPECT_STREQ(sdsc_Session(slot)->token, "");
  // The reply contains "data" and so passes the request layer; the -1 therefore comes from the 401
  // status and not from the transport.
  sim->SetReply("GET", "/rest-server/login-page", {401, R"({"data":{}})"});
  sdsc_login_page page{};
  EXPECT_EQ(sdsc_GetLoginInfo(slot, &page), -1);
  EXPECT_EQ(sdsc_Detach(slot), 1);
  // The slot was released by the first call, so a second detach is reported as a bad slot and has
  // no other effect to rely on.
  EXPECT_EQ(sdsc_Detach(slot), -6);
}

// Two sessions on one device each send the cookie of their own login; a
// logout leaves the other's alone, and a slot attached again starts with
// none.
TEST_F(SecureSession, EachSessionKeepsItsOwnCookies) {
  auto sim = Start(EmptyPath());
  sdsc_credentials credentials{};
  std::strcpy(credentials.account_name, "admin");
  std::strcpy(credentials.account_password, "moxa-Secret1");
  int slots[2];
  for (int& slot : slots) {
    sdsc_device device = Device("127.0.0.1", "");
    ASSERT_EQ(sdsc_Attach(&device, &slot), 1);
    sdsc_login_result result{};
    ASSERT_EQ(sdsc_login(slot, &credentials, &result), 1);
  }
  // Clears the log, runs one call and returns the Cookie header of the single request it must
  // cause. Looking up a missing header yields "", which therefore means that no cookie was sent.
  auto cookie_of_next_request = [&](auto call) {
    sim->ClearRequests();
    call();
    auto requests = sim->Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? std::string("?") : requests[0].headers["cookie"];
  };
  // The simulator numbers its logins, so sid1 belongs to the first slot and sid2 to the second.
  // With one jar shared by both sessions, the later login would have replaced sid1.
  EXPECT_EQ(cookie_of_next_request([&] { EXPECT_EQ(sdsc_logout(slots[0], nullptr), 1); }), "session=sid1");
  EXPECT_EQ(cookie_of_next_request([&] { EXPECT_EQ(sdsc_logout(slots[1], nullptr), 1); }), "session=sid2");
  EXPECT_EQ(sdsc_Detach(slots[0]), 1);
  sdsc_device device = Device("127.0.0.1", "");
  int again = -1;
  ASSERT_EQ(sdsc_Attach(&device, &again), 1);
  // The freed slot is handed out again, which is what makes the next check meaningful: cookies
  // left behind by the former session would show up here.
  EXPECT_EQ(again, slots[0]);
  sdsc_login_page page{};
  EXPECT_EQ(cookie_of_next_request([&] { sdsc_GetLoginInfo(again, &page); }), "");
  sdsc_Detach(again);
  sdsc_Detach(slots[1]);
}

TEST_F(SecureSession, LogoutDropsOnlyItsOwnDevicesCookies) {
  auto a = Start(EmptyPath("127.0.0.1"));
  auto b = Start(EmptyPath("127.0.0.2"));
  sdsc_credentials credentials{};
  std::strcpy(credentials.account_name, "admin");
  std::strcpy(credentials.account_password, "moxa-Secret1");
  int slots[2];
  for (int i = 0; i < 2; ++i) {
    sdsc_device device = Device(i == 0 ? "127.0.0.1" : "127.0.0.2", "");
    ASSERT_EQ(sdsc_Attach(&device, &slots[i]), 1);
    sdsc_login_result result{};
    ASSERT_EQ(sdsc_login(slots[i], &credentials, &result), 1);
  }
  EXPECT_EQ(sdsc_logout(slots[0], nullptr), 1);
  // The logout without a result record keeps the token.
  EXPECT_STREQ(sdsc_Session(slots[0])->token, "tok-0123456789");
  b->ClearRequests();
  EXPECT_EQ(sdsc_logout(slots[1], nullptr), 1);
  auto requests = b->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Both devices have the same port and differ only in address, so this fails if the first logout
  // clears cookies too broadly.
  EXPECT_NE(requests[0].headers["cookie"].find("session=sid1"), std::string::npos);
  for (int slot : slots) sdsc_Detach(slot);
}

// A plain HTTP peer on port 80 of every address of the namespace: each reply
// sets a cookie named after the address asked, and the Cookie line of each
// request is noted per address.
class CookieSetter {
 public:
  CookieSetter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(80);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd_, 64) == 0;
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The thread must have ended before the socket is closed, or Serve could go on polling a
  // descriptor number that has been closed or reused.
  ~CookieSetter() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The Cookie line of the last request to `address` ("" without one).
  std::string LastCookie(const std::string& address) {
    // The server thread writes the map, and the lookup itself inserts an empty entry for an
    // address not seen before, so even reading needs the lock.
    std::lock_guard lock(mutex_);
    return cookies_[address];
  }

 private:
  // Handles one connection at a time. The 20 ms poll limit lets the loop notice a stop request
  // when no client connects.
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The local end of the accepted connection tells which of the many addresses the client
      // asked for.
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &length);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      std::string head;
      char buffer[4096];
      // Reads until the blank line after the headers, which may arrive in several pieces. A
      // request body is not waited for, so this peer suits GET requests.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      std::string cookie;
      auto at = head.find("\r\nCookie: ");
      // The search text is 10 bytes long, so the value starts at `at + 10` and runs to the next
      // line end.
      if (at != std::string::npos) cookie = head.substr(at + 10, head.find("\r\n", at + 10) - at - 10);
      {
        // The cookie is noted before the answer goes out, so a test that has received its reply
        // can already read it. The block releases the lock before the send.
        std::lock_guard lock(mutex_);
        cookies_[text] = cookie;
      }
      std::string body = R"({"data":{}})";
      std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nSet-Cookie: at=" + text + "; Path=/\r\n\r\n" + body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::mutex mutex_;
  std::map<std::string, std::string> cookies_;
  std::jthread thread_;
};

std::string HostNumber(int block, int n) {
  return "127." + std::to_string(block) + "." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// Every host contacted may set cookies, and discovery lets the network name
// the hosts: the cookies of the hosts used longest ago give way, those of a
// host in use stay.
TEST_F(SecureSession, CookiesAreKeptForABoundedNumberOfHosts) {
  CookieSetter peer;
  ASSERT_TRUE(peer.bound());
  char reply[256];
  std::int32_t status = 0;
  auto get = [&](const std::string& host) {
    return sdsc_HttpRequest(0, (host + "/x").c_str(), 1, "http", nullptr, nullptr, nullptr, reply, sizeof reply,
                            &status, 0, 0);
  };
  const std::string in_use = "127.1.0.1";
  ASSERT_EQ(get(in_use), 1);
  // Round 2 fills the remaining jars with kCookieJars - 1 hosts. The visit to `in_use` then makes
  // it the most recent, so round 3, with as many new hosts, pushes out those of round 2 and not
  // `in_use`.
  for (int round = 2; round <= 3; ++round) {
    // As many new hosts as leave room for the one in use.
    for (int i = 0; i + 1 < static_cast<int>(kCookieJars); ++i) ASSERT_EQ(get(HostNumber(round, i)), 1);
    ASSERT_EQ(get(in_use), 1);
    EXPECT_EQ(peer.LastCookie(in_use), "at=" + in_use) << round;
  }
  // The last round's hosts are kept, the first round's gave way.
  ASSERT_EQ(get(HostNumber(3, 0)), 1);
  // This is the host's second visit: the first stored the cookie, the second sends it back.
  EXPECT_EQ(peer.LastCookie(HostNumber(3, 0)), "at=" + HostNumber(3, 0));
  ASSERT_EQ(get(HostNumber(2, 0)), 1);
  EXPECT_EQ(peer.LastCookie(HostNumber(2, 0)), "");
  // The jars outlive this test, so those of all three blocks are emptied. HostNumber(1, 0) is
  // `in_use`.
  for (int block = 1; block <= 3; ++block) {
    for (int i = 0; i < static_cast<int>(kCookieJars); ++i) {
      sdsc_HttpDropCookies(HostNumber(block, i).c_str());
    }
  }
}

// A device that sets new cookies with every reply fills one bounded jar, and
// the session cookie of its login stays in it.
TEST_F(SecureSession, ADevicesCookiesAreBoundedAndKeepTheSession) {
  auto sim = Start(EmptyPath());
  struct Case {
    std::size_t value_bytes;
  };
  const Case cases[] = {{8}, {2000}};  // 300 offered: bounded by number, then by size
  for (const auto& c : cases) {
    sdsc_device device = Device("127.0.0.1", "");
    int slot = -1;
    ASSERT_EQ(sdsc_Attach(&device, &slot), 1);
    sdsc_credentials credentials{};
    std::strcpy(credentials.account_name, "admin");
    std::strcpy(credentials.account_password, "moxa-Secret1");
    sdsc_login_result result{};
    ASSERT_EQ(sdsc_login(slot, &credentials, &result), 1);
    for (int round = 0; round < 6; ++round) {
      SecureReply junk{200, R"({"data":{}})"};
      for (int i = 0; i < 50; ++i) {
        // Round and index make each name unique, so no cookie replaces another: 6 rounds of 50
        // offer 300, and in the second case their values alone come to 600,000 bytes.
        junk.cookies.push_back("j" + std::to_string(round) + "_" + std::to_string(i) + "=" +
                               std::string(c.value_bytes, 'v') + "; Path=/");
      }
      sim->SetReply("GET", "/junk", junk);
      char reply[256];
      std::int32_t status = 0;
      ASSERT_EQ(sdsc_HttpRequest(0, "127.0.0.1/junk", 1, "https", nullptr, nullptr, nullptr, reply, sizeof reply,
                                 &status, 0, 0),
                1);
    }
    auto kept = sdsc_HttpKeptCookies("127.0.0.1");
    std::size_t bytes = 0;
    for (const auto& line : kept) bytes += line.size();
    EXPECT_LE(kept.size(), kCookiesPerHost) << c.value_bytes;
    EXPECT_LE(bytes, kCookieBytesPerHost) << c.value_bytes;
    sim->ClearRequests();
    ASSERT_EQ(sdsc_logout(slot, nullptr), 1);  // the device wants the session cookie
    auto requests = sim->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Only the prefix is compared, because the second case logs in to the same simulator again and
    // gets another number.
    EXPECT_NE(requests[0].headers["cookie"].find("session=sid"), std::string::npos) << c.value_bytes;
    EXPECT_EQ(sdsc_Detach(slot), 1);
    // Empties the host's jar, so the second case does not start with cookies left by the first.
    sdsc_HttpDropCookies("127.0.0.1");
  }
}

TEST_F(SecureSession, ApiPathResolutionOnlyForExactlyMdns) {
  auto sim = Start(SecureDeviceConfig{});
  struct Case {
    const char* path;
    int result;
    const char* after;
  };
  // Only the exact lower-case word starts a lookup. The others count as paths already known and
  // come back unchanged with 1.
  const Case cases[] = {{"mdns", 1, "/api/v2/sdsci"}, {"mdnsX", 1, "mdnsX"}, {"MDNS", 1, "MDNS"}, {"", 1, ""}};
  for (const auto& c : cases) {
    sdsc_device device = Device("127.0.0.1", c.path);
    EXPECT_EQ(sdsc_ResolveApiPath(&device), c.result);
    EXPECT_STREQ(device.api_path, c.after);
  }
  sim.reset();
  sdsc_device silent = Device("127.0.0.1", "mdns");
  // With the device gone the lookup fails, but "mdns" stays in place, so the same record can be
  // resolved later.
  EXPECT_EQ(sdsc_ResolveApiPath(&silent), -4);
  EXPECT_STREQ(silent.api_path, "mdns");
}

// No simulator is started: attaching a device whose path needs no lookup does not contact it.
TEST_F(SecureSession, TheTableHolds512Sessions) {
  sdsc_device device = Device("127.0.0.1", "");
  std::vector<int> slots;
  for (int i = 0; i < kSessionCount; ++i) {
    int slot = -1;
    ASSERT_EQ(sdsc_Attach(&device, &slot), 1);
    slots.push_back(slot);
  }
  // Starts at a valid-looking number to show that a failed attach overwrites it with a negative
  // one.
  int slot = 7;
  EXPECT_EQ(sdsc_Attach(&device, &slot), -9);
  EXPECT_LT(slot, 0);
  // One past the last valid slot, as slots run from 0 to 511.
  EXPECT_EQ(sdsc_Detach(512), -6);
  EXPECT_EQ(sdsc_Detach(-1), -6);
  EXPECT_EQ(sdsc_Detach(slots[3]), 1);
  EXPECT_EQ(sdsc_Attach(&device, &slot), 1);
  // The table was filled in order, so slots[3] is 3, and the only free place is the one just
  // released.
  EXPECT_EQ(slot, 3);
  // The list still covers the whole table, including slot 3, which was attached again, so later
  // tests find it empty.
  for (int s : slots) sdsc_Detach(s);
  EXPECT_EQ(sdsc_Attach(nullptr, &slot), -6);
}

}  // namespace
}  // namespace plugins::secure
