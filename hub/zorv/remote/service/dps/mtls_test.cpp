// The registration header path: decoding, parsing and verification.
#include "hub/zorv/remote/service/dps/mtls.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"
#include "hub/zorv/remote/service/dps/test_support.hpp"

namespace hub::remote::dps {
namespace {

using namespace std::chrono_literals;

// Cases with nullopt must be refused. "%", "%4" and "ok%" end before their two digits, while "%zz"
// has two characters that are no digits. "%2d%2D" reads both letter cases: 2 * 16 + 13 = 45, a
// hyphen each time.
TEST(QueryUnescapeTest, DecodesAQueryComponent) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const auto& c : std::vector<Case>{{"a%20b+c", "a b c"},
                                         {"%2d%2D", "--"},
                                         {"%0A", "\n"},
                                         {"", ""},
                                         {"%", std::nullopt},
                                         {"%4", std::nullopt},
                                         {"%zz", std::nullopt},
                                         {"ok%", std::nullopt}}) {
    auto got = QueryUnescape(c.in);
    EXPECT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got && c.out) {
      EXPECT_EQ(*got, *c.out) << c.in;
    }
  }
}

// Sets up the certificates of an install root and a pool of the anchors. The "dm" pair is loaded
// but left out of the pool, so that a certificate issued from it is a well-formed one that has no
// anchor to reach.
class HeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, since the certificate files read below lie in the directory it prepares.
    hub::testing::PrepareInstallRoot(dir_.path());
    for (const char* n : {"root", "pic", "dm"}) {
      pairs_[n] = testing::LoadPair(
          ::common::testing::ReadFile(dir_ / "default/certs" / (std::string(n) + "/cert.pem")),
          ::common::testing::ReadFile(dir_ / "default/certs" / (std::string(n) + "/privkey.pem")));
    }
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
    // half-filled pool.
    ASSERT_TRUE(pool_.AppendCertsFromPEM(pairs_["root"].pem));
    ASSERT_TRUE(pool_.AppendCertsFromPEM(pairs_["pic"].pem));
  }
  ::common::testing::TempDir dir_;
  std::map<std::string, testing::Pair> pairs_;
  TrustPool pool_;
};

TEST_F(HeaderTest, OnlyAnEnrolmentCertificateOfTheHubPasses) {
  // One `now` serves both issuing and verifying, so the time the run takes can't shift a case
  // across a validity limit. The good certificate starts an hour before it and lasts 24 hours; the
  // expired one starts 48 hours before it, so it ended 24 hours ago.
  const auto now = std::chrono::system_clock::now();
  const std::string id = "3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f";
  const std::string good = testing::Issue(pairs_["pic"], id, now - 1h, 24h);
  struct Case {
    std::string name;
    std::string header;
    std::string error;  // empty: passes
  };
  const std::string decode = "Invalid client certificate provided. (decode error)";
  const std::string parse = "Invalid client certificate provided. (parse error))";
  const std::string verify = "Invalid client certificate provided. (verify error)";
  // Each refused case fails at one stage, told by its message. The bad escape stands before a good
  // certificate, to show that decoding fails as a whole; the long value has 65537 bytes, one more
  // than the bound. The escaped line ends hold a backslash and an n in place of each newline, and
  // must still parse.
  for (const auto& c : std::vector<Case>{
           {"percent-encoded", testing::PercentEncode(good), ""},
           {"escaped line ends", testing::PercentEncode(std::regex_replace(good, std::regex("\n"), "\\n")),
            ""},
           {"bad escape", "%zz" + testing::PercentEncode(good), decode},
           {"too long", std::string(kMaxClientCertHeader + 1, 'A'), decode},
           {"no PEM", "hello", parse},
           {"broken PEM",
            testing::PercentEncode("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), parse},
           {"connection CA", testing::PercentEncode(testing::Issue(pairs_["dm"], id, now - 1h, 24h)), verify},
           {"expired", testing::PercentEncode(testing::Issue(pairs_["pic"], id, now - 48h, 24h)), verify},
           {"not yet valid", testing::PercentEncode(testing::Issue(pairs_["pic"], id, now + 1h, 24h)),
            verify},
       }) {
    auto got = CertificateFromHeader(c.header, pool_, std::chrono::system_clock::to_time_t(now));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      // Success alone isn't enough: an empty header also succeeds, but with a null certificate.
      ASSERT_TRUE(*got) << c.name;
      EXPECT_EQ(EnrollmentIDOf(got->get()), id) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
  // No certificate is a result and not a failure, which lets the caller choose its own answer for
  // it.
  auto none = CertificateFromHeader("", pool_, std::time(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Builds a second authority in its own directory and issues from its "pic" pair, so the
// certificate differs from an accepted one in its issuer's key and not in its form.
TEST_F(HeaderTest, AForeignAuthorityIsRefusedWithTheVerifiersReason) {
  ::common::testing::TempDir other;
  ::common::testing::RunProgram(
      {.program = ::common::testing::SourcePath("scripts/dev-ca.sh"), .args = {other.path()}});
  auto foreign = testing::LoadPair(::common::testing::ReadFile(other / "pic/cert.pem"),
                                   ::common::testing::ReadFile(other / "pic/privkey.pem"));
  auto pem =
      testing::Issue(foreign, "3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f", std::chrono::system_clock::now(), 24h);
  auto got = CertificateFromHeader(testing::PercentEncode(pem), pool_, std::time(nullptr));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Invalid client certificate provided. (verify error)");
  // This is OpenSSL's own wording, passed on as it stands; a library that rewords it would fail
  // here.
  EXPECT_EQ(got.error().detail, "unable to get local issuer certificate");
}

// An upper-case UUID comes back in lower case, the form in which ids are looked up, and a name
// that is no UUID comes back as the parser's error with the name in it.
TEST_F(HeaderTest, TheCommonNameIsReadAsAUUID) {
  auto now = std::chrono::system_clock::now();
  auto upper =
      ParseCertificate(testing::Issue(pairs_["pic"], "3F2B8C1E-9D4A-4C57-8E6F-0A1B2C3D4E5F", now, 1h));
  EXPECT_EQ(EnrollmentIDOf(upper->get()), "3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f");
  auto bad = ParseCertificate(testing::Issue(pairs_["pic"], "device-7", now, 1h));
  auto id = EnrollmentIDOf(bad->get());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "invalid UUID: device-7");
}

}  // namespace
}  // namespace hub::remote::dps
