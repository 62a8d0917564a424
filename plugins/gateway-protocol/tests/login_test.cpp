// Logins against stand-in gateways.
#include "plugins/gateway-protocol/login.hpp"

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"
#include "plugins/gateway-protocol/writes.hpp"

namespace plugins::gateway {
namespace {

class GatewayLogin : public GatewayLab {
 protected:
  void SetUp() override {
    GatewayLab::SetUp();
    auto g = Gateway("10.77.0.10", 1);
    g.password = "s3cret-password!";  // 16 characters
    g.user = "admin";
    Start({g});
    dsc_device d;
    d.apid = g.apid;
    d.hwid = g.hwid;
    std::memcpy(d.mac, g.mac.data(), 6);
    d.address = Ip("10.77.0.10");
    d.local_address = Ip("10.77.0.1");
    d.flags = kFlagDirected;
    ASSERT_EQ(dsc_Attach(&d, &session), kOk);
    ASSERT_EQ(dsc_SetTimeout(session, 300, 2), kOk);
  }

  std::vector<std::vector<std::uint8_t>> Tcp() const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : sim->requests()) {
      if (r.tcp) out.push_back(r.bytes);
    }
    return out;
  }
  bool LoggedIn() const { return AttachedSession(session)->socket != platform::kInvalidSocket; }

  int session = -1;
};

TEST_F(GatewayLogin, PasswordLogin) {
  EXPECT_EQ(dsc_Login(session, "s3cret-password!"), kOk);
  EXPECT_TRUE(LoggedIn());
  EXPECT_EQ(sim->logins(0), 1);
  EXPECT_STREQ(AttachedSession(session)->password, "s3cret-password!");
  auto tcp = Tcp();
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0], (std::vector<std::uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(tcp[1].size(), 20u);
  // A second login replaces the first connection.
  EXPECT_EQ(dsc_Login(session, "s3cret-password!"), kOk);
  EXPECT_EQ(dsc_Logout(session), kOk);
  EXPECT_EQ(dsc_Logout(session), kNotLoggedIn);
  EXPECT_FALSE(LoggedIn());
}

TEST_F(GatewayLogin, RefusedAndOverlongPasswords) {
  EXPECT_EQ(dsc_Login(session, "wrong"), kFailed);
  EXPECT_FALSE(LoggedIn());
  EXPECT_EQ(dsc_Logout(session), kNotLoggedIn);
  std::size_t sent = Tcp().size();
  EXPECT_EQ(dsc_Login(session, "s3cret-password!x"), kBadArgument);
  EXPECT_EQ(dsc_SetLogin_Ex(session, 5, "admin", kHashMd5, 0, "s3cret-password!x"), kBadArgument);
  EXPECT_EQ(dsc_SetLogin_Ex(session, 6, "admin", kHashMd5, 0, "pw"), kBadArgument);
  EXPECT_EQ(dsc_Login(session, nullptr), kBadArgument);
  EXPECT_EQ(dsc_Login(kSessionCount, "pw"), kBadArgument);
  EXPECT_EQ(Tcp().size(), sent);
}

TEST_F(GatewayLogin, AccountLoginByHashType) {
  struct Case {
    std::uint16_t hash;
    int result;
    std::size_t size;  // of the login request, 0 for none
  } cases[] = {{kHashMd5, kOk, 39}, {kHashSha256, kOk, 82}, {1, 0, 0}};
  for (const auto& c : cases) {
    std::size_t before = Tcp().size();
    EXPECT_EQ(dsc_SetLogin_Ex(session, 5, "admin", c.hash, 0, "s3cret-password!"), c.result) << c.hash;
    auto tcp = Tcp();
    ASSERT_GE(tcp.size(), before + 1);
    EXPECT_EQ(tcp[before][0], 0) << "nonce first";
    if (c.size == 0) {
      EXPECT_EQ(tcp.size(), before + 1);
      EXPECT_FALSE(LoggedIn());
      continue;
    }
    ASSERT_EQ(tcp.size(), before + 2);
    const auto& login = tcp[before + 1];
    EXPECT_EQ(login.size(), c.size);
    EXPECT_EQ(std::size_t(login[2] << 8 | login[3]), c.size - 4);
    EXPECT_TRUE(LoggedIn());
    EXPECT_STREQ(AttachedSession(session)->user, "admin");
    // The user name itself never travels with SHA-256.
    if (c.hash == kHashSha256) {
      const std::string name = "admin";
      EXPECT_EQ(std::search(login.begin(), login.end(), name.begin(), name.end()), login.end());
    }
  }
  EXPECT_EQ(sim->logins(0), 2);
  EXPECT_EQ(dsc_SetLogin_Ex(session, 5, "admin", kHashSha256, 0, "nope"), kUnexpectedReply);
  EXPECT_FALSE(LoggedIn());
}

TEST_F(GatewayLogin, NonceReplyWithoutTheNonce) {
  sim.reset();
  auto g = Gateway("10.77.0.10", 1);
  g.password = "s3cret-password!";
  g.bare_nonce = true;
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
  EXPECT_EQ(dsc_Login(session, "s3cret-password!"), kUnexpectedReply);
  EXPECT_EQ(dsc_SetLogin_Ex(session, 5, "admin", kHashMd5, 0, "s3cret-password!"), kUnexpectedReply);
  EXPECT_FALSE(LoggedIn());
  for (const auto& r : Tcp()) EXPECT_EQ(r[0], 0);  // no digest was sent
}

// Nonce replies of odd sizes and framings from a hostile device: each one
// fails the login with a code, and no digest goes out on a nonce that was
// not received whole.
TEST_F(GatewayLogin, OddNonceRepliesSendNoDigest) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;
    int result;
  };
  const Case cases[] = {
      {"two bytes", {0, 1}, kFailed},
      {"short nonce", {0, 1, 0, 2, 0xaa, 0xbb}, kUnexpectedReply},
      {"length beyond what came", {0, 1, 0, 4, 0xaa, 0xbb}, kFailed},
      {"longer nonce", {0, 1, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, kFailed},
      {"status 0", {0, 0, 0, 4, 1, 2, 3, 4}, kFailed},
      {"wrong command", {1, 1, 0, 4, 1, 2, 3, 4}, kFailed},
      {"length field 0xffff", {0, 1, 0xff, 0xff, 1, 2, 3, 4}, kFailed},
  };
  for (const auto& c : cases) {
    sim.reset();
    auto g = Gateway("10.77.0.10", 1);
    g.password = "s3cret-password!";
    g.tcp_reply[0] = c.reply;
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
    EXPECT_EQ(dsc_Login(session, "s3cret-password!"), c.result) << c.what;
    EXPECT_EQ(dsc_SetLogin_Ex(session, 5, "admin", kHashSha256, 0, "s3cret-password!"), c.result) << c.what;
    EXPECT_FALSE(LoggedIn()) << c.what;
    EXPECT_EQ(sim->logins(0), 0) << c.what;
    for (const auto& r : Tcp()) EXPECT_EQ(r[0], 0) << c.what;  // no digest was sent
  }
}

// Replies that arrive in pieces are put together, wherever they are cut.
TEST_F(GatewayLogin, RepliesInPiecesAreAssembled) {
  for (std::size_t split : {1, 3, 4, 6, 9}) {
    sim.reset();
    auto g = Gateway("10.77.0.10", 1);
    g.password = "s3cret-password!";
    g.split_at = split;
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
    EXPECT_EQ(dsc_Login(session, "s3cret-password!"), kOk) << split;
    EXPECT_EQ(dsc_SetLogin_Ex(session, 5, "admin", kHashSha256, 0, "s3cret-password!"), kOk) << split;
    EXPECT_EQ(dsc_SetPassword(session, "other"), kOk) << split;
    EXPECT_EQ(sim->password(0), "other") << split;
  }
}

// A device that drips every answer one byte at a time, each byte well
// inside the reply wait, is still understood: the pieces are put together.
TEST_F(GatewayLogin, AnswersDrippedByteByByteAreAssembled) {
  sim.reset();
  auto g = Gateway("10.77.0.10", 1);
  g.password = "s3cret-password!";
  g.drip_ms = 5;
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
  EXPECT_EQ(dsc_Login(session, "s3cret-password!"), kOk);
  EXPECT_EQ(dsc_SetLogin_Ex(session, 5, "admin", kHashSha256, 0, "s3cret-password!"), kOk);
  EXPECT_EQ(sim->logins(0), 2);
  EXPECT_TRUE(LoggedIn());
}

// A device that drips its answer, each byte inside the reply wait, gets the
// retries' waits for the whole answer, not one wait per byte: the login
// fails instead of lasting as many waits as the answer has bytes.
TEST_F(GatewayLogin, AnAnswerDrippedPastItsBudgetFails) {
  sim.reset();
  auto g = Gateway("10.77.0.10", 1);
  g.password = "s3cret-password!";
  g.drip_ms = 150;
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
  ASSERT_EQ(dsc_SetTimeout(session, 200, 2), kOk);
  EXPECT_NE(dsc_Login(session, "s3cret-password!"), kOk);
  EXPECT_FALSE(LoggedIn());
}

// A connection the device has reset fails with the socket code: the
// exchange in progress, and every later one at its send instead of after
// the reply waits.
TEST_F(GatewayLogin, ResetConnectionFailsAtOnce) {
  sim.reset();
  auto g = Gateway("10.77.0.10", 1);
  g.password = "s3cret-password!";
  g.reset_on = 17;
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
  ASSERT_EQ(dsc_Login(session, "s3cret-password!"), kOk);
  EXPECT_EQ(dsc_SetPassword(session, "other"), kSocketFailure);
  EXPECT_EQ(sim->password(0), "s3cret-password!");
  const std::size_t sent = Tcp().size();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(dsc_SetPassword(session, "other"), kSocketFailure) << i;
  EXPECT_EQ(Tcp().size(), sent);
  // The session stays logged in until the caller logs out or in again.
  EXPECT_EQ(dsc_Logout(session), kOk);
  EXPECT_EQ(dsc_Login(session, "s3cret-password!"), kOk);
}

// The client prints nothing, so no password reaches any output, on the
// paths that succeed and on those that fail.
TEST_F(GatewayLogin, PasswordsReachNoOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dsc_Login(session, "wrong-password"), kFailed);
  EXPECT_EQ(dsc_Login(session, "s3cret-password!"), kOk);
  EXPECT_EQ(dsc_SetLogin_Ex(session, 5, "admin", kHashSha256, 0, "s3cret-password!"), kOk);
  EXPECT_EQ(dsc_SetLogin_Ex(session, 5, "admin", kHashMd5, 0, "wrong-password"), kUnexpectedReply);
  EXPECT_EQ(dsc_Login(session, "s3cret-password!"), kOk);
  EXPECT_EQ(dsc_SetPassword(session, "fresh-password"), kOk);
  EXPECT_EQ(dsc_Detach(session), kOk);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(GatewayLogin, DetachLogsOutAndForgetsThePassword) {
  ASSERT_EQ(dsc_Login(session, "s3cret-password!"), kOk);
  EXPECT_EQ(dsc_Detach(session), kOk);
  int again = -1;
  dsc_device d;
  ASSERT_EQ(dsc_Attach(&d, &again), kOk);
  ASSERT_EQ(again, session);
  EXPECT_FALSE(LoggedIn());
  EXPECT_STREQ(AttachedSession(session)->password, "");
}

}  // namespace
}  // namespace plugins::gateway
