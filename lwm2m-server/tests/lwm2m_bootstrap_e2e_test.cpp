// The bootstrap listener end to end: the program, our device simulator on
// libcoap, openssl s_client and a stand-in for the cloud web service, each
// test in a network namespace of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "lwm2m-server/tests/cloud_double.hpp"
#include "lwm2m-server/tests/harness.hpp"

namespace lwm2m::testing {
namespace {

// Must equal the project ID that Seed writes, so that a seeded device belongs to the project the
// bootstrapping device names as its PSK identity.
constexpr const char* kProject = "3b2e0a4c-7f9d-4a61-b8c2-5e1f0d9a7c33";
constexpr const char* kBootstrapKey = "shared-bootstrap-key";
// Also the device ID in CloudDouble's default enrolment answer.
constexpr const char* kNewID = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
constexpr const char* kNewHex = "7d4448409dc011d1b2455ffdce74fad2";
constexpr const char* kEP = "ep=urn:imei:123456789012345";

std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A length that is not a multiple of four, or a character outside the alphabet, makes the
  // decoder return -1; the caller then gets an empty string.
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // For "cHM=" the decoder returns 3 and one padding character is counted, which leaves the two
  // bytes "ps".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The simulator's request lines, "REQ <method> <path>", in order.
std::vector<std::string> Requests(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // Other simulator output, such as EVENT and RESP lines, is skipped. Of a request line only the
    // first three words are kept, so a payload does not disturb the comparison with kFlow.
    if (!line.starts_with("REQ ")) continue;
    std::istringstream words(line);
    std::string req, method, path;
    words >> req >> method >> path;
    lines.push_back(method + " " + path);
  }
  return lines;
}

// The payload the device got with `method path`.
std::string PayloadOf(const std::string& output, const std::string& method, const std::string& path) {
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // The space after the path stops "/0/1" from matching "/0/10". The first matching request
    // wins, so a device that went through the flow twice yields its first payload.
    if (!line.starts_with("REQ " + method + " " + path + " ")) continue;
    // The payload runs to the end of the line, spaces included; 9 is the length of " payload=". A
    // missing request or payload gives an empty string, which json::parse rejects with an
    // exception.
    auto at = line.find(" payload=");
    return at == std::string::npos ? "" : line.substr(at + 9);
  }
  return {};
}

// The cloud double is built after the ServerFixture base and before the test body, so its port is
// known when StartWith launches the server. It is also destroyed first, while the server process
// may still be running.
class Lwm2mBootstrap : public ::testing::Test, public ServerFixture {
 protected:
  void StartWith(std::map<std::string, std::string> env = {}) {
    std::map<std::string, std::string> all = {{"SORQ_ENABLE", "true"},
                                              {"SORQ_SERVER_HOST", "127.0.0.1"},
                                              {"SORQ_SERVER_PORT", cloud.Port()},
                                              {"LWM2M_BOOTSTRAP_SERVER_KEY", kBootstrapKey},
                                              {"LWM2M_SERVER_HOST", "127.0.0.1"},
                                              {"SORQ_LOGIN_PASSWORD", "login-password"}};
    // Settings are layered: Start's own defaults, then these, then the test's env, with the last
    // value winning.
    for (auto& [k, v] : env) all[k] = v;
    Start(all);
  }
  std::unique_ptr<Device> Bootstrapping(std::vector<std::string> args = {}, std::string identity = kProject,
                                        std::string key = kBootstrapKey) {
    // Placed before the caller's arguments but after Device's default --server, this points the
    // simulator at the bootstrap listener on 5788 instead of the LwM2M listener on 5688.
    args.insert(args.begin(), {"--server", "127.0.0.1:5788"});
    auto device = NewDevice(args, std::move(identity), std::move(key));
    EXPECT_TRUE(device->WaitFor("EVENT connected")) << device->Output();
    return device;
  }
  CloudDouble cloud;
};

// The complete successful flow: read the Device object, clear Security, Server and OSCORE, write
// both Security instances and the Server instance, then finish. A flow that fails at enrolment or
// registration stops after the two reads, which other tests check.
const std::vector<std::string> kFlow = {"GET /3/0", "GET /3",   "DELETE /0", "DELETE /1", "DELETE /21",
                                        "PUT /0/0", "PUT /0/1", "PUT /1/0",  "POST /bs"};

// Follows one unknown device all the way: bootstrap request, enrolment, registration with the
// cloud, provisioning, and finally a connection to the LwM2M listener with the credentials it was
// given.
TEST_F(Lwm2mBootstrap, NewDeviceIsEnrolledProvisionedAndThenRegisters) {
  // This certificate must come back in the registration call. Its space and newlines show the
  // header escaping: a space becomes "+" and a newline "%0A".
  cloud.EnrollAnswer(kNewID, "-----BEGIN CERTIFICATE-----\nENROLL 1\n-----END CERTIFICATE-----",
                     "enroll-private-key");
  cloud.RegisterAnswer("cloud-issued-psk");
  StartWith();
  auto device = Bootstrapping();
  device->Tell(std::string("post bs ") + kEP);
  // The trailing space makes sure the path is complete in the output. As the last request of the
  // flow, it also means that the snapshot taken next holds all the earlier ones.
  ASSERT_TRUE(device->WaitFor("REQ POST /bs ")) << device->Output() << server().Output();
  std::string output = device->Output();
  // The device has its answer before the server's own requests.
  auto answered = output.find("RESP post 2.04");
  ASSERT_NE(answered, std::string::npos) << output;
  // A missing request would give npos, which is larger than every offset; the kFlow comparison
  // below is what proves that it was sent.
  EXPECT_LT(answered, output.find("REQ GET /3/0"));
  EXPECT_EQ(Requests(output), kFlow);

  auto calls = cloud.Calls();
  // ASSERT, because the checks below index both calls. Each call is recorded before its answer
  // leaves, so a finished flow implies that both are there.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, std::string("/api/v1/projects/") + kProject + "/systemEnroll?protocol=lwm2m");
  // The properties value is JSON text inside a JSON string, hence the escaped quotes. The
  // comparison is byte for byte, so the space after the inner colon counts.
  EXPECT_EQ(calls[0].body,
            R"({"modelName":"M1","serialNumber":"S1","properties":"{\"imei\": \"123456789012345\"}"})");
  // Enrolment presents the certificate from the server's environment, while registration below
  // presents the one that enrolment returned.
  EXPECT_EQ(calls[0].certificate, "-----BEGIN+CERTIFICATE-----%0AMIIB%0A-----END+CERTIFICATE-----");
  EXPECT_EQ(calls[1].target, "/api/v1/register");
  EXPECT_EQ(calls[1].certificate, "-----BEGIN+CERTIFICATE-----%0AENROLL+1%0A-----END+CERTIFICATE-----");

  // Instance /0/1 describes the LwM2M server. The indexes are positions in the SenML array, where
  // entries 3 and 5 carry the PSK identity and the key as base64.
  auto server01 = nlohmann::json::parse(PayloadOf(output, "PUT", "/0/1"));
  EXPECT_EQ(server01[0]["vs"], "coaps://127.0.0.1:5688");
  std::string identity = Unbase64(server01[3]["vd"].get<std::string>());
  std::string psk = Unbase64(server01[5]["vd"].get<std::string>());
  // The device is given its ID without dashes, yet the registration below must return a location
  // with the dashed form, so the server has to map one to the other.
  EXPECT_EQ(identity, kNewHex);
  EXPECT_EQ(psk, "cloud-issued-psk");
  EXPECT_EQ(server01[10], nlohmann::json({{"n", "10"}, {"vs", "123"}}));
  auto server10 = nlohmann::json::parse(PayloadOf(output, "PUT", "/1/0"));
  // nlohmann sorts object keys when it dumps, so the order of keys the server wrote does not
  // matter; the order of the array entries does.
  EXPECT_EQ(server10.dump(), R"([{"bn":"/1/0/","n":"0","vs":"123"},{"n":"1","v":20},{"n":"2","v":1209600},)"
                             R"({"n":"3","v":2419200},{"n":"6","vb":true},{"n":"7","vs":"U"}])");
  auto security00 = nlohmann::json::parse(PayloadOf(output, "PUT", "/0/0"));
  // Instance /0/0 describes the bootstrap server itself and repeats the credentials the device
  // connected with.
  EXPECT_EQ(Unbase64(security00[3]["vd"].get<std::string>()), kProject);
  EXPECT_EQ(Unbase64(security00[5]["vd"].get<std::string>()), kBootstrapKey);

  // The device now reaches the LwM2M listener with what it was given.
  auto registered = NewDevice({}, identity, psk);
  ASSERT_TRUE(registered->WaitFor("EVENT connected")) << registered->Output();
  registered->Tell("register");
  ASSERT_TRUE(registered->WaitFor(std::string("RESP register 2.01 location=rd/") + kNewID))
      << registered->Output();

  // Read only after the second device has registered, so the log covers provisioning and the use
  // of the new key as well.
  std::string log = server().Output();
  for (const std::string secret : {"cloud-issued-psk", kBootstrapKey, "enroll-private-key", "login-password",
                                   "Y2xvdWQtaXNzdWVkLXBzaw==", "c2hhcmVkLWJvb3RzdHJhcC1rZXk="}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log";
  }
}

TEST_F(Lwm2mBootstrap, RequestsRefusedOrUnanswered) {
  StartWith();
  // Each case gets a fresh device and is judged by its answer, by the server's log, or by both.
  // The log texts differ between cases because the log keeps growing, and a repeated text could be
  // satisfied by an earlier case.
  struct Case {
    const char* name;
    std::string identity;
    std::string command;
    std::string deviceSees;  // empty: no answer, see serverLogs
    std::string serverLogs;
  } cases[] = {
      {"14 digits", kProject, "post bs ep=urn:imei:12345678901234", "RESP post 4.00",
       "Invalid endpoint client name, it must be a imei format"},
      {"identity not a UUID", "project-1", std::string("post bs ") + kEP, "RESP post 4.00",
       "Invalid key identiy, it must be a uuid format"},
      {"other path", kProject, std::string("post abc ") + kEP, "RESP post 4.04", ""},
      {"pct 112", kProject, std::string("post bs ") + kEP + "&pct=112", "",
       "we just support senml json format in boostrap step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handshake succeeds even for "project-1": the listener checks the identity's form when
    // the request arrives, not while connecting.
    auto device = Bootstrapping({}, c.identity);
    device->Tell(c.command);
    if (!c.deviceSees.empty()) {
      EXPECT_TRUE(device->WaitFor(c.deviceSees)) << device->Output();
    }
    if (!c.serverLogs.empty()) {
      EXPECT_TRUE(server().WaitForOutput(c.serverLogs, 10s)) << server().Output();
    }
    // A refused request must not start the flow, so the server may not have sent the device even
    // the first read.
    EXPECT_TRUE(Requests(device->Output()).empty());
  }
  // No ep: the project check passes nothing on, the request gets no answer.
  auto device = Bootstrapping();
  device->Tell("post bs pct=110");
  // This second request marks the end of the wait: once its 4.04 is in, the device can be checked
  // for a 2.xx to the first one without sitting out a timeout.
  device->Tell(std::string("post abc ") + kEP);
  ASSERT_TRUE(device->WaitFor("RESP post 4.04")) << device->Output();
  EXPECT_EQ(device->Output().find("RESP post 2"), std::string::npos);
  // Covers the whole test: none of the refused requests above got as far as the cloud.
  EXPECT_TRUE(cloud.Calls().empty());
}

TEST_F(Lwm2mBootstrap, EnrolmentOffLeavesAnUnknownDeviceAlone) {
  // "yes" does not switch enrolment on; the other tests use "true".
  StartWith({{"SORQ_ENABLE", "yes"}});
  auto device = Bootstrapping();
  device->Tell(std::string("post bs ") + kEP);
  ASSERT_TRUE(device->WaitFor("RESP post 2.04")) << device->Output();
  // The device still gets its 2.04, because the answer precedes the flow. The failure shows up
  // only in the server's log, and after the two reads, so waiting for it makes the request list
  // below final.
  ASSERT_TRUE(server().WaitForOutput("Error sorq enrollment: the device id is not a UUID", 10s))
      << server().Output();
  EXPECT_EQ(Requests(device->Output()), (std::vector<std::string>{"GET /3/0", "GET /3"}));
  EXPECT_TRUE(cloud.Calls().empty());
}

// A seeded device skips enrolment and goes straight to cloud registration. The first attempt meets
// a 201 and must leave the device unprovisioned; the second, on the same connection, succeeds and
// replaces the stored key.
TEST_F(Lwm2mBootstrap, KnownDeviceIsRegisteredAgainAndA201IsAFailure) {
  Seed(kDeviceID, "old-psk");  // project kProject, S1, M1
  // A PSK in a failed answer stays out of the log.
  cloud.RegisterReply({201, R"({"data":{"services":{"sorq-g2":{"authData":{"psk":"psk-in-a-201"}}}},"note":"created"})", {}});
  StartWith();
  auto device = Bootstrapping();
  device->Tell(std::string("post bs ") + kEP);
  // The cloud's answer is logged as an escaped string with the whole authData value replaced by
  // "***", while harmless fields such as note remain readable.
  ASSERT_TRUE(server().WaitForOutput(
      R"(response code: 201, msg: {\"data\":{\"services\":{\"sorq-g2\":{\"authData\":\"***\"}}},\"note\":\"created\"})", 10s))
      << server().Output();
  EXPECT_EQ(server().Output().find("psk-in-a-201"), std::string::npos);
  EXPECT_EQ(Requests(device->Output()), (std::vector<std::string>{"GET /3/0", "GET /3"}));
  ASSERT_TRUE(cloud.WaitForCalls(1));
  EXPECT_EQ(cloud.Calls().size(), 1u);
  EXPECT_EQ(cloud.Calls()[0].target, "/api/v1/register");

  cloud.RegisterAnswer("second-psk");
  device->Tell(std::string("post bs ") + kEP);
  ASSERT_TRUE(device->WaitFor("REQ POST /bs ")) << device->Output() << server().Output();
  // The count is cumulative: one registration from the failed attempt and one from this, with no
  // enrolment in between.
  EXPECT_EQ(cloud.Calls().size(), 2u);
  // The new key opens the LwM2M listener, the old one no longer does.
  EXPECT_TRUE(Handshake(kDeviceID, "second-psk"));
  EXPECT_FALSE(Handshake(kDeviceID, "old-psk"));
}

// A device may report model and serial as SenML numbers. The entry with "v":4711 must reach the
// cloud as the string "4711", with no decimal point or exponent.
TEST_F(Lwm2mBootstrap, NumbersForModelAndSerialAreTheirDigits) {
  cloud.EnrollAnswer(kNewID, "CERT", "PK");
  StartWith();
  auto device = Bootstrapping({"--pack", R"(/3=[{"bn":"/3/0/","n":"1","v":4711},{"n":"2","v":90210}])"});
  device->Tell(std::string("post bs ") + kEP);
  ASSERT_TRUE(device->WaitFor("REQ POST /bs ")) << device->Output() << server().Output();
  // at() throws if no call was recorded, so the test fails cleanly instead of reading past the
  // end.
  EXPECT_EQ(cloud.Calls().at(0).body,
            R"({"modelName":"4711","serialNumber":"90210","properties":"{\"imei\": \"123456789012345\"}"})");
}

// openssl s_client against the bootstrap listener; true when the handshake
// completed with CCM-8.
bool BootstrapHandshake(const std::string& identity, const std::string& key) {
  std::string hex;
  for (unsigned char c : key) hex += fmt::format("{:02x}", c);
  common::testing::ProcessOptions options;
  options.program = "/usr/bin/openssl";
  // An empty key is sent as the single byte 00, since -psk needs a value; Handshake in the harness
  // leaves the option out instead.
  options.args = {"s_client",      "-dtls1_2",      "-cipher", "PSK-AES128-CCM8",
                  "-psk_identity", identity,        "-psk",    hex.empty() ? "00" : hex,
                  "-connect",      "127.0.0.1:5788"};
  auto result = common::testing::RunProgram(options, 4s);
  return result.output.find("Cipher is PSK-AES128-CCM8") != std::string::npos &&
         result.output.find("Verify return code: 0") != std::string::npos;
}

TEST_F(Lwm2mBootstrap, OneSharedKeyForEveryIdentity) {
  StartWith();
  EXPECT_TRUE(BootstrapHandshake(kProject, kBootstrapKey));
  // The identity plays no part in the handshake; only a wrong key, as in the next check, is
  // refused.
  EXPECT_TRUE(BootstrapHandshake("any identity at all", kBootstrapKey));
  EXPECT_FALSE(BootstrapHandshake(kProject, "another key"));
}

TEST_F(Lwm2mBootstrap, EmptyBootstrapKeyRefusesEveryHandshake) {
  // Sets the variable to an empty value, overriding StartWith's key, rather than removing it from
  // the environment.
  StartWith({{"LWM2M_BOOTSTRAP_SERVER_KEY", ""}});
  // Neither a one-byte zero key nor the usual shared key may open the listener when none is
  // configured.
  EXPECT_FALSE(BootstrapHandshake(kProject, ""));
  EXPECT_FALSE(BootstrapHandshake(kProject, kBootstrapKey));
}

TEST_F(Lwm2mBootstrap, SlowDeviceEndsTheFlowAtTheDeadline) {
  StartWith();
  // The Device object comes after the flow's 30 s: no model, no enrolment.
  auto device = Bootstrapping({"--delay", "/3=33000"});
  device->Tell(std::string("post bs ") + kEP);
  // The wait has to outlast the flow's 30 s, so the usual 10 s would give up too early. The
  // deadline message checked next must already be in the log by then.
  ASSERT_TRUE(server().WaitForOutput("Can not get model name in boostrap", 60s)) << server().Output();
  EXPECT_NE(server().Output().find("cannot get device info: context deadline exceeded"), std::string::npos);
  EXPECT_TRUE(cloud.Calls().empty());
}

}  // namespace
}  // namespace lwm2m::testing
