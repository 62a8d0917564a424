// lwm2m-server end to end: the program, our device simulator on libcoap,
// openssl s_client, curl and a webhook receiver, each test in a network
// namespace of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "lwm2m-server/tests/harness.hpp"

namespace lwm2m::testing {
namespace {

// Checks the running server from outside by comparing three views of one event: the REST answers,
// the webhook bodies and the lines a simulated device prints. Fixture tests seed device records
// before they start the server, then bring a device up step by step with NewDevice, WaitFor and
// Tell, or take one from Online that has been through its first Update. The server works
// asynchronously, so a test waits for a line or a webhook before it reads the resulting state. To
// show that a device request did not happen, tests often note the output length first and search
// only beyond it.
class Lwm2mServer : public ::testing::Test, public ServerFixture {};

// The first four cases prove which spellings of the id and which cipher lists are accepted; the
// others change one thing at a time, so a refusal points to its cause.
TEST_F(Lwm2mServer, HandshakesOnlyForSeededDevicesWithCCM8) {
  Seed(kDeviceID, kPSK);
  // This record exists but has an empty key. Without it, the "empty psk in the table" case would
  // be refused as an unknown id and would prove nothing about empty keys.
  Seed("1c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d", "", "S2");
  Start();
  struct Case {
    const char* name;
    std::string identity, key, cipher;
    bool ok;
  } cases[] = {
      {"canonical identity", kDeviceID, kPSK, "PSK-AES128-CCM8", true},
      {"32 hex digits", kDeviceHex, kPSK, "PSK-AES128-CCM8", true},
      {"braces", std::string("{") + kDeviceID + "}", kPSK, "PSK-AES128-CCM8", true},
      {"CCM-8 among others", kDeviceID, kPSK, "PSK-AES128-GCM-SHA256:PSK-AES128-CCM8", true},
      {"wrong key", kDeviceID, "other", "PSK-AES128-CCM8", false},
      {"unknown id", "2c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d", kPSK, "PSK-AES128-CCM8", false},
      {"all-zero id", "00000000-0000-0000-0000-000000000000", kPSK, "PSK-AES128-CCM8", false},
      {"empty psk in the table", "1c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d", "", "PSK-AES128-CCM8", false},
      {"not a UUID", "device-1", kPSK, "PSK-AES128-CCM8", false},
      {"other suite", kDeviceID, kPSK, "PSK-AES128-GCM-SHA256", false},
      {"other suite CBC", kDeviceID, kPSK, "PSK-AES128-CBC-SHA256", false},
  };
  // All cases run against one server process, so the log checks after the loop cover the
  // successful handshakes as well as the refused ones.
  for (const auto& c : cases) {
    EXPECT_EQ(Handshake(c.identity, c.key, c.cipher), c.ok) << c.name;
  }
  // Handshake gives back only yes or no, so the log is where the test sees that an identity was
  // turned down at parsing and not at the key.
  EXPECT_NE(server().Output().find("CheckLwM2MPSK parse identity failed"), std::string::npos);
  EXPECT_EQ(server().Output().find(kPSK), std::string::npos) << "the key is never logged";
}

TEST_F(Lwm2mServer, RegisterAnswersCreatedWithLocationAndListsTheClient) {
  Seed(kDeviceID, kPSK);
  Start();
  // The device uses the 32-digit form of its id, while the location and the list below are
  // expected with kDeviceID. This shows that one spelling is used from registration on, whatever
  // the handshake carried.
  auto device = NewDevice({}, kDeviceHex);
  ASSERT_TRUE(device->WaitFor("EVENT connected")) << device->Output();
  // A Register without the ep query must leave no trace in the registry. The log line is awaited
  // before the list is fetched; otherwise the list could be empty just because the request had not
  // arrived yet.
  device->Tell("register-noep");
  ASSERT_TRUE(server().WaitForOutput("status=Empty", 5s)) << server().Output();
  EXPECT_EQ(Rest("GET", "/clients").body, R"({"data":{}})");
  device->Tell("register");
  ASSERT_TRUE(device->WaitFor(std::string("RESP register 2.01 location=rd/") + kDeviceID)) << device->Output();
  auto list = Rest("GET", "/clients");
  EXPECT_EQ(list.status, 200);
  // The whole body is compared as text, so the order of the fields and the empty observeList
  // written as [] are part of what is checked.
  EXPECT_EQ(list.body, std::string(R"({"data":{")") + kDeviceID + R"(":{"clientId":")" + kDeviceID +
                           R"(","clientName":"urn:imei:123456789012345","observeList":[]}}})");
  auto one = Rest("GET", std::string("/clients/") + kDeviceID);
  EXPECT_EQ(one.status, 200);
  auto data = nlohmann::json::parse(one.body)["data"];
  // Status and online are separate: a device that has registered but sent no Update is online with
  // the status "registered".
  EXPECT_EQ(data["$status"]["status"], "registered");
  EXPECT_EQ(data["$status"]["online"], true);
  EXPECT_TRUE(hook.Bodies().empty()) << "Register sends no webhook";
}

TEST_F(Lwm2mServer, FirstUpdateReadsObservesAndGoesOnlineOnce) {
  Seed(kDeviceID, kPSK);
  Start();
  // The simulator prints its REQ line before it sleeps, so the 300 ms slow the reading down
  // without changing the order of the printed lines.
  auto device = NewDevice({"--delay", "/1=300"});
  ASSERT_TRUE(device->WaitFor("EVENT connected"));
  device->Tell("register");
  ASSERT_TRUE(device->WaitFor("RESP register 2.01"));
  device->Tell("update");
  // The online webhook marks the end of the reading, which is why the output is copied only after
  // it: the copy then holds the requests checked below.
  ASSERT_TRUE(hook.WaitFor(Status("online"))) << server().Output();
  std::string out = device->Output();
  // The Update is answered before the device is read.
  ASSERT_NE(out.find("RESP update 2.04"), std::string::npos) << out;
  // If GET /1 were missing, find would return npos, the largest value, and this comparison would
  // still hold. The loop below closes that gap by looking for /1 again.
  EXPECT_LT(out.find("RESP update 2.04"), out.find("REQ GET /1 ")) << out;
  // The space after the object number matters: "/1 " does not match a request for /1/0/4. The
  // field observe=- shows a plain read, in contrast to the event log below.
  for (const char* object : {"/1", "/3", "/4", "/5", "/6", "/27"}) {
    EXPECT_NE(out.find(std::string("REQ GET ") + object + " cf=- accept=110 observe=- "), std::string::npos) << object;
  }
  // Observe 0 asks the device to start an observation; Observe 1, seen in the tests that cancel,
  // ends it.
  EXPECT_NE(out.find("REQ GET /20/0/4014 cf=- accept=110 observe=0 "), std::string::npos) << out;
  // Searches from this position skip the lines of the first Update, which would otherwise satisfy
  // the wait and spoil the check for absence.
  size_t mark = device->Output().size();
  device->Tell("update");
  ASSERT_TRUE(device->WaitFor("RESP update 2.04", 5s, mark));
  // A repeated read or webhook could come late, so its absence means something only after a pause.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hook.Count(Status("online")), 1);
  EXPECT_EQ(device->Output().find("REQ GET /3 ", mark), std::string::npos) << "a second Update reads nothing";

  // The cache holds the values read, numbers as numbers.
  auto data = nlohmann::json::parse(Rest("GET", std::string("/clients/") + kDeviceID).body)["data"];
  // Keys are the SenML base name joined with the entry's name: the simulator answers /3 with bn
  // "/3/0/" and n "2", which is cached as "/3/0/2".
  EXPECT_EQ(data["/3/0/2"], "S1");
  EXPECT_EQ(data["/3/0/9"], 87);
  EXPECT_EQ(data["/6/0/0"], 52.5);
  EXPECT_EQ(data["/27/0/0"], true);
  EXPECT_EQ(data["$status"]["status"], "online");

  // Notifications of the event log are cached as text and posted unchanged.
  device->Tell("notify alarm <high> & rising");
  ASSERT_TRUE(hook.WaitFor(std::string(R"({"deviceId":")") + kDeviceID +
                           R"(","data":"alarm \u003chigh\u003e \u0026 rising"})"))
      << ::testing::PrintToString(hook.Bodies());
  data = nlohmann::json::parse(Rest("GET", std::string("/clients/") + kDeviceID).body)["data"];
  EXPECT_EQ(data["/20/0/4014"], "alarm <high> & rising");
  auto list = nlohmann::json::parse(Rest("GET", "/clients").body);
  EXPECT_EQ(list["data"][kDeviceID]["observeList"], nlohmann::json::array({"/20/0/4014"}));
}

// With object 27 left out, the simulator has no such resource and the read comes back as not
// found. That answer has to count as an absent object and not as a failed read, or the device
// would never go online.
TEST_F(Lwm2mServer, DeviceWithoutObject27GoesOnline) {
  Seed(kDeviceID, kPSK);
  Start();
  auto device = Online({"--missing", "27"});
  EXPECT_NE(device->Output().find("REQ GET /6 "), std::string::npos);
}

TEST_F(Lwm2mServer, ReadFailureOtherThanAbsenceKeepsTheClientRegistered) {
  Seed(kDeviceID, kPSK);
  Start();
  // Codes are given as class * 32 + detail, so 160 is 5 * 32 + 0, the CoAP answer 5.00.
  auto device = NewDevice({"--code", "/4=160"});
  ASSERT_TRUE(device->WaitFor("EVENT connected"));
  device->Tell("register");
  ASSERT_TRUE(device->WaitFor("RESP register 2.01"));
  device->Tell("update");
  // No webhook is expected here, so the server's log is the signal that the reading has ended and
  // the state can be checked.
  ASSERT_TRUE(server().WaitForOutput("Get all client's object failed in update process: path get: /4, unexpected "
                                     "response code: InternalServerError"))
      << server().Output();
  // Objects are read in the order /1, /3, /4, /5, so a missing request for /5 shows that the
  // failure at /4 ended the sequence.
  EXPECT_EQ(device->Output().find("REQ GET /5 "), std::string::npos) << "reading stops at the failure";
  auto data = nlohmann::json::parse(Rest("GET", std::string("/clients/") + kDeviceID).body)["data"];
  EXPECT_EQ(data["$status"]["status"], "registered");
  EXPECT_TRUE(hook.Bodies().empty());
}

TEST_F(Lwm2mServer, IdleConnectionGoesOffline) {
  Seed(kDeviceID, kPSK);
  // The device sends nothing more after Online, so a lifetime of 2 makes the server drop it well
  // within the 8 s the test waits.
  Start({{"LWM2M_CLIENT_CONNECTION_LIFETIME", "2"}});
  auto device = Online();
  ASSERT_TRUE(hook.WaitFor(Status("offline"), 8s)) << server().Output();
  auto data = nlohmann::json::parse(Rest("GET", std::string("/clients/") + kDeviceID).body)["data"];
  EXPECT_EQ(data["$status"]["status"], "offline");
  EXPECT_EQ(data["$status"]["online"], false);
  EXPECT_EQ(data["/3/0/2"], "S1") << "the cache stays";
  auto list = nlohmann::json::parse(Rest("GET", "/clients").body);
  // The cached values outlive the connection but the observations do not: the list is empty
  // although the event log had been observed.
  EXPECT_EQ(list["data"][kDeviceID]["observeList"], nlohmann::json::array());
}

TEST_F(Lwm2mServer, DeregisterAnswersDeletedAndReportsOffline) {
  Seed(kDeviceID, kPSK);
  Start();
  auto device = Online();
  device->Tell("deregister");
  ASSERT_TRUE(device->WaitFor("RESP deregister 2.02")) << device->Output();
  ASSERT_TRUE(hook.WaitFor(Status("offline"))) << server().Output();
  // No mark is needed for this wait, because nothing before the de-registration sends Observe 1
  // for the event log.
  ASSERT_TRUE(device->WaitFor("REQ GET /20/0/4014 cf=- accept=110 observe=1 ")) << "the observation is cancelled";
  auto data = nlohmann::json::parse(Rest("GET", std::string("/clients/") + kDeviceID).body)["data"];
  EXPECT_EQ(data["$status"]["status"], "offline");
  auto list = nlohmann::json::parse(Rest("GET", "/clients").body);
  EXPECT_EQ(list["data"][kDeviceID]["observeList"], nlohmann::json::array());
}

// The device stops short of an Update, so its status is still "registered" when the connection
// ends. The webhook reports offline all the same, while the stored status stays as it was; compare
// the de-registration test, where it becomes "offline".
TEST_F(Lwm2mServer, ClosingARegisteredClientReportsOfflineButKeepsItsStatus) {
  Seed(kDeviceID, kPSK);
  Start();
  auto device = NewDevice();
  ASSERT_TRUE(device->WaitFor("EVENT connected"));
  device->Tell("register");
  ASSERT_TRUE(device->WaitFor("RESP register 2.01"));
  device->Tell("close");
  ASSERT_TRUE(hook.WaitFor(Status("offline"))) << server().Output();
  auto data = nlohmann::json::parse(Rest("GET", std::string("/clients/") + kDeviceID).body)["data"];
  EXPECT_EQ(data["$status"]["status"], "registered");
}

TEST_F(Lwm2mServer, ADeviceComesBackWithAnUpdateAndRegistersAgain) {
  Seed(kDeviceID, kPSK);
  Start();
  auto first = Online();
  first->Tell("close");
  ASSERT_TRUE(hook.WaitFor(Status("offline"))) << server().Output();
  // A new connection whose first request is an Update reads again and goes online.
  auto second = NewDevice({"--ep", "urn:imei:999999999999999"});
  ASSERT_TRUE(second->WaitFor("EVENT connected"));
  // This simulator has never registered, so its location is empty and it sends the Update to
  // rd/unknown. The server therefore has to find the device without help from the path.
  second->Tell("update");
  ASSERT_TRUE(second->WaitFor("RESP update 2.04")) << second->Output();
  // The webhook receiver keeps earlier bodies, and the first device already caused one online
  // message, so the test waits for the second.
  ASSERT_TRUE(hook.WaitFor(Status("online"), 10s, 2)) << server().Output();
  EXPECT_NE(second->Output().find("REQ GET /3 "), std::string::npos);
  // Registering again replaces the name and keeps the cache.
  second->Tell("register");
  ASSERT_TRUE(second->WaitFor("RESP register 2.01"));
  auto list = nlohmann::json::parse(Rest("GET", "/clients").body);
  EXPECT_EQ(list["data"][kDeviceID]["clientName"], "urn:imei:999999999999999");
  auto data = nlohmann::json::parse(Rest("GET", std::string("/clients/") + kDeviceID).body)["data"];
  // Registering takes the status back from "online" to "registered", but the values read after the
  // Update are still there.
  EXPECT_EQ(data["$status"]["status"], "registered");
  EXPECT_EQ(data["/3/0/2"], "S1");
}

TEST_F(Lwm2mServer, StatusWebhookIsRetriedUntilItAnswers) {
  Seed(kDeviceID, kPSK);
  // The refusal is set before the device connects, so that the very first status message already
  // fails.
  hook.Answer(500);
  Start();
  auto device = NewDevice();
  ASSERT_TRUE(device->WaitFor("EVENT connected"));
  device->Tell("register");
  ASSERT_TRUE(device->WaitFor("RESP register 2.01"));
  device->Tell("update");
  // Attempts after 0 s and 1 s fail; the third, 2 s later, is answered.
  ASSERT_TRUE(hook.WaitFor(Status("online"), 5s, 2));
  hook.Answer(204);
  ASSERT_TRUE(hook.WaitFor(Status("online"), 5s, 3));
  EXPECT_NE(server().Output().find("Failed to send status (attempt 2)"), std::string::npos);
  // The pause is longer than the 2 s gap before the third attempt, so a retry at the same pace
  // would be counted.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(hook.Count(Status("online")), 3) << "no attempt after the success";
}

// ---- REST operations on a connected device

struct OpCase {
  const char* name;
  std::string body;
  std::string query;
  int status;
  std::string answer;   // exact body; "*" for any
  std::string request;  // a line the device must have seen; empty for none
};

// The cases share one device and run in order, and the steps after the table build on them: the
// observation of /3/0/9 made by "observe with attributes" is the one repeated and cancelled at the
// end.
TEST_F(Lwm2mServer, Operations) {
  Seed(kDeviceID, kPSK);
  Start();
  // 133 is 4 * 32 + 5, the CoAP answer 4.05, which the API passes on as MethodNotAllowed.
  auto device = Online({"--code", "/1/0/4=133"});
  // Numbers are written as text, so 300 arrives as three bytes. In "attributes only numbers" the
  // query pmin=1%26lt%3D5 decodes to the single value "1&lt=5", which would reach the device as a
  // second attribute lt=5 if it were passed on; the request has to fail instead.
  const OpCase cases[] = {
      {"execute", R"({"action":"exe","path":"/3/0/4"})", "", 200, "", "REQ POST /3/0/4 cf=0 accept=- observe=- query= size=0 payload="},
      {"execute not allowed", R"({"action":"exe","path":"/1/0/4"})", "", 400,
       R"({"error":"post path: /1/0/4, unexpected response code: MethodNotAllowed"})", "REQ POST /1/0/4 "},
      {"execute outside the table", R"({"action":"exe","path":"/3/0/5"})", "", 400,
       R"({"error":"the resource is not support"})", ""},
      {"write", R"({"action":"write","path":"/1/0/1","value":300})", "", 200, "",
       "REQ PUT /1/0/1 cf=0 accept=- observe=- query= size=3 payload=300"},
      {"write text", R"({"action":"write","path":"/5/0/1","value":"coap://fw/1.bin"})", "", 200, "",
       "REQ PUT /5/0/1 cf=0 accept=- observe=- query= size=15 payload=coap://fw/1.bin"},
      {"write outside the table", R"({"action":"write","path":"/3/0/1","value":1})", "", 400,
       R"({"error":"the path is not support"})", ""},
      {"unknown action", R"({"action":"Read","path":"/3"})", "", 400, "", ""},
      {"read json", R"({"action":"read","path":"/3"})", "", 200,
       R"({"data":{"/3/0/0":"Maker","/3/0/1":"M1","/3/0/2":"S1","/3/0/9":87}})", ""},
      {"observe with attributes", R"({"action":"observe","path":"/3/0/9"})", "?pmin=10&pmax=60", 200, "",
       "REQ PUT /3/0/9 cf=- accept=- observe=- query=pmin=10&pmax=60 size=0"},
      {"attributes only numbers", R"({"action":"observe","path":"/3/0/9"})", "?pmin=1%26lt%3D5&pmax=60", 400,
       R"({"error":"pre write attribute path: /3/0/9, err: invalid attribute value: pmin=1\u0026lt=5 pmax=60"})", ""},
      {"observe event log", R"({"action":"observe","path":"/20/0/4014"})", "", 200, "", ""},
      {"discover", R"({"action":"discover","path":"/3"})", "", 200, R"({"data":"\u003c/3\u003e,\u003c/3/0\u003e"})",
       "REQ GET /3 cf=- accept=40 "},
      {"cancel what is not observed", R"({"action":"observeCancel","path":"/4"})", "", 200, "", ""},
      {"body not JSON", "nonsense", "", 400, "*", ""},
      {"empty body", "", "", 400, R"({"error":"EOF"})", ""},
  };
  for (const auto& c : cases) {
    // The mark is taken before the operation, so a matching line from an earlier case cannot
    // satisfy this one.
    size_t mark = device->Output().size();
    auto a = Operate(c.body, c.query);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.answer != "*") {
      EXPECT_EQ(a.body, c.answer) << c.name;
    }
    // An empty request means that the device side is not checked; it does not assert that the
    // device saw nothing.
    if (!c.request.empty()) {
      EXPECT_TRUE(device->WaitFor(c.request, 3s, mark)) << c.name << "\n" << device->Output().substr(mark);
    }
  }
  // The observation was made once; a second observe writes the attributes again only.
  std::string out = device->Output();
  size_t first = out.find("REQ GET /3/0/9 cf=- accept=110 observe=0 ");
  ASSERT_NE(first, std::string::npos) << out;
  size_t mark = out.size();
  auto again = Operate(R"({"action":"observe","path":"/3/0/9"})", "?pmin=10&pmax=60");
  EXPECT_EQ(again.status, 200);
  ASSERT_TRUE(device->WaitFor("REQ PUT /3/0/9 cf=- accept=- observe=- query=pmin=10&pmax=60", 3s, mark));
  // The PUT has arrived by now; the pause gives an unwanted second GET time to show up before the
  // search.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(device->Output().find("REQ GET /3/0/9", mark), std::string::npos);
  // This search has no mark on purpose: it covers the "observe event log" case in the table as
  // well.
  EXPECT_EQ(device->Output().find("REQ PUT /20/0/4014"), std::string::npos) << "the event log gets no attributes";
  // Cancel sends the observation's GET with Observe 1 and forgets it.
  EXPECT_EQ(Operate(R"({"action":"observeCancel","path":"/3/0/9"})").status, 200);
  EXPECT_TRUE(device->WaitFor("REQ GET /3/0/9 cf=- accept=110 observe=1 ", 3s, mark));
  auto list = nlohmann::json::parse(Rest("GET", "/clients").body);
  // What remains is the event log observation, which the server made by itself when the device
  // came online.
  EXPECT_EQ(list["data"][kDeviceID]["observeList"], nlohmann::json::array({"/20/0/4014"}));
}

TEST_F(Lwm2mServer, OpaqueReadDiscoverRefusalAndReadAllWithoutObject27) {
  Seed(kDeviceID, kPSK);
  Start();
  auto device = Online({"--missing", "27"});
  auto opaque = common::testing::Curl({"-X", "POST", std::string("http://127.0.0.1:8001/clients/") + kDeviceID,
                                       "--data-binary", R"({"action":"read","path":"/5/0/0","format":"OPAQUE"})"});
  EXPECT_EQ(opaque.status, 200);
  // The length is given because the literal holds a zero byte: without it the string would end
  // after "BIN" and not have its 6 bytes.
  EXPECT_EQ(opaque.body, std::string("BIN\x00\x01\xff", 6));
  EXPECT_NE(opaque.headers.find("Content-Disposition: attachment; filename=lwm2mClient.tar"), std::string::npos);
  EXPECT_NE(opaque.headers.find("Content-Type: application/octet-stream"), std::string::npos);

  auto discover = Operate(R"({"action":"discover","path":"/27"})");
  EXPECT_EQ(discover.status, 400);
  EXPECT_EQ(discover.body, R"({"error":"discover path: /27, unexpected response code: NotFound"})");

  auto all = Operate(R"({"action":"readAll","path":""})");
  EXPECT_EQ(all.status, 400);
  // The errors come as a list, here with one entry. The absence that did not keep the device from
  // going online is reported when the caller asks for everything.
  EXPECT_EQ(all.body, R"({"error":["path get: /27, unexpected response code: NotFound"]})");
  auto data = nlohmann::json::parse(Rest("GET", std::string("/clients/") + kDeviceID).body)["data"];
  EXPECT_EQ(data["/6/0/1"], 13.25);
}

TEST_F(Lwm2mServer, ClientLookupErrors) {
  Seed(kDeviceID, kPSK);
  Start();
  // These cases run before any device connects. The id is seeded but not registered, so a
  // well-formed id gives 404, while a malformed one gives 400.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/clients/not-a-uuid", "", 400, R"({"error":"Invalid client id format"})"},
      {"GET", std::string("/clients/") + kDeviceID, "", 404, R"({"error":"client addr not found"})"},
      {"POST", "/clients/not-a-uuid", R"({"action":"exe","path":"/3/0/4"})", 400,
       R"({"error":"Invalid client id format"})"},
      {"POST", std::string("/clients/") + kDeviceID, R"({"action":"exe","path":"/3/0/4"})", 404,
       R"({"error":"client addr not found"})"},
      {"DELETE", "/clients/not-a-uuid", "", 400, "*"},
      {"GET", "/health", "", 404, "*"},
  };
  for (const auto& c : cases) {
    auto a = Rest(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.answer != "*") {
      EXPECT_EQ(a.body, c.answer) << c.path;
    }
  }
  // The device has to be online here: otherwise the 404 for the upper-case id would only repeat
  // the unregistered case above.
  auto device = Online();
  std::string upper = kDeviceID;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Rest("GET", "/clients/" + upper).status, 404) << "registry keys are canonical";
  // curl -I sends a HEAD request, which is answered with 200, while the GET for the same path in
  // the table gives 404.
  auto head = common::testing::Curl({"-I", "http://127.0.0.1:8001/health"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(server().Output().find("/health"), std::string::npos) << "no access-log line for /health";
  // A decoded line feed in the path stays inside its access-log line.
  EXPECT_EQ(Rest("GET", "/clients/x%0A%5BGIN%5D%20forged%22").status, 400);
  ASSERT_TRUE(server().WaitForOutput(R"("/clients/x\n[GIN] forged\"")", 5s)) << server().Output();
  EXPECT_EQ(server().Output().find("\n[GIN] forged"), std::string::npos) << server().Output();
}

TEST_F(Lwm2mServer, Upload) {
  Seed(kDeviceID, kPSK);
  Start();
  // 132 is 4 * 32 + 4, so the device answers 4.04 on this path although the resource exists.
  auto device = Online({"--code", "/19/0/0/0=132"});
  std::filesystem::path file = dir().path() / "app.bin";
  {
    // The inner scope closes the stream, so all 5000 bytes are in the file before curl opens it.
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 5000; ++i) out.put(static_cast<char>('a' + i % 26));
  }
  auto upload = [&](std::vector<std::string> fields) {
    std::vector<std::string> args = {"-X", "POST", std::string("http://127.0.0.1:8001/clients/") + kDeviceID + "/upload"};
    for (auto& f : fields) args.insert(args.end(), {"-F", f});
    return common::testing::Curl(args);
  };
  auto ok = upload({"file=@" + file.string(), "path=/5/0/0"});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // 5000 bytes do not fit into one CoAP block, so size=5000 in a single REQ line shows that the
  // parts were put together again on the device.
  EXPECT_TRUE(device->WaitFor("REQ PUT /5/0/0 cf=42 accept=- observe=- query= size=5000 payload=abcdefghij", 5s))
      << device->Output();
  auto refused = upload({"file=@" + file.string(), "path=/19/0/0/0"});
  // A refusal by the device gives 500 on an upload, where the operations above give 400.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"upload path: /19/0/0/0, unexpected response code: NotFound"})");
  auto noFile = upload({"path=/5/0/0"});
  EXPECT_EQ(noFile.status, 400);
  // The bad paths are an empty one, one with five segments, one with a letter for a number, one
  // without the leading slash, and one with a number above 65535. Four segments are still
  // accepted, as /19/0/0/0 shows.
  for (const char* bad : {"path=", "path=/5/0/0/1/2", "path=/5/x", "path=5/0/0", "path=/70000"}) {
    auto a = upload({"file=@" + file.string(), bad});
    EXPECT_EQ(a.status, 400) << bad << " " << a.body;
  }
  // Uploads are bounded: a file past the limit never reaches the device.
  std::filesystem::path big = dir().path() / "big.bin";
  // resize_file needs an existing file. The left side of the comma creates it through a temporary
  // stream, and the right side hands over the path; the file then grows to 9 MiB without any data
  // being written.
  std::filesystem::resize_file((std::ofstream(big), big), 9 * 1024 * 1024);
  size_t mark = device->Output().size();
  auto tooBig = upload({"file=@" + big.string(), "path=/5/0/0"});
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(device->Output().find("REQ PUT", mark), std::string::npos);
}

TEST_F(Lwm2mServer, ASlowDeviceIsWaitedForWithinTheDeadline) {
  Seed(kDeviceID, kPSK);
  Start();
  // The device answers 2.5 s late, past the first acknowledgement time-out:
  // the answer still counts within the request's 10 s.
  auto device = Online({"--delay", "/3/0/4=2500"});
  auto a = Operate(R"({"action":"exe","path":"/3/0/4"})");
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(Lwm2mServer, DeleteOneDevice) {
  Seed(kDeviceID, kPSK);
  Start();
  auto device = Online();
  size_t mark = device->Output().size();
  // Any written form of the id removes the canonical registry entry.
  auto a = Rest("DELETE", std::string("/clients/") + kDeviceHex);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  // The list is read straight after the answer, without polling: a single deletion is complete
  // when 204 arrives, unlike the bulk deletion below.
  EXPECT_EQ(Rest("GET", "/clients").body, R"({"data":{}})");
  EXPECT_FALSE(Handshake(kDeviceID, kPSK)) << "the record is gone";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(device->Output().find("REQ ", mark), std::string::npos) << "nothing is sent to the device";
}

TEST_F(Lwm2mServer, DeleteDevicesInBulk) {
  Seed(kDeviceID, kPSK);
  Seed("1c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d", "other", "S2");
  Start();
  auto device = Online();
  EXPECT_EQ(Rest("DELETE", "/clients", R"({"deviceIdList":[]})").status, 204);
  EXPECT_EQ(Rest("DELETE", "/clients", R"({"deviceIdList":["nope"]})").status, 400);
  EXPECT_TRUE(Handshake(kDeviceID, kPSK)) << "a refused list deletes nothing";
  // The two ids differ in more than spelling: the first belongs to a connected device, the second
  // has a seeded record but no registration. Both records must go.
  auto a = Rest("DELETE", "/clients",
                std::string(R"({"deviceIdList":[")") + kDeviceHex + R"(","1c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d"]})");
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(device->WaitFor("REQ POST /1/0/4 cf=0 ", 5s)) << "the device's server object is disabled";
  // The 204 may come before the registry is empty, so the list is polled for 50 rounds with 100 ms
  // between them, about 5 s.
  for (int i = 0; i < 50 && Rest("GET", "/clients").body != R"({"data":{}})"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Rest("GET", "/clients").body, R"({"data":{}})");
  EXPECT_FALSE(Handshake(kDeviceID, kPSK));
  EXPECT_FALSE(Handshake("1c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d", "other"));
}

TEST_F(Lwm2mServer, BulkDeletionOfManyUnregisteredIdsKeepsTheServerUp) {
  Seed(kDeviceID, kPSK);
  Start();
  auto device = Online();
  // Ids that name no registered client get no device request and no task:
  // a long list costs the server one lookup each.
  std::string body = R"({"deviceIdList":[")" + std::string(kDeviceID) + "\"";
  for (int i = 0; i < 30000; ++i) body += fmt::format(R"(,"{:08x}-0000-4000-8000-000000000000")", i);
  body += "]}";
  std::filesystem::path file = dir().path() / "ids.json";
  // The temporary stream is closed at the end of this statement, so the file is complete when curl
  // reads it. The body goes through a file because it is too long for a command-line argument.
  std::ofstream(file) << body;
  auto a = common::testing::Curl({"--max-time", "30", "-X", "DELETE", "http://127.0.0.1:8001/clients", "-H",
                                  "Content-Type: application/json", "--data-binary", "@" + file.string()});
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_TRUE(device->WaitFor("REQ POST /1/0/4 cf=0 ", 5s)) << "the registered one is disabled";
  for (int i = 0; i < 50 && Rest("GET", "/clients").body != R"({"data":{}})"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Rest("GET", "/clients").body, R"({"data":{}})");
  EXPECT_TRUE(server().Running()) << server().Output().substr(0, 4000);
}

// ---- start and stop

TEST(Lwm2mServerStart, RefusalsAtStart) {
  common::testing::TempDir dir;
  // Each case sets up what it is not about: the database cases supply a certificate value, so that
  // the start gets as far as the database, and the certificate case has a usable DB_PATH.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string message;
  } cases[] = {
      {"no certificate", {{"DB_PATH", (dir.path() / "a.db").string()}}, {"X509_ZORV_SORQG2_PIC_CERT"},
       "X509_ZORV_SORQG2_PIC_CERT not setting"},
      {"bad DB_PATH", {{"DB_PATH", (dir.path() / "missing" / "a.db").string()}, {"X509_ZORV_SORQG2_PIC_CERT", "x"}},
       {}, "Database Setup failed."},
      {"unset DB_PATH", {{"X509_ZORV_SORQG2_PIC_CERT", "x"}}, {"DB_PATH"}, "Database Setup failed."},
  };
  for (const auto& c : cases) {
    common::testing::ProcessOptions options;
    options.program = common::testing::BuildPath("lwm2m-server/lwm2m-server");
    options.workdir = dir.path();
    options.env = c.env;
    options.unset = c.unset;
    auto result = common::testing::RunProgram(options, 10s);
    EXPECT_NE(result.status, 0) << c.name;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << ": " << result.output;
  }
}

TEST_F(Lwm2mServer, SigtermEndsWithStatusZeroAndNoOffline) {
  Seed(kDeviceID, kPSK);
  Start();
  auto device = Online();
  server().Signal(SIGTERM);
  auto status = server().Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The count is taken after the process has ended, so no later webhook can follow.
  EXPECT_EQ(hook.Count(Status("offline")), 0);
}

}  // namespace
}  // namespace lwm2m::testing
