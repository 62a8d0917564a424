// The request layer and the sessions against stand-in secure devices over
// HTTPS on loopback addresses of the test's own namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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

std::uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

class SecureSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir();
    ca_ = new TestCa(dir_->path().string());
    std::string settings = dir_->path().string() + "/secure.json";
    std::ofstream(settings) << "{\"ca_file\":\"" << ca_->anchor_file() << "\",\"request_timeout_ms\":5000}";
    ::chmod(settings.c_str(), 0600);
    ::setenv(kSettingsVariable, settings.c_str(), 1);
    ASSERT_EQ(sdsc_Init(), 1);
    ASSERT_EQ(sdsc_HttpSettings().ca_file, ca_->anchor_file());
  }

  sdsc_device Device(const char* address, const char* api_path) {
    sdsc_device d;
    d.flags = kDirectlyReachable;
    d.lan1 = d.lan1_reported = Ip(address);
    std::snprintf(d.api_path, sizeof d.api_path, "%s", api_path);
    return d;
  }

  static std::unique_ptr<SecureDeviceSim> Start(SecureDeviceConfig config) {
    auto sim = std::make_unique<SecureDeviceSim>(*ca_, std::move(config));
    EXPECT_EQ(sim->error(), "");
    return sim;
  }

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
  const Case cases[] = {{5, "127.0.0.1/api/v1/sdsci/api-info", 1, "https"},
                        {0, "", 1, "https"},
                        {0, "127.0.0.1/api/v1/sdsci/api-info", 2, "https"},
                        {0, "127.0.0.1/api/v1/sdsci/api-info", 1, "ftp"}};
  for (const auto& c : cases) {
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
  EXPECT_EQ(sim->Requests().size(), 4u);
}

TEST_F(SecureSession, ReplySizeAndDataTest) {
  auto sim = Start(SecureDeviceConfig{});
  std::string body = R"({"data":{"x":"0123456789"}})";
  sim->SetReply("GET", "/fit", {200, body});
  sim->SetReply("GET", "/spaced", {200, R"({ "data":{}})"});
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
  TestCa other(dir_->path().string() + "/..");
  auto sim = std::make_unique<SecureDeviceSim>(other, SecureDeviceConfig{});
  char reply[4096];
  std::int32_t status = 0;
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.1/api/v1/sdsci/api-info", 1, "https", nullptr, nullptr, nullptr, reply,
                             sizeof reply, &status, 0, 0),
            -2);
  EXPECT_TRUE(sim->Requests().empty());
  // A certificate of the right authority for another address fails too.
  sim.reset();
  auto right = Start(SecureDeviceConfig{});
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
  HttpSettings saved = sdsc_HttpSettings();
  HttpSettings quick = saved;
  quick.request_timeout_ms = 300;
  sdsc_HttpSetSettings(quick);
  char reply[4096];
  std::int32_t status = 0;
  EXPECT_EQ(sdsc_HttpRequest(0, "127.0.0.3/api/v1/sdsci/api-info", 1, "https", nullptr, nullptr, nullptr, reply,
                             sizeof reply, &status, 0, 0),
            -2);
  sdsc_HttpSetSettings(saved);
  ::close(listener);
}

TEST_F(SecureSession, RedirectsStayOnTheSameHost) {
  auto a = Start(SecureDeviceConfig{});
  auto b = Start(EmptyPath("127.0.0.2"));
  a->SetReply("POST", "/here", {302, "", "https://127.0.0.1/there"});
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
  EXPECT_TRUE(b->Requests().empty());
}

// Locations that change the scheme, the port or hide another host behind a
// user part all leave the first host; a relative one stays.
TEST_F(SecureSession, EveryWayOffTheHostIsRefused) {
  auto a = Start(SecureDeviceConfig{});
  auto other_host = Start(EmptyPath("127.0.0.2"));
  SecureDeviceConfig other_port_config = EmptyPath();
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
  ASSERT_EQ(sdsc_login(slot, &credentials, &result), 1);
  EXPECT_STREQ(sdsc_Session(slot)->token, "");
  sdsc_logout_result out{};
  EXPECT_EQ(sdsc_logout(slot, &out), -8);  // the device wants its token
  auto requests = sim->Requests();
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
    std::string sent;
  };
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
        EXPECT_FALSE(token) << r.path;
      }
    }
    EXPECT_TRUE(saw_login);
  }
}

TEST_F(SecureSession, EmptyPathLoginDigestIsUpperCaseSha256) {
  char digest[65];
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
  sim->SetReply("GET", "/rest-server/login-page", {401, R"({"data":{}})"});
  sdsc_login_page page{};
  EXPECT_EQ(sdsc_GetLoginInfo(slot, &page), -1);
  EXPECT_EQ(sdsc_Detach(slot), 1);
  EXPECT_EQ(sdsc_Detach(slot), -6);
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
  EXPECT_NE(requests[0].headers["cookie"].find("session=sid1"), std::string::npos);
  for (int slot : slots) sdsc_Detach(slot);
}

TEST_F(SecureSession, ApiPathResolutionOnlyForExactlyMdns) {
  auto sim = Start(SecureDeviceConfig{});
  struct Case {
    const char* path;
    int result;
    const char* after;
  };
  const Case cases[] = {{"mdns", 1, "/api/v2/sdsci"}, {"mdnsX", 1, "mdnsX"}, {"MDNS", 1, "MDNS"}, {"", 1, ""}};
  for (const auto& c : cases) {
    sdsc_device device = Device("127.0.0.1", c.path);
    EXPECT_EQ(sdsc_ResolveApiPath(&device), c.result);
    EXPECT_STREQ(device.api_path, c.after);
  }
  sim.reset();
  sdsc_device silent = Device("127.0.0.1", "mdns");
  EXPECT_EQ(sdsc_ResolveApiPath(&silent), -4);
  EXPECT_STREQ(silent.api_path, "mdns");
}

TEST_F(SecureSession, TheTableHolds512Sessions) {
  sdsc_device device = Device("127.0.0.1", "");
  std::vector<int> slots;
  for (int i = 0; i < kSessionCount; ++i) {
    int slot = -1;
    ASSERT_EQ(sdsc_Attach(&device, &slot), 1);
    slots.push_back(slot);
  }
  int slot = 7;
  EXPECT_EQ(sdsc_Attach(&device, &slot), -9);
  EXPECT_LT(slot, 0);
  EXPECT_EQ(sdsc_Detach(512), -6);
  EXPECT_EQ(sdsc_Detach(-1), -6);
  EXPECT_EQ(sdsc_Detach(slots[3]), 1);
  EXPECT_EQ(sdsc_Attach(&device, &slot), 1);
  EXPECT_EQ(slot, 3);
  for (int s : slots) sdsc_Detach(s);
  EXPECT_EQ(sdsc_Attach(nullptr, &slot), -6);
}

}  // namespace
}  // namespace plugins::secure
