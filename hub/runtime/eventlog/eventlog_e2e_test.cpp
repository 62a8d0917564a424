// The event log in the running daemon, reached with real clients: mosquitto
// on the bus, curl for the REST routes and the Server-Sent Events stream, a
// compiled WebSocket client for the WebSocket form. Each case runs in a network
// namespace of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/testing/daemon.hpp"
#include "common/testing/regex.hpp"
#include "common/testing/tempdir.hpp"
#include "common/testing/websocket_client.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

namespace fs = std::filesystem;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;
using common::testing::SourcePath;
using common::testing::TempDir;
using common::testing::WebSocketClient;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The settings file SetUp writes carries a password but no user name, so this name has to be one
// the daemon already accepts.
constexpr const char* kUser = "prax-ipc";
// The bus takes no built-in password: the install sets its own.
constexpr const char* kPassword = "e2e-bus-secret";
// The port is fixed and repeated in the WebSocket clients below. Parallel cases don't collide on
// it because each has its own network namespace.
constexpr const char* kApi = "http://127.0.0.1:59000";

// Gives each case a fresh daemon on a temporary install tree and an admin session. Cases can
// therefore count on event ids starting at 1 and on default retention settings.
class PraxEventsTest : public ::testing::Test {
 protected:
  // The tree has to be complete before the process starts, and the login can't be tried before the
  // daemon reports that it is ready. A failed assertion here keeps the case body from running.
  void SetUp() override {
    fs::copy(SourcePath("hub/default"), root_ / "default", fs::copy_options::recursive);
    fs::create_directories(root_ / "conf/runtime/ipcServer");
    // Written before the start, so the daemon finds this password when it first reads its
    // settings; Publish and the subscriber log in with the same one.
    common::testing::WriteFile(root_ / "conf/runtime/ipcServer/settings.json",
                               std::string(R"({"password":")") + kPassword + R"("})");
    hub::testing::PrepareInstallRoot(root_.path());
    // KELDPATH points the daemon at the temporary tree. TZ=UTC makes local time stamps end in "Z",
    // which the CSV case matches literally.
    daemon_ = std::make_unique<Process>(
        ProcessOptions{.program = BuildPath("hub/prax"),
                       .args = {"daemon"},
                       .env = {{"KELDPATH", root_.path().string()}, {"TZ", "UTC"}}});
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ")) << daemon_->Output();
    // The API server answers only an authenticated caller.
    auto login =
        RunProgram({.program = "/usr/bin/curl",
                    .args = {"-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                             R"({"name":"admin","password":"pyxel@748"})", std::string(kApi) + "/auth"}});
    // A JSON object without /data/token yields an empty string, so a refused login fails on the
    // next line with the server's reply in the message.
    token_ = json::parse(login.output, nullptr, false).value("/data/token"_json_pointer, "");
    ASSERT_FALSE(token_.empty()) << login.output;
  }
  // Waiting for exit status 0 makes each case a check of orderly shutdown too, whatever streams or
  // events it left behind.
  void TearDown() override {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Output();
  }

  // Returns when mosquitto_pub has exited, which says nothing about storage; callers follow up
  // with WaitForEvents or wait on a stream. The assertion leaves just this helper, so a case runs
  // on after a failed publish.
  void Publish(const std::string& topic, const std::string& message) {
    auto r = RunProgram({.program = "/usr/bin/mosquitto_pub",
                         .args = {"-h", "127.0.0.1", "-p", "59001", "-u", kUser, "-P", kPassword, "-t", topic,
                                  "-m", message}});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Waits until the list holds `n` events.
  json WaitForEvents(size_t n) {
    json body;
    // Up to 100 tries with 50 ms between them, so about 5 s plus the time curl takes. On timeout
    // the last reply is returned as it is, which is why callers check the size themselves. The
    // list is asked for without a limit and then holds at most 100 events, so a larger `n` is
    // never reached.
    for (int i = 0; i < 100; ++i) {
      body = json::parse(Curl({"-s", std::string(kApi) + "/events"}).output, nullptr, false);
      // An error reply is an object without "data"; the lookup then adds a null, whose size is 0,
      // and the polling goes on.
      if (body.is_object() && body["data"].size() >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    return body;
  }
  // Puts the admin's bearer token in front of the given arguments. Requests for another account
  // must call curl directly, as the session case does.
  common::testing::RunResult Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-H", "Authorization: Bearer " + token_});
    return RunProgram({.program = "/usr/bin/curl", .args = std::move(args)});
  }
  // A one-shot token that opens one WebSocket upgrade.
  std::string WebSocketToken() {
    auto issued = Curl({"-s", std::string(kApi) + "/auth/websocket-token"});
    return json::parse(issued.output, nullptr, false).value("/data/token"_json_pointer, "");
  }
  // Appends a space and the status to the body, so one string comparison covers both, as in
  // `{"error":...} 400`.
  std::string Get(const std::string& pathAndQuery) {
    return Curl({"-s", "-w", " %{http_code}", std::string(kApi) + pathAndQuery}).output;
  }

  // Declared before daemon_, so it is destroyed after it: the directory outlives the process that
  // writes into it.
  TempDir root_;
  std::unique_ptr<Process> daemon_;
  std::string token_;
};

// Follows one event over the whole path: published raw, formed from the catalogue, announced on
// the bus, then read back through the REST list.
TEST_F(PraxEventsTest, AnEventFromOutsideIsFormedStoredListedAndAnnounced) {
  // "-C 1" ends the subscriber after one message, so its exit doubles as the signal that the
  // announcement came. "-v" prints the topic before the payload.
  Process sub({.program = "/usr/bin/mosquitto_sub",
               .args = {"-h", "127.0.0.1", "-p", "59001", "-u", kUser, "-P", kPassword, "-t", "events/log/#",
                        "-v", "-C", "1"}});
  // mosquitto_sub prints nothing once it is subscribed, so a fixed pause has to do. Without it the
  // announcement could go out before anyone listens.
  std::this_thread::sleep_for(300ms);  // the subscription is in place
  Publish("events/raw/10004", R"({"code":10004,"source":"auth","sourceIp":"192.0.2.7","variables":["bob"]})");
  ASSERT_EQ(sub.Wait(5s), 0) << sub.Output();
  // The announcement is matched in two halves because the time stamp between them is the daemon's
  // real clock.
  EXPECT_THAT(sub.Output(), HasSubstr(R"(events/log/10004 {"id":1,"timestamp":")"));
  EXPECT_THAT(sub.Output(),
              HasSubstr(R"(","message":"Account bob be created.","severity":"inform","code":10004,)"
                        R"("source":"auth","sourceIp":"192.0.2.7","variables":["bob"]})"));

  json list = WaitForEvents(1);
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["total"], 1);
  // The request named neither limit nor offset, so 100 and 0 are the defaults the server reports
  // back.
  EXPECT_EQ(list["limit"], 100);
  EXPECT_EQ(list["offset"], 0);
  EXPECT_EQ(list["data"][0]["message"], "Account bob be created.");
  EXPECT_EQ(list["data"][0]["variables"], json::array({"bob"}));

  std::string profile = Get("/events/profile");
  // Get added a space and three digits, as in " 200"; those 4 characters are cut off to leave
  // plain JSON.
  json catalogue = json::parse(profile.substr(0, profile.size() - 4));
  ASSERT_EQ(catalogue["data"]["events"].size(), 103u);
  // The json type keeps its keys sorted, so this dump pins the names and values but not the order
  // in which the server sent them.
  EXPECT_EQ(catalogue["data"]["events"][0].dump(),
            R"({"code":10001,"message":"Role %v be created.","severity":"inform"})");
  // Index 102 is the last of the 103 entries, so together with entry 0 both ends of the list are
  // pinned.
  EXPECT_EQ(catalogue["data"]["events"][102]["code"], 3010092);
  EXPECT_EQ(catalogue["data"]["severities"], json::array({"critical", "warning", "inform"}));
}

// Sends three events that fail at different steps, then a good one: broken JSON, a code the
// catalogue lacks, and two values for a message with one marker. The good one comes last, so its
// appearance in the list shows that the service survived the others.
TEST_F(PraxEventsTest, BadInputOnTheBusIsDroppedWithALogLineAndTheServiceGoesOn) {
  Publish("events/raw/1", "{broken");
  Publish("events/raw/77", R"({"code":77})");
  Publish("events/raw/10001", R"({"code":10001,"variables":["a","b"]})");
  Publish("events/raw/10009", R"({"code":10009,"source":"after"})");
  json list = WaitForEvents(1);
  // Exactly one entry, and it is the good one: none of the three before it was stored even in
  // part.
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["source"], "after");
  std::string out = daemon_->Output();
  EXPECT_THAT(
      out,
      HasSubstr("unmarshal eventlog entry failed: invalid character in JSON text  service=runtime.eventMgr"));
  EXPECT_THAT(out, HasSubstr("add eventlog entry failed: the event log is not in profiles"));
  EXPECT_THAT(out, HasSubstr("add eventlog entry failed: variables count mismatch with message format"));
}

TEST_F(PraxEventsTest, BadFilterValuesAnswerTheirTexts) {
  EXPECT_EQ(Get("/events?limit=abc"), R"({"error":{"code":400,"message":"Could not parse limit"}} 400)");
  EXPECT_EQ(Get("/events?limit=-1"), R"({"error":{"code":400,"message":"Limit is not positive"}} 400)");
  // 3000000000 is above 2147483647, the largest signed 32-bit value, and is answered as
  // unparsable. The -5 below does parse and is refused for its sign, hence the other text.
  EXPECT_EQ(Get("/events?offset=3000000000"),
            R"({"error":{"code":400,"message":"Could not parse offset"}} 400)");
  EXPECT_EQ(Get("/events?offset=-5"), R"({"error":{"code":400,"message":"Offset is not positive"}} 400)");
  // The list is split at the comma without trimming: "%20" leaves a space in front of "critical",
  // and the quoted value in the error shows it. The next check shows that case counts as well.
  EXPECT_EQ(Get("/events?severities=warning,%20critical"),
            R"({"error":{"code":400,"message":"Invalid log severity ' critical'"}} 400)");
  EXPECT_EQ(Get("/events?severities=Warning"),
            R"({"error":{"code":400,"message":"Invalid log severity 'Warning'"}} 400)");
  // A name that isn't a number is no error, unlike a bad severity: the status is 200. Nothing was
  // published in this case, so the total is 0.
  EXPECT_THAT(Get("/events?severities=warning,critical&names=abc"), HasSubstr(R"("total":0} 200)"));
}

// The first page sets a cookie with a time bound, and later pages that send it back leave out
// events stored since. Newest come first, so the pages are ids 3, 2 and then 1. Without the bound
// the late event would shift them, and offset 2 would give ids 2 and 1 with a total of 4.
TEST_F(PraxEventsTest, LaterPagesKeepToTheEventsOfTheFirst) {
  for (int i = 0; i < 3; ++i) Publish("events/raw/10009", R"({"code":10009})");
  WaitForEvents(3);
  auto jar = (root_ / "cookies").string();
  auto first = Curl({"-s", "-c", jar, std::string(kApi) + "/events?limit=2"});
  EXPECT_THAT(common::testing::ReadFile(jar), HasSubstr("queryCreatedAfter"));
  Publish("events/raw/10009", R"({"code":10009,"source":"late"})");
  // The late event must be stored before the second page is asked for, or the page would look
  // right without the bound. This helper sends no cookie, so it sees all four.
  WaitForEvents(4);
  json second = json::parse(Curl({"-s", "-b", jar, std::string(kApi) + "/events?limit=2&offset=2"}).output);
  EXPECT_EQ(second["total"], 3);
  ASSERT_EQ(second["data"].size(), 1u);
  EXPECT_EQ(second["data"][0]["id"], 1);
  // A cookie value that is no time gives an empty result, neither an error nor an unbounded list.
  json junk = json::parse(
      Curl({"-s", "-b", "queryCreatedAfter=yesterday", std::string(kApi) + "/events?limit=2&offset=2"})
          .output);
  EXPECT_EQ(junk["total"], 0);
}

TEST_F(PraxEventsTest, DownloadGivesTheCsvFile) {
  Publish("events/raw/10004", R"({"code":10004,"source":"a,b","variables":["x"]})");
  WaitForEvents(1);
  // The log holds one event, so an offset of 10 would skip it; the row expected below shows that a
  // download ignores limit and offset.
  auto r = Curl({"-s", "-i", std::string(kApi) + "/events?download=1&limit=5&offset=10"});
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(r.output, HasSubstr("Content-Type: text/csv\r\n"));
  EXPECT_THAT(r.output, HasSubstr("Content-Description: File Transfer\r\n"));
  EXPECT_TRUE(common::testing::RegexSearch(
      r.output,
      common::testing::Regex(
          "Content-Disposition: attachment; filename=\"eventlog-\\d{4}-\\d\\d-\\d\\dT\\d{6}\\.csv\"\r\n")))
      << r.output;
  // The blank line anchors the match at the start of the body and "$" at its end, so the file is
  // the header and one row. The source is quoted because it contains a comma, and the absent
  // address leaves an empty field between two commas.
  EXPECT_TRUE(common::testing::RegexSearch(
      r.output, common::testing::Regex("\r\n\r\nid,code,severity,message,source,sourceIp,timestamp\n"
                                       "1,10004,inform,Account x be created\\.,\"a,b\",,"
                                       "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n$")))
      << r.output;
}

// Opens three readers that differ in history and filter, then publishes two events. Ids are 1 for
// the history event, 2 for the inform event 10004 and 3 for the critical event 10010.
TEST_F(PraxEventsTest, TheLiveStreamReachesSeveralReadersAtOnce) {
  Publish("events/raw/10009", R"({"code":10009,"source":"history"})");
  WaitForEvents(1);
  // "-N" stops curl from buffering, so events show up as they arrive, and "-i" keeps the headers
  // in the output for the checks at the end. The time limit ends a stream that the server would
  // hold open.
  auto reader = [&](const std::string& query) {
    return std::make_unique<Process>(
        ProcessOptions{.program = "/usr/bin/curl",
                       .args = {"-s", "-N", "-i", "--max-time", "8", "-H", "Authorization: Bearer " + token_,
                                std::string(kApi) + query}});
  };
  auto a = reader("/events?monitor&limit=1");
  auto b = reader("/events?monitor");
  auto critical = reader("/events?monitor&severities=critical");
  // The greeting tells that a reader is attached. Publishing before all three have it could let
  // one of them miss a live event.
  ASSERT_TRUE(a->WaitForOutput(": connected\n\n", 5s)) << a->Output();
  ASSERT_TRUE(b->WaitForOutput(": connected\n\n", 5s)) << b->Output();
  ASSERT_TRUE(critical->WaitForOutput(": connected\n\n", 5s));
  Publish("events/raw/10004", R"({"code":10004,"variables":["live"]})");
  Publish("events/raw/10010", R"({"code":10010,"variables":["locked"]})");
  // Waits for the second event and then looks for the first: once id 3 has arrived, id 2 must be
  // in the output as well.
  for (auto* p : {a.get(), b.get()}) {
    ASSERT_TRUE(p->WaitForOutput("Account locked be locked.", 5s)) << p->Output();
    EXPECT_THAT(p->Output(), HasSubstr("id:2\nevent:message\ndata:{\"id\":2,"));
    EXPECT_THAT(p->Output(), HasSubstr("\"message\":\"Account live be created.\""));
  }
  EXPECT_THAT(a->Output(), HasSubstr("id:1\nevent:message\ndata:{\"id\":1,"));
  // Without a limit a stream starts with live events; the stored id 1 is sent to reader `a`, which
  // asked for one event of history.
  EXPECT_THAT(b->Output(), Not(HasSubstr("id:1\n")));
  // The critical event was published after the inform one, so its arrival makes the absence of
  // "live be created" conclusive and not just early.
  ASSERT_TRUE(critical->WaitForOutput("Account locked be locked.", 5s));
  EXPECT_THAT(critical->Output(), Not(HasSubstr("live be created")));
  // A stream must not be cached or held back on its way: "X-Accel-Buffering: no" asks a buffering
  // reverse proxy to pass each event on at once, and the connection has to stay open.
  for (auto* p : {a.get(), b.get(), critical.get()}) {
    EXPECT_THAT(p->Output(), HasSubstr("Content-Type: text/eventlog-stream\r\n"));
    EXPECT_THAT(p->Output(), HasSubstr("Cache-Control: no-cache\r\n"));
    EXPECT_THAT(p->Output(), HasSubstr("X-Accel-Buffering: no\r\n"));
    EXPECT_THAT(p->Output(), HasSubstr("Connection: keep-alive\r\n"));
    EXPECT_THAT(p->Output(), Not(HasSubstr("Connection: close")));
  }
}

TEST_F(PraxEventsTest, TheWebSocketFormDeliversTheSameEvents) {
  Publish("events/raw/10009", R"({"code":10009,"source":"history"})");
  WaitForEvents(1);
  WebSocketClient client({.port = 59000});
  ASSERT_TRUE(client.Open("/events?monitor&limit=1&token=" + WebSocketToken())) << client.Error();
  // A failed read is recorded and turned into JSON null, so the field checks after it fail in
  // their turn instead of throwing on a missing value.
  auto read = [&] {
    auto message = client.Read();
    EXPECT_TRUE(message) << client.Error();
    return json::parse(message.value_or("null"));
  };
  // Reading the history event first also proves that the stream is in place before the live event
  // is published.
  json history = read();
  EXPECT_EQ(history["id"], 1);
  EXPECT_EQ(history["source"], "history");
  // The text occurs in both the message and the variables, so the encoded event is over 12000
  // bytes, yet well below the 64 KiB taken from the bus.
  std::string big(6000, 'v');  // its "data:" line is longer than 4096 bytes
  Publish("events/raw/10004", R"({"code":10004,"variables":[")" + big + R"("]})");
  json live = read();
  EXPECT_EQ(live["id"], 2);
  EXPECT_EQ(live["message"], "Account " + big + " be created.");
  EXPECT_TRUE(client.Close()) << client.Error();

  // The token is fresh, so the 403 comes from the foreign origin and not from the session.
  WebSocketClient foreign({.port = 59000, .origin = "http://elsewhere"});
  EXPECT_FALSE(foreign.Open("/events?monitor&token=" + WebSocketToken()));
  EXPECT_EQ(foreign.Status(), 403u);
}

// The admin creates an account, opens both kinds of stream under it and deactivates it. The
// admin's own session stays valid throughout and is used to change the account and to publish and
// count events afterwards.
TEST_F(PraxEventsTest, StreamsEndWithTheSessionTheyWereOpenedUnder) {
  // A second account that may read everything.
  json role =
      json::parse(Curl({"-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                        R"({"name":"watchers","permissions":["PERM_ALL_RO"]})", std::string(kApi) + "/roles"})
                      .output,
                  nullptr, false);
  ASSERT_TRUE(role.contains("data")) << role.dump();
  // The nested braces make "roles" an array of one object, [{"id":N}], with the id taken from the
  // role just created.
  json user = json::parse(Curl({"-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                json{{"name", "watcher"},
                                     {"password", "Passw0rd!"},
                                     {"isActive", true},
                                     {"roles", {{{"id", role["data"]["id"]}}}}}
                                    .dump(),
                                std::string(kApi) + "/users"})
                              .output,
                          nullptr, false);
  ASSERT_TRUE(user.contains("data")) << user.dump();
  const std::string userPath = "/users/" + std::to_string(user["data"]["id"].get<int64_t>());
  auto login =
      RunProgram({.program = "/usr/bin/curl",
                  .args = {"-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                           R"({"name":"watcher","password":"Passw0rd!"})", std::string(kApi) + "/auth"}});
  const std::string watcher = json::parse(login.output, nullptr, false).value("/data/token"_json_pointer, "");
  ASSERT_FALSE(watcher.empty()) << login.output;
  // Curl would send the admin's token, so requests under the watcher's session are built here.
  auto asWatcher = [&](const std::string& path) {
    return RunProgram({.program = "/usr/bin/curl",
                       .args = {"-s", "-H", "Authorization: Bearer " + watcher, std::string(kApi) + path}});
  };
  // The token is issued to the watcher's session and therefore stands or falls with it.
  auto oneShot = [&] {
    return json::parse(asWatcher("/auth/websocket-token").output, nullptr, false)
        .value("/data/token"_json_pointer, "");
  };

  // Both stream forms open under the watcher's session, and one more
  // one-shot token waits unused.
  Process sse({.program = "/usr/bin/curl",
               .args = {"-s", "-N", "--max-time", "60", "-H", "Authorization: Bearer " + watcher,
                        std::string(kApi) + "/events?monitor"}});
  // curl's own limit of 60 s is far beyond the 10 s allowed for the end below, so an exit within
  // that time is the server's doing.
  ASSERT_TRUE(sse.WaitForOutput(": connected\n\n", 5s)) << sse.Output();
  // A stream that never ends fails the read instead of hanging the test.
  WebSocketClient live({.port = 59000, .readLimit = 15s});
  Publish("events/raw/10004", R"({"code":10004,"variables":["before"]})");
  ASSERT_TRUE(sse.WaitForOutput("Account before be created.", 5s)) << sse.Output();
  const std::string first = oneShot();
  ASSERT_FALSE(first.empty());
  // With the last event as history: once it arrives, the stream is in place.
  ASSERT_TRUE(live.Open("/events?monitor&limit=1&token=" + first)) << live.Error();
  const std::string unused = oneShot();
  ASSERT_FALSE(unused.empty());
  EXPECT_THAT(live.Read().value_or(live.Error()), HasSubstr("Account before be created."));

  // The admin deactivates the account: its bearer token is refused at once,
  // and its streams end within seconds.
  auto off = Curl({"-s", "-w", " %{http_code}", "-X", "PUT", "-H", "Content-Type: application/json",
                   "--data-binary", R"({"isActive":false})", std::string(kApi) + userPath});
  ASSERT_THAT(off.output, testing::EndsWith(" 200")) << off.output;
  EXPECT_THAT(asWatcher("/events").output, HasSubstr("invalid token"));
  // Timing starts after the bearer token has been refused. The two limits, 10 s and 12 s, both
  // count from here, so the second stream gets no full wait of its own.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sse.Wait(10s).has_value()) << "the Server-Sent Events stream ended";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto ended = live.Read();
  EXPECT_FALSE(ended) << *ended;
  // Code 1000 is the normal closure: the server ends the WebSocket with a close frame, not by
  // dropping the connection.
  EXPECT_EQ(live.CloseCode(), 1000) << "the server sent a normal close: " << live.Error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  Publish("events/raw/10004", R"({"code":10004,"variables":["after"]})");
  // The event is stored, so the service still works, and its text is missing from the ended stream
  // because that stream is closed, not because the event is late.
  WaitForEvents(2);
  EXPECT_THAT(sse.Output(), Not(HasSubstr("after")));

  // The one-shot token asked for before opens nothing now.
  WebSocketClient late({.port = 59000});
  // 401 means the session is refused, as opposed to the 403 a foreign origin gets.
  EXPECT_FALSE(late.Open("/events?monitor&token=" + unused));
  EXPECT_EQ(late.Status(), 401u);
}

TEST_F(PraxEventsTest, RetentionSettingsRulesAndAFailedSave) {
  EXPECT_THAT(Get("/events/configuration"),
              HasSubstr(R"({"data":{"desiredDiskCacheSizeMB":100,"maxSizeMB":)"));
  // Returns body and status in the form Get uses. The type is given explicitly because curl's "-d"
  // would otherwise declare a form.
  auto put = [&](const std::string& body, std::string type = "application/json") {
    return Curl({"-s", "-w", " %{http_code}", "-X", "PUT", "-H", "Content-Type: " + type, "-d", body,
                 std::string(kApi) + "/events/configuration"})
        .output;
  };
  // Only a body declared JSON is decoded: a cross-site form can post the others.
  for (const std::string type : {"text/plain", "application/x-www-form-urlencoded"}) {
    EXPECT_EQ(put(R"({"reachThresholdPolicy":"stop"})", type),
              R"({"error":{"code":400,"message":"invalid input, err: request Content-Type isn't )"
              R"(application/json"}} 400)")
        << type;
  }
  // A refusal must also leave the settings untouched, so the policy is read back.
  EXPECT_THAT(Get("/events/configuration"), Not(HasSubstr(R"("reachThresholdPolicy":"stop")")));
  // Both ends of the size range are refused, with different texts: 5 is under the smallest size
  // allowed, and the next value is far too large.
  EXPECT_THAT(put(R"({"desiredDiskCacheSizeMB":5})"),
              HasSubstr(R"({"error":{"code":400,"message":"invalid input, err: )"));
  EXPECT_EQ(put(R"({"desiredDiskCacheSizeMB":999999999})"),
            R"({"error":{"code":400,"message":"invalid input, err: invalid desire disk cache size"}} 400)");
  EXPECT_THAT(put(R"({"timeToLiveDay":31})"), HasSubstr(" 400"));
  EXPECT_THAT(put("{oops"),
              HasSubstr(R"("message":"invalid input, err: invalid character in JSON text"}} 400)"));
  std::string before = Get("/events/configuration");
  // "maxSizeMB" is accepted in the body but has no effect: the reply to the next read doesn't show
  // 1. Fields left out keep their values, as the time-to-live of 7 days does at the end.
  EXPECT_THAT(put(R"({"maxSizeMB":1,"reachThresholdPolicy":"stop"})"),
              HasSubstr(R"("reachThresholdPolicy":"stop")"));
  EXPECT_THAT(Get("/events/configuration"), Not(HasSubstr(R"("maxSizeMB":1,)")));
  EXPECT_THAT(common::testing::ReadFile(root_ / "conf/eventlog.json"),
              HasSubstr(R"("reachThresholdPolicy":"stop")"));

  // A directory under the file's name makes the save fail even when the test runs as root, which
  // removing write permission would not.
  fs::remove(root_ / "conf/eventlog.json");
  fs::create_directories(root_ / "conf/eventlog.json/blocked");
  EXPECT_EQ(
      put(R"({"timeToLiveDay":9})"),
      R"({"error":{"code":500,"message":"failed to write into file; the previous settings stay in force"}} 500)");
  // Still 7 and not 9: a setting that couldn't be saved isn't used in memory either.
  EXPECT_THAT(Get("/events/configuration"), HasSubstr(R"("timeToLiveDay":7,)"));
  (void)before;
}

}  // namespace
