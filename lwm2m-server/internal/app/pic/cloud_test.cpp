/*
 * Tests the calls to the cloud service at two levels. The plain tests pass text straight to the
 * escaping, body, log and decoding functions. The fixture tests run Enrollment and Register
 * against a local CloudDouble, which is given its replies beforehand and records the calls it
 * receives. Settings reach the tested code through environment variables, so the fixture sets
 * those and then has both settings modules read them again.
 */
#include "lwm2m-server/internal/app/pic/cloud.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/http/url.hpp"
#include "lwm2m-server/internal/app/pic/pic.hpp"
#include "lwm2m-server/internal/common/config.hpp"
#include "lwm2m-server/tests/cloud_double.hpp"

namespace lwm2m::pic {
namespace {

using lwm2m::testing::CloudDouble;

// Holds a line feed, spaces and the characters + / =, so that sending it exercises each kind of
// escaping a PEM text needs.
constexpr const char* kPIC = "-----BEGIN CERTIFICATE-----\nMIIB PIC/+=\n-----END CERTIFICATE-----";
constexpr const char* kProject = "0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";

class CloudLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure("true"); }
  // The variables must be set before the two SetUp calls, which copy them into the program's
  // settings; a later setenv alone changes nothing. The certificate has to be there as well, since
  // pic::SetUp ends the program without it. A test may call this again to change the switch
  // midway.
  void Configure(const char* enable) {
    ::setenv("SORQ_SERVER_HOST", "127.0.0.1", 1);
    ::setenv("SORQ_SERVER_PORT", cloud.Port().c_str(), 1);
    ::setenv("SORQ_ENABLE", enable, 1);
    ::setenv("X509_ZORV_SORQG2_PIC_CERT", kPIC, 1);
    lwm2m::common::SetUp();
    pic::SetUp();
  }
  // Filled by position, in the order of the struct's fields: the fourth value is the empty Token,
  // the fifth the IMEI digits.
  static EnrollRequestPayload Request() {
    return {"ops@example.com", "hunter2", kProject, "", "123456789012345", "M1", "S1"};
  }
  // Constructed with the fixture, before SetUp runs, so its port is known when Configure needs it.
  CloudDouble cloud;
};

TEST(CloudTextTest, QueryEscape) {
  // A space becomes "+" while other bytes outside the unreserved set become %XX, one byte at a
  // time: the two UTF-8 bytes of "\xc3\xa9" give "%C3%A9".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"aZ09-_.~", "aZ09-_.~"}, {"a b", "a+b"},         {"l1\nl2", "l1%0Al2"},
               {"+/=", "%2B%2F%3D"},     {"\xc3\xa9", "%C3%A9"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(::common::http::QueryEscape(c.in), c.out) << c.in;
}

TEST(CloudTextTest, EnrolmentBodyAndLogTexts) {
  Enroll enroll{"http://x", "M1", "S1", PropertiesText("123456789012345")};
  // The properties value is itself JSON text carried inside a JSON string, hence the escaped inner
  // quotes.
  EXPECT_EQ(EnrollBody(enroll),
            R"({"modelName":"M1","serialNumber":"S1","properties":"{\"imei\": \"123456789012345\"}"})");
  EnrollRequestPayload request{"ops@example.com", "hunter2", kProject, "", "123456789012345", "M1", "S1"};
  EXPECT_EQ(LogText(request).find("hunter2"), std::string::npos);
  EnrollResponsePayload answer{"id", "cert", "secret-key"};
  EXPECT_EQ(LogText(answer).find("secret-key"), std::string::npos);
}

TEST(CloudTextTest, RegisterAnswers) {
  // Absent parts are no error: without a "sorq-g2" entry, or with a bare null, decoding succeeds
  // and the key stays empty. A present value of the wrong type does fail, as does a port that 16
  // bits cannot hold, such as 65536 or -1.
  struct Case {
    const char* body;
    bool ok;
    const char* psk;
  } cases[] = {
      {R"({"data":{"services":{"sorq-g2":{"hostname":"h","port":5688,"authData":{"psk":"k1"}}}}})", true,
       "k1"},
      {R"({"data":{"services":{"other":{"authData":{"psk":"k1"}}}}})", true, ""},
      {R"({"data":{}})", true, ""},
      {"null", true, ""},
      {R"({"data":{"services":{"sorq-g2":{"port":65536,"authData":{"psk":"k1"}}}}})", false, ""},
      {R"({"data":{"services":{"sorq-g2":{"port":-1}}}})", false, ""},
      {R"({"data":{"services":{"sorq-g2":{"port":"5688"}}}})", false, ""},
      {R"({"data":{"services":{"sorq-g2":{"authData":{"psk":5}}}}})", false, ""},
      {R"({"data":[1]})", false, ""},
      {"not json", false, ""},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeRegisterResponse(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r->PSK, c.psk) << c.body;
    }
  }
}

TEST_F(CloudLinkTest, EnrolmentSendsTheBodyAndTheEscapedPICCertificate) {
  cloud.EnrollAnswer("7d444840-9dc0-11d1-b245-5ffdce74fad2", "CERT", "PK");
  auto answer = Enrollment(Request());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->DeviceID, "7d444840-9dc0-11d1-b245-5ffdce74fad2");
  EXPECT_EQ(answer->EnrollCert, "CERT");
  EXPECT_EQ(answer->EnrollPK, "PK");
  auto calls = cloud.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  // The project ID travels in the path and not in the body.
  EXPECT_EQ(calls[0].target, std::string("/api/v1/projects/") + kProject + "/systemEnroll?protocol=lwm2m");
  EXPECT_EQ(calls[0].body,
            R"({"modelName":"M1","serialNumber":"S1","properties":"{\"imei\": \"123456789012345\"}"})");
  // The expected text of kPIC: line feed as %0A, space as "+", and the literal "+", "/" and "=" as
  // %2B, %2F and %3D. An unescaped "+" would read back as a space.
  EXPECT_EQ(calls[0].certificate,
            "-----BEGIN+CERTIFICATE-----%0AMIIB+PIC%2F%2B%3D%0A-----END+CERTIFICATE-----");
  // Unlike registration, which declares application/json, enrolment sends its JSON without a
  // content type.
  EXPECT_FALSE(calls[0].hasContentType);
  EXPECT_EQ(calls[0].body.find("hunter2"), std::string::npos);
}

// The border lies between 399 and 400. The body is the same in each case, so the status alone
// decides, and a refused call repeats that body in its error.
TEST_F(CloudLinkTest, EnrolmentStatuses) {
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {201, true}, {399, true}, {400, false}, {500, false}};
  for (const auto& c : cases) {
    cloud.EnrollReply({c.status, R"({"data":{"deviceId":"d"}})", {}});
    auto r = Enrollment(Request());
    ASSERT_EQ(r.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(r.error(),
                "bad status code: " + std::to_string(c.status) + R"(, data: {"data":{"deviceId":"d"}})");
    }
  }
}

TEST_F(CloudLinkTest, EnrolmentOffMakesNoCall) {
  // None of these texts is among the spellings ParseEnable takes as on, so each turns enrolment
  // off.
  for (const char* off : {"yes", "on", ""}) {
    Configure(off);
    auto r = Enrollment(Request());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->DeviceID.empty());
  }
  // Checked before Register below, which adds the one call counted at the end.
  EXPECT_TRUE(cloud.Calls().empty());
  // Registration is made whatever the switch says.
  EXPECT_TRUE(Register("CERT"));
  EXPECT_EQ(cloud.Calls().size(), 1u);
}

TEST_F(CloudLinkTest, RegisterSendsTheEnrolmentCertificate) {
  cloud.RegisterAnswer("the-psk");
  auto r = Register("line one\nline two");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->PSK, "the-psk");
  EXPECT_EQ(r->Port, 5688);
  auto calls = cloud.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/api/v1/register");
  // The body is empty; the certificate alone tells the service which device is registering.
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[0].contentType, "application/json");
  EXPECT_EQ(calls[0].certificate, "line+one%0Aline+two");
}

// A failed registration's text goes to the log: it names the status and
// describes the answer without what could be a key, in a bounded length.
TEST_F(CloudLinkTest, RegisterOnlyAccepts200AndDescribesTheAnswerWithoutSecrets) {
  // The quoted answer is cut at 256 characters: the opening {"note":" takes 9, which leaves 247 of
  // the 1000 n's before the "...".
  const std::string longNote(1000, 'n');
  // Values under key-like names become "***", and a whole authData object is replaced at once.
  // Names come out sorted by byte, so "Password" precedes "apiKey". An answer that is not JSON
  // cannot be masked by name, so only its length is given: "psk=s3cr3t-psk" is 14 bytes.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {201, R"({"note":"created"})", R"(response code: 201, msg: {"note":"created"})"},
      {201, R"({"data":{"services":{"sorq-g2":{"hostname":"h","authData":{"psk":"s3cr3t-psk"}}}},"note":"created"})",
       R"(response code: 201, msg: {"data":{"services":{"sorq-g2":{"authData":"***","hostname":"h"}}},"note":"created"})"},
      {202, R"({"psk":"s3cr3t-psk","enrollPK":"s3cr3t-pk","Password":"s3cr3t-pw","apiKey":"s3cr3t-key","token":"s3cr3t-t"})",
       R"(response code: 202, msg: {"Password":"***","apiKey":"***","enrollPK":"***","psk":"***","token":"***"})"},
      {500, "psk=s3cr3t-psk", "response code: 500, msg: (14 bytes, not JSON)"},
      {201, R"({"note":")" + longNote + R"("})", R"(response code: 201, msg: {"note":")" + longNote.substr(0, 247) + "..."},
  };
  for (const auto& c : cases) {
    cloud.RegisterReply({c.status, c.body, {}});
    auto r = Register("CERT");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
    // Each planted secret contains "s3cr3t", so this one search covers them all.
    EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
  }
}

// A service gone wrong that answers without end must not fill the memory
// or the log: past the limit the answer is dropped and the call fails.
TEST_F(CloudLinkTest, OversizedAnswersFailWithoutTheirBody) {
  // Not JSON either, which is why the loop checks the error's wording: a failure alone could come
  // from the decoder.
  const std::string huge(3 * 1024 * 1024, 'x');
  struct Case {
    int status;
    bool enroll;
  } cases[] = {{200, true}, {400, true}, {200, false}, {201, false}};
  // Both calls are tried with an accepted and a refused status, because a refused one would
  // otherwise quote the body in its error.
  for (const auto& c : cases) {
    cloud.EnrollReply({c.status, huge, {}});
    cloud.RegisterReply({c.status, huge, {}});
    std::string error;
    if (c.enroll) {
      auto r = Enrollment(Request());
      ASSERT_FALSE(r) << c.status;
      error = r.error();
    } else {
      auto r = Register("CERT");
      ASSERT_FALSE(r) << c.status;
      error = r.error();
    }
    EXPECT_NE(error.find("answer larger than"), std::string::npos) << c.status;
    EXPECT_LT(error.size(), 1024u) << c.status;
  }
  // An answer of ordinary size still goes through.
  cloud.RegisterAnswer("the-psk");
  auto r = Register("CERT");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->PSK, "the-psk");
}

TEST_F(CloudLinkTest, UnreachableServiceFails) {
  ::setenv("SORQ_SERVER_PORT", "1", 1);
  // Needed for the new port to take effect. The enrolment switch stays on from SetUp, so
  // Enrollment does try to connect.
  lwm2m::common::SetUp();
  EXPECT_FALSE(Register("CERT"));
  EXPECT_FALSE(Enrollment(Request()));
}

TEST_F(CloudLinkTest, SlowServiceFailsAfterTheLimitWithoutRetry) {
  // One second beyond the 5 s limit of a call, with status 200, so that the delay is what makes it
  // fail.
  cloud.RegisterReply({200, "{}", std::chrono::milliseconds(6000)});
  auto r = Register("CERT");
  ASSERT_FALSE(r);
  // Leaves out the first letter to match both "Timed out" and "timed out".
  EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
  cloud.WaitForCalls(1);
  EXPECT_EQ(cloud.Calls().size(), 1u);
}

}  // namespace
}  // namespace lwm2m::pic
