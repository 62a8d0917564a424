// The direct HTTPS access against a device API of our own on 127.0.0.1:443
// (each case runs in a network namespace of its own).
#include <gtest/gtest.h>

#include <atomic>

#include "common/testing/tempdir.hpp"
#include "hub/zorv/device/sdk/plugin/local/network/network.hpp"
#include "hub/zorv/device/sdk/plugin/local/network/restful.hpp"
#include "hub/zorv/device/sdk/plugin/local/network/testing/https_server.hpp"

namespace hub::device::network {
namespace {

using testing::Answer;
using testing::HttpsServer;
using testing::SeenRequest;

// Runs the texts through Trust::Make, as settings from the configuration are. An empty list gives
// a trust that lists no certificate, so only the authorities count. EXPECT is used because ASSERT
// needs a function that returns void, and trust.error() is evaluated only when the check fails.
std::shared_ptr<const Trust> TrustOf(std::vector<std::string> pems) {
  TrustSettings settings;
  settings.trustedDeviceCertificates = std::move(pems);
  auto trust = Trust::Make(settings);
  EXPECT_TRUE(trust.has_value()) << trust.error();
  return *trust;
}

// A switch with a certificate of its own that the hub is told to trust.
class LoopProtection : public ::testing::Test {
 protected:
  // The features take no RequestOptions, so the certificate has to be in the process-wide trust
  // that a request falls back to.
  void SetUp() override { SetTrust(TrustOf({identity_.certPem})); }
  // Null brings back a trust without entries, so a later case does not inherit this switch.
  void TearDown() override { SetTrust(nullptr); }

  // Puts the calls under libArg.restful, the path the features look up. The braces decide the JSON
  // kind: a list of pairs that each start with a text becomes an object, other lists an array, so
  // a single call still needs its outer list.
  schema::FeatureParams Params(nlohmann::json calls) {
    schema::FeatureParams p;
    p.Device.ip = "127.0.0.1";
    p.LibArgs = {{"plugin", "switch"}, {"libArg", {{"restful", std::move(calls)}}}};
    p.Secrets.httpsToken = "tok-123";
    return p;
  }

  // Made anew for each case, as gtest builds a new fixture object every time, and ready before
  // SetUp reads its certificate.
  testing::KeyPair identity_ = testing::SelfSigned();
};

TEST_F(LoopProtection, SetSendsTheBodyToEveryCallAndStopsAtAMismatchAfterBoth) {
  // The setter waits for the reply, so the handler has to run on another thread than the test;
  // hence the atomic counter.
  std::atomic<int> n{0};
  HttpsServer server(identity_, [&](const SeenRequest&) {
    // The first echo differs in blanks only; the second changes a value.
    return ++n == 1 ? Answer{200, R"({"loopProtectEnable": true, "detectInterval": 5})"}
                    : Answer{200, R"({"loopProtectEnable":false,"detectInterval":5})"};
  });
  auto out = SetLoopProtectionSetting(Params({{{"name", "a"}, {"method", "PUT"}, {"url", "/api/v1/loop"}},
                                              {{"name", "b"}, {"method", "POST"}, {"url", "/api/v1/loop2"}}}),
                                      schema::LoopProtectionStruct{true, 5});
  ASSERT_FALSE(out.has_value());
  // Getting the second echo in the error shows that the first one passed. The text quotes the echo
  // as received and the payload in its compact form.
  EXPECT_EQ(out.error(),
            R"(the response is {"loopProtectEnable":false,"detectInterval":5}. And payload is )"
            R"({"loopProtectEnable":true,"detectInterval":5})");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api/v1/loop");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/v1/loop2");
  // Both calls carry the whole payload whatever their method, and the token goes out with no
  // scheme word before it.
  for (const auto& r : seen) {
    EXPECT_EQ(r.body, R"({"loopProtectEnable":true,"detectInterval":5})");
    EXPECT_EQ(r.authorization, "tok-123");
    EXPECT_EQ(r.contentType, "application/json");
  }
}

// Only the space character is dropped before the comparison. The first echo loses its three spaces
// and equals the payload; a line break or a tab stays in and turns the same JSON values into a
// mismatch.
TEST_F(LoopProtection, SetComparesTheEchoWithoutBlanksOnly) {
  struct Case {
    std::string echo;
    bool equal;
  };
  for (const auto& c : std::vector<Case>{{R"({"loopProtectEnable": true, "detectInterval": 5})", true},
                                         {"{\"loopProtectEnable\":true,\n\"detectInterval\":5}", false},
                                         {"{\"loopProtectEnable\":true,\t\"detectInterval\":5}", false}}) {
    // Each server must be gone by the end of its turn, as the next one answers at the same address
    // and port.
    HttpsServer server(identity_, [&](const SeenRequest&) { return Answer{200, c.echo}; });
    auto out = SetLoopProtectionSetting(Params({{{"name", "a"}, {"method", "PUT"}, {"url", "/loop"}}}),
                                        schema::LoopProtectionStruct{true, 5});
    if (c.equal) {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(out->code, 1);
      EXPECT_EQ(out->result, "success");
    } else {
      ASSERT_FALSE(out.has_value()) << c.echo;
      EXPECT_EQ(out.error(), "the response is " + c.echo +
                                 R"(. And payload is {"loopProtectEnable":true,"detectInterval":5})");
    }
  }
}

// Both replies are usable, yet the result shows true and 30 from the second, not false and 9 from
// the first. The capital L and the extra key in that reply show that keys match in any case and
// unknown ones are ignored.
TEST_F(LoopProtection, GetReadsEveryCallAndKeepsTheLast) {
  std::atomic<int> n{0};
  HttpsServer server(identity_, [&](const SeenRequest&) {
    return ++n == 1 ? Answer{200, R"({"loopProtectEnable":false,"detectInterval":9})"}
                    : Answer{200, R"({"LoopProtectEnable":true,"detectInterval":30,"extra":1})"};
  });
  auto out = GetLoopProtectionSetting(Params({{{"name", "a"}, {"method", "GET"}, {"url", "/a"}},
                                              {{"name", "b"}, {"method", "GET"}, {"url", "/b"}}}),
                                      schema::NilInput{});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(ToJSON(*out).dump(),
            R"({"code":1,"result":"success","loopProtectionSetting":{"enabled":true,"detectInterval":30}})");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // With GET and an empty body restfulApiRequest sets no post fields, so the device sees no body.
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].target, "/b");
}

// The replies fail in three ways: text that is no JSON, a text where a boolean belongs, and
// 3000000000, which lies above 2147483647, the largest signed 32-bit number, and must be refused
// instead of wrapping round. The wording of the errors is left open.
TEST_F(LoopProtection, GetFailsOnAReplyThatDoesNotDecode) {
  for (std::string reply : {"not json", R"({"loopProtectEnable":"yes"})", R"({"detectInterval":3000000000})"}) {
    HttpsServer server(identity_, [&](const SeenRequest&) { return Answer{200, reply}; });
    auto out = GetLoopProtectionSetting(Params({{{"name", "a"}, {"method", "GET"}, {"url", "/a"}}}),
                                        schema::NilInput{});
    ASSERT_FALSE(out.has_value()) << reply;
    EXPECT_FALSE(out.error().empty());
  }
}

TEST_F(LoopProtection, DeviceFailuresStopTheOperation) {
  struct Case {
    Answer answer;
    std::string error;
  };
  // The body of the 401 becomes the error as it is, while the 504 drops the device's own
  // "upstream" for a fixed text.
  for (const auto& c : std::vector<Case>{{{401, R"({"error":"bad token"})"}, R"({"error":"bad token"})"},
                                         {{504, "upstream"}, "gateway timed out"}}) {
    HttpsServer server(identity_, [&](const SeenRequest&) { return c.answer; });
    auto calls = nlohmann::json{{{"name", "a"}, {"method", "PUT"}, {"url", "/a"}},
                                {{"name", "b"}, {"method", "PUT"}, {"url", "/b"}}};
    auto set = SetLoopProtectionSetting(Params(calls), schema::LoopProtectionStruct{true, 5});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), c.error);
    auto get = GetLoopProtectionSetting(Params(calls), schema::NilInput{});
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(get.error(), c.error);
    // The server lives through both operations, so its list adds up: one request from the setter
    // and one from the getter make 2. A second call to /b would make it 3 or 4.
    EXPECT_EQ(server.Requests().size(), 2u) << "one request of each operation, none after the failure";
  }
}

TEST_F(LoopProtection, AnEmptyTokenSendsNothing) {
  // The server runs only to prove that no request arrives; its answer would otherwise decode as an
  // empty object.
  HttpsServer server(identity_, [&](const SeenRequest&) { return Answer{200, "{}"}; });
  auto p = Params({{{"name", "a"}, {"method", "GET"}, {"url", "/a"}}});
  p.Secrets.httpsToken.reset();
  auto out = GetLoopProtectionSetting(p, schema::NilInput{});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "the device's https token is empty");
  EXPECT_TRUE(server.Requests().empty());
}

// Each row pairs an answer of the device with the status, body and error the caller gets. The
// trust goes in through the options, so the process-wide one stays untouched.
TEST(RestfulApiRequest, OutcomesByTheDevicesAnswer) {
  auto identity = testing::SelfSigned();
  auto trust = TrustOf({identity.certPem});
  struct Case {
    Answer answer;
    long status;
    std::string body;
    std::optional<std::string> error;
  };
  // Four times the limit of 1024 set below, so the reply overflows however it is split into
  // chunks.
  const std::string big(4096, 'x');
  for (const auto& c : std::vector<Case>{
           {{200, R"({"ok":true})"}, 200, R"({"ok":true})", std::nullopt},
           {{204, ""}, 204, "", std::nullopt},
           {{404, "no such path"}, 404, "no such path", "no such path"},
           {{500, ""}, 500, "", "the device answered with status 500"},
           {{504, "ignored"}, 504, "Gateway Timeout", "gateway timed out"},
           {{200, "{\"a\":", Answer::Kind::Truncated}, 500, "", std::nullopt},
           {{200, big}, 500, "", "the device's reply exceeds 1024 bytes"},
           // Not HTTP at all: the exchange fails.
           {{200, "SSH-2.0-OpenSSH\r\n\r\n", Answer::Kind::Raw}, 400, "", std::nullopt},
       }) {
    HttpsServer server(identity, [&](const SeenRequest&) { return c.answer; });
    RequestOptions options;
    options.trust = trust;
    options.maxBody = 1024;
    auto reply = restfulApiRequest(3, "POST", "/x", "{}", "127.0.0.1", "t", options);
    EXPECT_EQ(reply.status, c.status) << c.answer.status;
    // The text of this failure comes from curl, so the test compares body and error with each
    // other and not with fixed words.
    if (c.answer.kind == Answer::Kind::Raw) {
      EXPECT_EQ(reply.body, reply.error.value_or("")) << "the error text as the body";
    } else {
      EXPECT_EQ(reply.body, c.body) << c.answer.status;
    }
    // For Truncated and Raw only the presence of an error is checked; the nullopt in their rows is
    // a filler that is not compared.
    if (c.answer.kind != Answer::Kind::Normal) {
      EXPECT_TRUE(reply.error.has_value());
    } else {
      EXPECT_EQ(reply.error, c.error) << c.answer.status;
    }
  }
}

TEST(RestfulApiRequest, ADeviceThatDoesNotAnswerInTimeGives408) {
  auto identity = testing::SelfSigned();
  // The handler never gives a usable answer, so the limit of one second ends the request. That
  // keeps the case short, as the limit counts in whole seconds.
  HttpsServer server(identity, [&](const SeenRequest&) { return Answer{200, "", Answer::Kind::Hang}; });
  RequestOptions options;
  options.trust = TrustOf({identity.certPem});
  auto reply = restfulApiRequest(1, "GET", "/x", "", "127.0.0.1", "t", options);
  EXPECT_EQ(reply.status, 408);
  EXPECT_EQ(reply.body, "Request Timeout");
  EXPECT_EQ(reply.error, "request timed out");
}

TEST(RestfulApiRequest, NoDeviceListeningIsAnExchangeFailure) {
  auto reply = restfulApiRequest(3, "GET", "/x", "", "127.0.0.1", "t");
  EXPECT_EQ(reply.status, 400);
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.body, *reply.error);
  // The missing first letter lets both "Connect" and "connect" match, as the wording is curl's.
  EXPECT_NE(reply.error->find("onnect"), std::string::npos) << *reply.error;
}

// A device is accepted in two ways: its chain and its address verify, or its exact certificate is
// listed. The rows vary one condition at a time, and the listed certificate with the wrong address
// shows that the list also overrules the name.
TEST(RestfulApiRequest, CertificatesVerifyByAuthorityAndAddressOrAreListed) {
  auto ca = testing::MakeCA();
  common::testing::TempDir dir;
  // The option takes a path, so the authority goes into a file; the directory has to outlive the
  // loop that reads it.
  common::testing::WriteFile(dir / "ca.pem", ca.pair.certPem);
  const auto right = ca.Issue("127.0.0.1");
  const auto wrongName = ca.Issue("10.9.9.9");
  const auto selfSigned = testing::SelfSigned();
  struct Case {
    std::string what;
    testing::KeyPair identity;
    bool withCA;
    std::vector<std::string> listed;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"signed by the trusted authority for this address", right, true, {}, true},
           {"signed by an authority the system does not trust", right, false, {}, false},
           {"signed for another address", wrongName, true, {}, false},
           {"signed for another address but listed", wrongName, true, {wrongName.certPem}, true},
           {"self-signed", selfSigned, false, {}, false},
           {"self-signed, another certificate listed", selfSigned, false, {right.certPem}, false},
           {"self-signed and listed", selfSigned, false, {right.certPem, selfSigned.certPem}, true},
       }) {
    HttpsServer server(c.identity, [&](const SeenRequest&) { return Answer{200, "{}"}; });
    RequestOptions options;
    options.trust = TrustOf(c.listed);
    // Without the file curl uses the system's authorities, which do not know the one just made, so
    // even the right address fails.
    if (c.withCA) options.caFile = (dir / "ca.pem").string();
    auto reply = restfulApiRequest(3, "GET", "/x", "", "127.0.0.1", "t", options);
    if (c.ok) {
      EXPECT_EQ(reply.status, 200) << c.what << ": " << reply.error.value_or("");
      EXPECT_FALSE(reply.error.has_value()) << c.what;
    } else {
      EXPECT_EQ(reply.status, 400) << c.what;
      ASSERT_TRUE(reply.error.has_value()) << c.what;
      EXPECT_NE(reply.error->find("certificate"), std::string::npos) << c.what << ": " << *reply.error;
      // Verification fails during the handshake, before any HTTP data is sent, so the
      // Authorization header never leaves the client.
      EXPECT_TRUE(server.Requests().empty()) << c.what << ": the token went to an untrusted peer";
    }
  }
}

}  // namespace
}  // namespace hub::device::network
