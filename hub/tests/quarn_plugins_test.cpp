// The device broker's plug-ins as a configuration names them: quarn-harness
// in a network namespace of its own with its plug-in files in its working
// directory, mosquitto clients and raw sockets as devices, an HTTP service
// double for authhttp and librdkafka's mock cluster for the Kafka bridge.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/http/server.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/pkg/quarn/broker/testing/raw_client.hpp"
#include "hub/pkg/quarn/plugins/bridge/testing/mock_kafka.hpp"

namespace {

using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;
using common::testing::TempDir;
using hub::quarn::bridge::testing::MockKafka;
using hub::quarn::broker::testing::Hex;
using hub::quarn::broker::testing::HexOf;
using hub::quarn::broker::testing::RawClient;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mqtt = common::mqtt;

// Runs a broker process of its own for a test and judges it from outside, by the packets it
// answers, its exit status and its log. Start has to come first: it writes the configuration and
// launches the process that Subscriber, Pub and SubAckCodes then talk to on port 1884. The log
// also serves as the clock, since tests wait for a line in it and then pause briefly for steps
// that log nothing they wait for. The cluster tests further down work the same way without this
// fixture, with DiscoveryServer on port 7000 or a RawClient posing as a peer on port 7001.
class QuarnPluginsTest : public ::testing::Test {
 protected:
  // Writes the plug-in files below the working directory and starts the
  // harness there with `plugins` as its configuration's member.
  void Start(const std::string& plugins, const std::map<std::string, std::string>& files,
             bool expectReady = true) {
    // Names are relative to the working directory and may hold subdirectories, so the parents are
    // created first.
    for (const auto& [name, text] : files) {
      fs::create_directories((dir_ / name).parent_path());
      common::testing::WriteFile(dir_ / name, text);
    }
    // The text is spliced in as raw JSON: {"auth":"authfile"} becomes
    // {"plugins":{"auth":"authfile"}}. It has to be a complete JSON value.
    common::testing::WriteFile(dir_ / "broker.json", R"({"plugins":)" + plugins + "}");
    // CSVLOGCONFFILE is unset for the child, so a value in the environment of whoever runs the
    // tests does not reach the broker.
    harness_ = std::make_unique<Process>(
        ProcessOptions{.program = BuildPath("hub/quarn-harness"),
                       .args = {"--tls-port", "", "--config", (dir_ / "broker.json").string()},
                       .unset = {"CSVLOGCONFFILE"},
                       .workdir = dir_.path()});
    // With expectReady false the caller waits for the exit itself. ASSERT_TRUE compiles only in a
    // function returning void, so Start has to stay void.
    if (expectReady) {
      ASSERT_TRUE(harness_->WaitForOutput("quarn-harness ready")) << harness_->Output();
    }
  }

  // A mosquitto_sub whose SUBSCRIBE has been handled.
  std::unique_ptr<Process> Subscriber(std::vector<std::string> args, const std::string& id = "watch") {
    // Taken before the client starts, so that the wait below looks at new output alone. Otherwise
    // an earlier client with the same identifier would already satisfy it.
    std::size_t mark = harness_->Output().size();
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", "1884", "-i", id});
    auto sub = std::make_unique<Process>(ProcessOptions{.program = "/usr/bin/mosquitto_sub", .args = args});
    EXPECT_TRUE(harness_->WaitForOutput(R"("clientID":")" + id + "\"", 10s, mark));
    // The awaited log line names the client, which shows that it connected. Its SUBSCRIBE follows
    // that, and this pause gives the broker time to handle it before the test publishes.
    std::this_thread::sleep_for(300ms);
    return sub;
  }

  // Runs one mosquitto_pub to its end. Its default is QoS 0, which gets no acknowledgement, so
  // status 0 says that the message was sent and not that the broker passed it on. The caller adds
  // the client identifier.
  common::testing::RunResult Pub(std::vector<std::string> args) {
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", "1884"});
    return RunProgram({.program = "/usr/bin/mosquitto_pub", .args = args}, 10s);
  }

  // Sends one SUBSCRIBE asking QoS 0 for every filter and returns the broker's codes in the order
  // of the filters: 0x00 for granted, 0x80 for refused. If the packet can't be sent or no SUBACK
  // comes, the result is empty, which fails a comparison with any expected codes.
  static std::vector<std::uint8_t> SubAckCodes(RawClient& client, std::vector<std::string> filters) {
    mqtt::Subscribe sub{7, {}};
    for (auto& f : filters) sub.subscriptions.push_back({f, mqtt::QoS::kAtMostOnce});
    if (!client.Send(sub)) return {};
    auto ack = client.NextAs<mqtt::SubAck>();
    return ack ? ack->return_codes : std::vector<std::uint8_t>{};
  }

  // Declared before harness_ and therefore destroyed after it, so the directory outlasts the
  // Process object whose working directory it is.
  TempDir dir_;
  std::unique_ptr<Process> harness_;
};

// Builds a CONNECT packet without sending it. A user name or password left at nullopt is absent
// from the packet, which differs from an empty one.
mqtt::Connect Login(std::string id, std::optional<std::string> user = std::nullopt,
                    std::optional<std::string> password = std::nullopt) {
  mqtt::Connect c;
  c.client_id = std::move(id);
  c.user_name = std::move(user);
  c.password = std::move(password);
  return c;
}

// Follows four publishes and two subscriptions through a small rule file. In these rules the
// number 1 covers subscribing, as the watcher needs it, and 2 covers publishing, as c1 needs it.
TEST_F(QuarnPluginsTest, AclFileGovernsPublishAndSubscribe) {
  // The key is in capitals here and in lower case or mixed case in other tests; the broker has to
  // take each of them. In the rules %c stands for the client's own identifier, so c1 may publish
  // to devices/c1/x but not to devices/c2/x.
  Start(R"({"AUTH":"authfile"})", {{"plugins/auth/authfile/acl.conf",
                                    "# devices publish below their own identifier\n"
                                    "allow clientid * 2 devices/%c/#\n"
                                    "deny username u1 1 a/b\n"
                                    "allow clientid watch 1 devices/#,a/#\n"
                                    "\n"
                                    "allow ip * 3 #\n"}});
  // With -C 2 the client ends after two messages. A message that should have been dropped would
  // take one of the two places and change the output compared at the end.
  auto sub = Subscriber({"-t", "devices/#", "-t", "a/#", "-F", "%t %p", "-C", "2"});
  ASSERT_EQ(Pub({"-i", "c1", "-t", "devices/c2/x", "-m", "dropped"}).status, 0);
  ASSERT_EQ(Pub({"-i", "c1", "-t", "devices/c1/x", "-m", "delivered"}).status, 0);
  ASSERT_EQ(Pub({"-i", "c9", "-t", "other", "-m", "dropped: rules after the blank line are none"}).status, 0);

  RawClient u1(1884);
  ASSERT_TRUE(u1.Login(Login("c3", "u1")));
  // The first filter meets the deny rule for u1. The second lies below the client's own
  // identifier, but the rule for that covers publishing and not subscribing, so it is refused as
  // well.
  EXPECT_EQ(SubAckCodes(u1, {"a/b", "devices/c3/x"}), (std::vector<std::uint8_t>{0x80, 0x80}));
  // This publish is expected to arrive. No other rule in force names a/b for this client, and c9
  // showed that a topic without a rule is dropped, so it is the rule denying the subscription to
  // a/b that lets the publication through.
  ASSERT_TRUE(u1.Send(mqtt::Publish{.topic = "a/b", .payload = mqtt::Payload(std::string("from u1"))}));

  ASSERT_EQ(sub->Wait(10s), 0) << sub->Output();
  EXPECT_EQ(sub->Output(), "devices/c1/x delivered\na/b from u1\n");
}

// The rule has no topic field, which the parser has to reject by quoting the whole line. The exit
// status is 2 here, while settings files that can't be read end the process with 1 in the fatal
// test below.
TEST_F(QuarnPluginsTest, AclFileThatCannotBeParsedStopsTheStart) {
  Start(R"({"auth":"authfile"})", {{"plugins/auth/authfile/acl.conf", "allow clientid * 2\n"}}, false);
  EXPECT_EQ(harness_->Wait(10s), 2);
  EXPECT_THAT(harness_->Output(), HasSubstr(R"("allow clientid * 2" format is error)"));
  EXPECT_THAT(harness_->Output(), Not(HasSubstr("quarn-harness ready")));
}

// Counts occurrences that do not overlap, because the search resumes behind each match: "aa" is
// found twice in "aaaa", at 0 and at 2. The text searched for must not be empty, since the
// position would then stop moving.
std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// Polls the whole output from the process's start, not from a mark, until it holds at least n
// occurrences. A caller therefore has to count in those that earlier steps logged. False means the
// time ran out.
bool WaitForCount(Process& p, std::string_view what, std::size_t n, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Count(p.Output(), what) >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The HTTP service the authhttp plug-in asks.
class AuthService {
 public:
  // The handler runs on the server's threads. A slow request sleeps on its thread, so the pool has
  // to be larger than the number of slow checks a test starts at once; otherwise a fast request
  // would wait here and be blamed on the broker.
  AuthService()
      : server_(common::http::ServerOptions{.threads = 32}, [this](common::http::Context& c) {
          std::string target(c.request().target());
          {
            // The lock covers the recording and is released before the sleep below. Held any
            // longer, it would make the requests wait for one another.
            std::lock_guard lock(mu_);
            // An entry is the target, a blank and the body. A request without a body therefore
            // leaves a trailing blank, which the expected /acl entries include.
            seen_.push_back(target + " " + std::string(c.Body()));
          }
          // The user name may be in the body, as for /auth, or in the query, as for /acl. Three
          // seconds is twice the 1500 ms that the tests allow a fast client.
          if (std::string(c.Body()).find("username=slow") != std::string::npos ||
              target.find("username=slow") != std::string::npos)
            std::this_thread::sleep_for(3s);
          int status = 401;
          // The target has to be exactly /auth, and the body must hold password=good for a 200.
          if (target == "/auth")
            status = std::string(c.Body()).find("password=good") != std::string::npos ? 200 : 401;
          // Matches a topic by its beginning, so open%2Fx gets 200. Other topics get 204, which is
          // a success in HTTP but has to count as a refusal for the plug-in.
          if (target.starts_with("/acl")) status = target.find("topic=open") != std::string::npos ? 200 : 204;
          c.String(status, "");
        }) {
    EXPECT_TRUE(server_.Start());
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + std::string(path);
  }
  // Hands over the requests seen so far and leaves the list empty, so each call reports what came
  // since the one before.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared last, so it is constructed after and destroyed before the mutex and the list that its
  // handler uses.
  common::http::Server server_;
};

// Compares the requests the service saw with the clients' answers, which shows both how a request
// is built and when none is made.
TEST_F(QuarnPluginsTest, HttpServiceAdmitsAndAnswersOnceInFiveMinutes) {
  AuthService service;
  Start(R"({"auth":"authhttp"})",
        {{"plugins/auth/authhttp/http.json",
          R"({"Auth":")" + service.Url("/auth") + R"(","acl":")" + service.Url("/acl?k=v") + R"("})"}});
  {
    // The block closes this connection before the same identifier logs in again below.
    RawClient refused(1884);
    auto ack = refused.Login(Login("c1", "u1", "bad"));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->return_code, mqtt::ConnectReturnCode::kNotAuthorized);
    EXPECT_TRUE(refused.WaitClosed());
  }
  // The form fields come sorted by name, and the refused login has cost one request.
  EXPECT_EQ(service.Take(), std::vector<std::string>{"/auth clientid=c1&password=bad&username=u1"});
  // Both rounds use the same identifier, user and password. The first has to ask the service, even
  // though the same client was refused with another password, and the second has to be admitted
  // from the remembered answer.
  for (int i = 0; i < 2; ++i) {
    RawClient admitted(1884);
    auto ack = admitted.Login(Login("c1", "u1", "good"));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->return_code, mqtt::ConnectReturnCode::kAccepted);
  }
  EXPECT_EQ(service.Take().size(), 1u) << "the second CONNECT asked nothing";

  RawClient client(1884);
  ASSERT_TRUE(client.Login(Login("c2", "u2", "good")));
  // Both filters lead to a request of their own; open/x is answered 200 and closed is answered
  // 204.
  EXPECT_EQ(SubAckCodes(client, {"open/x", "closed"}), (std::vector<std::uint8_t>{0x00, 0x80}));
  auto seen = service.Take();
  // The three are the /auth request of c2 and one /acl request for each filter. This is an ASSERT
  // because the lines below index into the list.
  ASSERT_EQ(seen.size(), 3u);
  // The URL in the settings already carries k=v. It has to be merged with the plug-in's own
  // parameters in sorted order and not be lost or followed by a second question mark. The slash of
  // the topic is percent-encoded.
  EXPECT_EQ(seen[1], "/acl?access=1&k=v&topic=open%2Fx&username=u2 ");
  EXPECT_EQ(seen[2], "/acl?access=1&k=v&topic=closed&username=u2 ");
  // The word is the password of the admitted clients, which must not show up in the log.
  EXPECT_THAT(harness_->Output(), Not(HasSubstr("good")));
}

TEST_F(QuarnPluginsTest, SlowServiceHoldsNeitherListenerNorOtherClients) {
  AuthService service;
  Start(R"({"auth":"authhttp"})",
        {{"plugins/auth/authhttp/http.json", R"({"auth":")" + service.Url("/auth") + R"("})"}});
  // The connections are kept open here, since their answers are read after the fast client has
  // been served.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const char* id : {"s1", "s2"}) {
    slow.push_back(std::make_unique<RawClient>(1884));
    ASSERT_TRUE(slow.back()->Send(Login(id, "slow", "good")));
  }
  // Gives both slow checks time to reach the service, so the fast login really happens while they
  // are pending.
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  RawClient fast(1884);
  auto ack = fast.Login(Login("f1", "fast", "good"));
  ASSERT_TRUE(ack) << harness_->Output();
  EXPECT_EQ(ack->return_code, mqtt::ConnectReturnCode::kAccepted);
  // The service holds a slow check for 3 s. A login that had to wait behind one would take nearly
  // that long, well over this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "answered while the slow checks wait";
  for (auto& c : slow) {
    auto admitted = c->NextAs<mqtt::ConnAck>(5s);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->return_code, mqtt::ConnectReturnCode::kAccepted);
  }
}

TEST_F(QuarnPluginsTest, SlowChecksHoldOnlyTheirOwnClients) {
  AuthService service;
  Start(R"({"auth":"authhttp"})",
        {{"plugins/auth/authhttp/http.json",
          R"({"auth":")" + service.Url("/auth") + R"(","acl":")" + service.Url("/acl") + R"("})"}});
  // More slow checks at once than the broker has threads for its workers.
  const unsigned n = std::thread::hardware_concurrency() + 4;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (unsigned i = 0; i < n; ++i) {
    slow.push_back(std::make_unique<RawClient>(1884));
    ASSERT_TRUE(slow.back()->Send(Login(fmt::format("s{}", i), "slow", "good")));
  }
  // Lets the broker take in all the slow CONNECTs before the clock starts for the fast client.
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  RawClient fast(1884);
  auto ack = fast.Login(Login("f1", "fast", "good"));
  ASSERT_TRUE(ack) << harness_->Output();
  EXPECT_EQ(ack->return_code, mqtt::ConnectReturnCode::kAccepted);
  // Goes through the /acl check too, so subscribing is shown to be free of the slow checks as well
  // as logging in.
  EXPECT_EQ(SubAckCodes(fast, {"open/x"}), std::vector<std::uint8_t>{0x00});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "answered while the slow checks wait";
  // Being slow must not cost a client its admission: each one still gets its CONNACK once its own
  // check has ended.
  for (auto& c : slow) {
    auto admitted = c->NextAs<mqtt::ConnAck>(10s);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->return_code, mqtt::ConnectReturnCode::kAccepted);
  }
}

TEST_F(QuarnPluginsTest, ChecksOfClientsThatLeftAreDropped) {
  AuthService service;
  Start(R"({"auth":"authhttp"})",
        {{"plugins/auth/authhttp/http.json", R"({"auth":")" + service.Url("/auth") + R"("})"}});
  // One identifier: its checks wait their turn one after another. Each
  // client leaves once its CONNECT is in.
  for (int i = 0; i < 5; ++i) {
    RawClient c(1884);
    ASSERT_TRUE(c.Send(Login("dup", "slow", "good")));
    std::this_thread::sleep_for(200ms);
  }
  // Four of the five: the first check had already started when its client left, so it is not among
  // those dropped.
  ASSERT_TRUE(WaitForCount(*harness_, "client left before its connect check", 4)) << harness_->Output();
  std::this_thread::sleep_for(3500ms);  // past the first check
  // A check that was wrongly kept would have been sent to the service after the first one ended,
  // and the list would hold a second request.
  EXPECT_EQ(service.Take().size(), 1u) << "only the check under way when they left";
}

// Covers a missing file and an unusable one for each of two plug-ins. These failures have to end
// the process with status 1 and a fatal log record before it reports that it is ready.
TEST(QuarnPluginsFatalTest, PlugInSettingsThatCannotBeReadEndTheProcess) {
  struct Case {
    const char* plugins;
    const char* file;  // null: none
    const char* text;
    const char* logger;
    const char* msg;
  };
  // The last case is valid JSON of the wrong shape: addr is a string where the bridge test below
  // gives a list. It has to fail like the text that is no JSON at all.
  const Case cases[] = {
      {R"({"auth":"authhttp"})", nullptr, "", "authhttp", "Read config file error: "},
      {R"({"auth":"authhttp"})", "plugins/auth/authhttp/http.json", "{", "authhttp",
       "Unmarshal config file error: "},
      {R"({"bridge":"kafka"})", nullptr, "", "bridge", "Read config file error: "},
      {R"({"bridge":"kafka"})", "plugins/kafka/kafka.json", R"({"addr":"x"})", "bridge",
       "Unmarshal config file error: "},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so that no settings file of an earlier case is found by a
    // later one.
    TempDir dir;
    if (c.file != nullptr) {
      fs::create_directories((dir / c.file).parent_path());
      common::testing::WriteFile(dir / c.file, c.text);
    }
    common::testing::WriteFile(dir / "broker.json", std::string(R"({"plugins":)") + c.plugins + "}");
    Process harness(ProcessOptions{.program = BuildPath("hub/quarn-harness"),
                                   .args = {"--tls-port", "", "--config", (dir / "broker.json").string()},
                                   .workdir = dir.path()});
    EXPECT_EQ(harness.Wait(10s), 1) << c.plugins << " " << c.msg;
    std::string out = harness.Output();
    // The record is checked in pieces because its time and the value of its caller member differ
    // from run to run.
    EXPECT_THAT(out, HasSubstr(std::string(R"("level":"fatal","timestamp":)"))) << out;
    EXPECT_THAT(out, HasSubstr(std::string(R"("logger":")") + c.logger + R"(","caller":)")) << out;
    // The closing quote belongs to the comparison: the message has to end right after the colon
    // and blank, without the reason appended.
    EXPECT_THAT(out, HasSubstr(std::string(R"("msg":")") + c.msg + "\"")) << out;
    EXPECT_THAT(out, Not(HasSubstr("quarn-harness ready")));
  }
}

// Polls the file until it contains `want` and returns what it read last. On a time-out that is the
// text without it, so the caller's own check fails and shows what was there. A file that does not
// exist yet counts as empty, and the file is looked at once even with a timeout of zero.
std::string ReadWhenHolds(const fs::path& file, std::string_view want, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string text;
  do {
    text = fs::exists(file) ? common::testing::ReadFile(file) : "";
    if (text.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return text;
}

// Records are written at intervals of a second, so the test reads the file until the last expected
// entry is there. It then rotates the file and compares both halves.
TEST_F(QuarnPluginsTest, CsvLogRecordsEventsAndRotatesOnCommand) {
  auto file = dir_ / "log/events.csv";
  // The directory for the log is made here, before the broker starts.
  fs::create_directories(file.parent_path());
  Start(R"({"bridge":"csvlog"})",
        {{"plugins/csvlog/csvlogconfig.json",
          R"({"fileName":")" + file.string() +
              R"(","writeIntervalSecs":1,"logFileMaxFiles":2,"commandTopic":"CSVLOG/command",)"
              R"("filters":["a/#","CSVLOG/#"]})"}});
  ASSERT_EQ(Pub({"-i", "c1", "-t", "a/b", "-m", "hello"}).status, 0);
  ASSERT_EQ(Pub({"-i", "c1", "-t", "a/c", "-m", "x,y"}).status, 0);
  ASSERT_EQ(Pub({"-i", "c1", "-t", "b", "-m", "filtered out"}).status, 0);
  // Waits for the later of the two messages; the earlier one is then in the file as well.
  std::string text = ReadWhenHolds(file, "x,y", 5s);
  // The expression has to match the whole text, so it also proves that there are exactly two rows
  // and none for topic b, which no filter covers. The payload with a comma has to be quoted to
  // remain one column.
  EXPECT_THAT(text, ::testing::MatchesRegex(R"(20[0-9-]+T[0-9:]+,c1,,publish,a/b,hello
20[0-9-]+T[0-9:]+,c1,,publish,a/c,"x,y"
)"));

  ASSERT_EQ(Pub({"-i", "c1", "-t", "CSVLOG/command", "-m", "ROTATEFILE"}).status, 0);
  // The command's own topic is covered by the CSVLOG/# filter, so the command is recorded too. Its
  // row has to be the first of the new file, which means the rotation comes before the row is
  // written.
  std::string fresh = ReadWhenHolds(file, "ROTATEFILE", 5s);
  EXPECT_THAT(fresh, ::testing::MatchesRegex(R"(20[0-9-]+T[0-9:]+,c1,,publish,CSVLOG/command,ROTATEFILE
)"));
  std::vector<std::string> rotated;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename() != "events.csv") rotated.push_back(e.path().filename().string());
  }
  // One rotation gives one old file, within the limit of two from the settings.
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_THAT(rotated[0], ::testing::MatchesRegex(R"(events-20[0-9]{6}T[0-9]{6}\.csv)"));
  // The old file must be unchanged since it was read. This also catches a row for topic b, or for
  // the command, that came in late.
  EXPECT_EQ(common::testing::ReadFile(file.parent_path() / rotated[0]), text);
}

// One mosquitto_pub run connects, publishes and disconnects. That makes four records, because the
// publication goes both to the general topic for publications and to the one that deliverMap
// assigns to devices/#.
TEST_F(QuarnPluginsTest, KafkaBridgeSendsEachEventToItsTopics) {
  // The mock cluster is given the four topic names that the settings below refer to.
  MockKafka kafka({"connects", "publishes", "data", "disconnects"});
  Start(R"({"Bridge":"kafka"})",
        {{"plugins/kafka/kafka.json",
          R"({"addr":[")" + kafka.bootstraps() +
              R"("],"onConnect":"connects","onPublish":"publishes",)"
              R"("onDisconnect":"disconnects","deliverMap":{"devices/#":"data"}})"}});
  ASSERT_EQ(Pub({"-i", "d1", "-t", "devices/d1/data", "-m", "<t>"}).status, 0);
  auto got = kafka.Read(4s);
  std::multimap<std::string, std::string> want;
  // Builds the expected record without its opening brace and with @ in place of the time. The
  // comparison loop brings the real records into the same form.
  auto event = [](const char* topic, const char* payload, const char* action) {
    return fmt::format(R"("clientid":"d1","username":"","topic":"{}","payload":"{}",)", topic, payload) +
           std::string(R"("ts":)") + "@" + R"(,"size":0,"action":")" + action + "\"}";
  };
  // Times vary: compare with the ts member blanked out.
  std::multimap<std::string, std::string> blanked;
  // Neither the order of the records nor the key matters here. A multimap keeps a second record
  // for the same topic, so a duplicate fails the comparison.
  for (auto& [topic, key, value] : got) {
    std::string v = value;
    auto ts = v.find(R"("ts":)");
    auto comma = v.find(',', ts);
    // The search text "ts": is five characters long, so the replacement starts right behind it and
    // stops before the comma: "ts":17,"size" becomes "ts":@,"size".
    if (ts != std::string::npos && comma != std::string::npos) v.replace(ts + 5, comma - ts - 5, "@");
    // Cuts off the opening brace, which the expected text leaves out.
    blanked.emplace(topic, v.substr(1));
  }
  want.emplace("connects", event("", "", "connect"));
  // The payload <t> has to arrive with its angle brackets as JSON escapes. The raw string keeps
  // the backslashes as literal characters.
  want.emplace("publishes", event("devices/d1/data", R"(\u003ct\u003e)", "publish"));
  want.emplace("data", event("devices/d1/data", R"(\u003ct\u003e)", "publish"));
  want.emplace("disconnects", event("", "", "disconnect"));
  EXPECT_EQ(blanked, want);
}

}  // namespace

namespace {

// Returns the body followed by a blank and the HTTP status, so that one comparison covers both: an
// empty object with success reads "{} 200".
common::testing::RunResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-w", " %{http_code}"});
  return RunProgram({.program = "/usr/bin/curl", .args = args}, 10s);
}

// Follows one client through the HTTP interface: listed with its will, then closed by a DELETE,
// which subscribers see as an offline notice and the will. The end covers bodies and identifiers
// that need encoding.
TEST(QuarnMonitorTest, ListsAndClosesConnections) {
  TempDir dir;
  common::testing::WriteFile(dir / "broker.json", R"({"httpPort":"8089"})");
  Process harness(ProcessOptions{.program = BuildPath("hub/quarn-harness"),
                                 .args = {"--tls-port", "", "--config", (dir / "broker.json").string()},
                                 .workdir = dir.path()});
  ASSERT_TRUE(harness.WaitForOutput("quarn-harness ready")) << harness.Output();
  const std::string url = "http://127.0.0.1:8089/api/v1/connections";
  // With nobody connected the answer is an empty object, without a clients member.
  EXPECT_EQ(Curl({url}).output, "{} 200");

  std::size_t mark = harness.Output().size();
  // Ends after three messages. It is started before c1 connects, so that it can see the client's
  // whole stay.
  auto watch = std::make_unique<Process>(ProcessOptions{
      .program = "/usr/bin/mosquitto_sub",
      .args = {"-h", "127.0.0.1", "-p", "1884", "-i", "watch", "-t", "$SYS/broker/connection/clients/c1",
               "-t", "will/#", "-F", "%t %p", "-C", "3"}});
  ASSERT_TRUE(harness.WaitForOutput(R"("clientID":"watch")", 10s, mark));
  std::this_thread::sleep_for(300ms);

  RawClient c1(1884);
  // The password is a distinctive text, so that the check on the listing below can't match
  // anything else.
  mqtt::Connect connect = Login("c1", "u1", "secret-pw");
  connect.keep_alive = 60;
  connect.will = mqtt::Will{.topic = "will/c1", .payload = mqtt::Payload(std::string("bye"))};
  ASSERT_TRUE(c1.Login(connect));

  auto listed = Curl({url}).output;
  // The will's payload is listed in base64: the three bytes of "bye" give Ynll. The members are
  // matched in a fixed order, but the two clients may be listed either way round.
  EXPECT_THAT(listed, HasSubstr(R"({"info":{"clientId":"c1","username":"u1","keepalive":60,)"
                                R"("willMsg":{"topicName":"will/c1","payload":"Ynll"}},"lastMsg":)"));
  // mosquitto_sub asks for a keep-alive of 60 by default. A client without a will is listed with
  // an empty topic and a null payload, not without the member.
  EXPECT_THAT(listed, HasSubstr(R"({"info":{"clientId":"watch","username":"","keepalive":60,)"
                                R"("willMsg":{"topicName":"","payload":null}},"lastMsg":)"));
  EXPECT_THAT(listed, ::testing::StartsWith(R"({"clients":[)"));
  EXPECT_THAT(listed, ::testing::EndsWith("} 200"));
  EXPECT_THAT(listed, Not(HasSubstr("secret-pw")));

  // Closing a client that does not exist is answered like a success, so a caller can't tell the
  // two apart.
  EXPECT_EQ(Curl({"-X", "DELETE", url + "/nobody"}).output, "{} 200");
  EXPECT_EQ(Curl({"-X", "DELETE", url + "/c1"}).output, "{} 200");
  EXPECT_TRUE(c1.WaitClosed());
  ASSERT_EQ(watch->Wait(10s), 0) << watch->Output();
  EXPECT_THAT(watch->Output(),
              HasSubstr(R"($SYS/broker/connection/clients/c1 {"clientID":"c1","online":false)"));
  // The will has to be published although the broker itself closed the connection, and it has to
  // be the last of the three messages.
  EXPECT_THAT(watch->Output(), ::testing::EndsWith("will/c1 bye\n"));
  listed = Curl({url}).output;
  EXPECT_THAT(listed, Not(HasSubstr(R"("clientId":"c1")")));

  // No route reads a body: a large one is refused, not held.
  TempDir bodies;
  // 1 << 20 bytes are 1 MiB. The path names no client, so the refusal can come from the size of
  // the body alone.
  common::testing::WriteFile(bodies / "big", std::string(1 << 20, 'x'));
  EXPECT_THAT(Curl({"-X", "DELETE", "--data-binary", "@" + (bodies / "big").string(), url + "/nobody"}).output,
              ::testing::EndsWith(" 413"));

  // An identifier with a "/" is named percent-encoded.
  RawClient slashed(1884);
  ASSERT_TRUE(slashed.Login(Login("site/a b")));
  // Decodes to "site/a", the beginning of the identifier. A prefix must not close the client.
  EXPECT_EQ(Curl({"-X", "DELETE", url + "/site%2Fa"}).output, "{} 200");
  // The escape lacks its second digit, so the request is refused as malformed instead of being
  // taken as a name.
  EXPECT_EQ(Curl({"-X", "DELETE", url + "/site%2"}).output, "400 Bad Request 400");
  EXPECT_FALSE(slashed.WaitClosed(300ms)) << "neither names the client";
  // Both the slash and the blank are encoded, which gives the full identifier "site/a b".
  EXPECT_EQ(Curl({"-X", "DELETE", url + "/site%2Fa%20b"}).output, "{} 200");
  EXPECT_TRUE(slashed.WaitClosed());
}

}  // namespace

namespace {

// A discovery server for cluster tests: takes the brokers' MQTT 3.1
// connections and information messages, answers pings, and sends the peer
// lists a test gives it.
class DiscoveryServer {
 public:
  // Listens on the loopback address and serves every connection on a thread of its own. A
  // constructor can't use ASSERT macros, so a port that can't be bound is reported by EXPECT.
  explicit DiscoveryServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Several tests use the same port one after another. With SO_REUSEADDR, connections of an
    // earlier test still in TIME_WAIT do not make the bind fail.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    accept_ = std::jthread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Shutting down the listening socket makes accept4 fail, which is how the destructor ends
        // this loop.
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        readers_.emplace_back([this, c] { Read(c); });
      }
    });
  }
  // The order matters. The shutdowns wake the threads out of accept and recv, then the threads are
  // joined, and the descriptors are closed last. Closed earlier, their numbers could be given out
  // again while a thread still uses them.
  ~DiscoveryServer() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      // Released before the joins below, because the accept and reader threads take the same mutex
      // and could otherwise not finish.
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // Assigning an empty jthread joins the old one. It goes before the readers, since the accept
    // thread is what adds to them.
    accept_ = {};
    readers_.clear();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }

  // Broker identity -> the address it announced, once `n` brokers did.
  std::map<std::string, std::string> WaitForBrokers(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    // After a time-out it returns whatever has been announced so far, so callers check the size.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (urls_.size() >= n) return urls_;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(mu_);
    return urls_;
  }

  // Sends the payload as it stands, malformed or not, over the connection on which broker `to`
  // announced itself. That broker has to be known already, so WaitForBrokers comes first.
  void SendList(const std::string& to, const std::string& payload) {
    std::lock_guard lock(mu_);
    auto bytes =
        mqtt::Encode(mqtt::Publish{.topic = "broker000100101info", .payload = mqtt::Payload(payload)});
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(conn_of_.contains(to));
    ASSERT_EQ(::send(conn_of_[to], bytes->data(), bytes->size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes->size()));
  }

 private:
  void Read(int c) {
    // Lives outside the receive loop, so a packet split over two recv calls can be completed by
    // the second.
    mqtt::Decoder decoder;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      std::span<const std::uint8_t> input(buffer.data(), static_cast<std::size_t>(n));
      // One recv may bring several packets. Next has to move input past what it used, or the loop
      // would not end; when it yields no packet, more bytes are awaited.
      while (!input.empty()) {
        auto next = decoder.Next(input);
        if (!next || !*next) break;
        std::vector<std::uint8_t> reply;
        if (auto* connect = std::get_if<mqtt::Connect>(&**next)) {
          EXPECT_EQ(connect->protocol_level, 3);
          EXPECT_EQ(connect->keep_alive, 60);
          // A CONNACK with two bytes after its header and return code 0, which means accepted.
          reply = {0x20, 0x02, 0x00, 0x00};
        } else if (auto* publish = std::get_if<mqtt::Publish>(&**next)) {
          // The last argument turns exceptions off; malformed text gives a discarded value.
          // Messages without a brokerID are ignored.
          auto info = nlohmann::json::parse(publish->payload.text(), nullptr, false);
          if (!info.is_discarded() && info.contains("brokerID")) {
            std::lock_guard lock(mu_);
            urls_[info["brokerID"].get<std::string>()] = info["brokerUrl"].get<std::string>();
            // Kept so that SendList can find the connection. A broker that announces itself again
            // over a new connection replaces the entry.
            conn_of_[info["brokerID"].get<std::string>()] = c;
          }
        } else if (std::holds_alternative<mqtt::PingReq>(**next)) {
          // A PINGRESP, which has no content. Without it a broker could take the link for dead.
          reply = {0xD0, 0x00};
        }
        if (!reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }

  int fd_ = -1;
  std::mutex mu_;
  // Descriptors stay here after their connection has ended and are closed by the destructor alone.
  std::vector<int> conns_;
  std::map<std::string, std::string> urls_;
  std::map<std::string, int> conn_of_;
  std::list<std::jthread> readers_;
  std::jthread accept_;
};

// Each broker learns the other's address from the discovery server and links to it. A message
// published at either one then has to reach the subscribers of both, and just once.
TEST(QuarnClusterTest, TwoBrokersShareMessagesOnceEach) {
  DiscoveryServer discovery(7000);
  TempDir dir;
  // The names give each broker its own settings file in the shared directory. Client ports and
  // cluster ports must differ, as both processes run on the same address.
  auto broker = [&](const char* name, const char* port, const char* clusterPort) {
    auto config = dir / (std::string(name) + ".json");
    common::testing::WriteFile(config, std::string(R"({"cluster":{"host":"127.0.0.1","port":")") +
                                           clusterPort + R"("},"router":"127.0.0.1:7000"})");
    auto p = std::make_unique<Process>(
        ProcessOptions{.program = BuildPath("hub/quarn-harness"),
                       .args = {"--port", port, "--tls-port", "", "--config", config.string()},
                       .workdir = dir.path()});
    EXPECT_TRUE(p->WaitForOutput("quarn-harness ready")) << p->Output();
    return p;
  };
  auto a = broker("a", "1884", "7001");
  auto b = broker("b", "1885", "7002");
  auto urls = discovery.WaitForBrokers(2);
  ASSERT_EQ(urls.size(), 2u);
  std::string idA, idB;
  // The identities are the brokers' own choice, so they are told apart by the cluster port in the
  // announced address.
  for (const auto& [id, url] : urls) (url.ends_with(":7001") ? idA : idB) = id;
  ASSERT_EQ(urls[idA], "127.0.0.1:7001");
  ASSERT_EQ(urls[idB], "127.0.0.1:7002");

  // A list naming only the broker itself opens nothing; malformed lists are
  // logged and ignored.
  discovery.SendList(idA, R"({"data":{")" + idA + R"(":"127.0.0.1:7001"}})");
  // Here data is a list where an object is expected; the next message is not JSON at all.
  discovery.SendList(idA, R"({"data":[1]})");
  discovery.SendList(idA, R"(not json)");
  ASSERT_TRUE(a->WaitForOutput("parse info message err"));
  EXPECT_THAT(a->Output(), HasSubstr("receive info message error, "));
  EXPECT_EQ(Count(a->Output(), "send connect success"), 1u) << "the discovery link only";

  std::string both = R"({"data":{")" + idA + R"(":"127.0.0.1:7001",")" + idB + R"(":"127.0.0.1:7002"}})";
  discovery.SendList(idA, both);
  discovery.SendList(idB, both);
  // One of the two is the discovery link that was counted above, the other the new link to the
  // peer.
  ASSERT_TRUE(WaitForCount(*a, "send connect success", 2)) << a->Output();
  ASSERT_TRUE(WaitForCount(*b, "send connect success", 2)) << b->Output();
  std::this_thread::sleep_for(300ms);

  // Ends by the time limit and not after a number of messages, so that a second copy arriving late
  // is still collected.
  auto watch = [](const char* port, const char* id) {
    return std::make_unique<Process>(ProcessOptions{
        .program = "/usr/bin/mosquitto_sub",
        .args = {"-h", "127.0.0.1", "-p", port, "-i", id, "-t", "t/#", "-q", "1", "-F", "%t %p", "-W", "3"}});
  };
  auto onA = watch("1884", "watchA");
  auto onB = watch("1885", "watchB");
  ASSERT_TRUE(a->WaitForOutput(R"("clientID":"watchA")"));
  ASSERT_TRUE(b->WaitForOutput(R"("clientID":"watchB")"));
  // Leaves time for the subscriptions to travel to the other broker before anything is published.
  std::this_thread::sleep_for(500ms);
  auto pub = [](const char* port, const char* topic, const char* text) {
    return RunProgram({.program = "/usr/bin/mosquitto_pub",
                       .args = {"-h", "127.0.0.1", "-p", port, "-q", "1", "-t", topic, "-m", text}},
                      10s)
        .status;
  };
  ASSERT_EQ(pub("1884", "t/x", "from a"), 0);
  ASSERT_EQ(pub("1885", "t/y", "from b"), 0);
  onA->Wait(10s);
  onB->Wait(10s);
  // Splits the output into sorted lines, because the two messages come from different brokers and
  // may arrive in either order.
  auto lines = [](std::string out) {
    std::vector<std::string> v;
    for (std::size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
      // mosquitto_sub's own note when -W ends it.
      if (out.substr(pos, end - pos) != "Timed out") v.push_back(out.substr(pos, end - pos));
    }
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> want{"t/x from a", "t/y from b"};
  // Comparing whole lists catches a missing message as well as a duplicate.
  EXPECT_EQ(lines(onA->Output()), want);
  EXPECT_EQ(lines(onB->Output()), want);
}

}  // namespace

namespace {

// The test plays the peer itself. It shows that the broker counts a peer's repeated subscriptions
// to one filter, and that a peer's publications go to clients but to no peer.
TEST(QuarnClusterTest, PeerAtTheClusterListenerSubscribesCountedAndPublishesToClientsOnly) {
  TempDir dir;
  common::testing::WriteFile(dir / "c.json", R"({"cluster":{"host":"127.0.0.1","port":"7001"}})");
  Process harness(ProcessOptions{.program = BuildPath("hub/quarn-harness"),
                                 .args = {"--tls-port", "", "--config", (dir / "c.json").string()},
                                 .workdir = dir.path()});
  ASSERT_TRUE(harness.WaitForOutput("quarn-harness ready")) << harness.Output();
  RawClient peer(7001);
  mqtt::Connect connect = Login("peer-1");
  connect.protocol_level = 3;
  auto ack = peer.Login(connect);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->return_code, mqtt::ConnectReturnCode::kAccepted);

  // Subscribes to a single filter at QoS 1, so a granted request returns the one code 1.
  auto subscribe = [&](std::uint16_t id, std::string filter) {
    EXPECT_TRUE(peer.Send(mqtt::Subscribe{id, {{filter, mqtt::QoS::kAtLeastOnce}}}));
    auto suback = peer.NextAs<mqtt::SubAck>();
    return suback ? suback->return_codes : std::vector<std::uint8_t>{};
  };
  auto unsubscribe = [&](std::uint16_t id) {
    EXPECT_TRUE(peer.Send(mqtt::Unsubscribe{id, {"c/#"}}));
    EXPECT_TRUE(peer.NextAs<mqtt::UnsubAck>());
  };
  auto publishHere = [](const char* text) {
    return RunProgram({.program = "/usr/bin/mosquitto_pub",
                       .args = {"-h", "127.0.0.1", "-p", "1884", "-t", "c/x", "-m", text}},
                      10s)
        .status;
  };
  EXPECT_EQ(subscribe(1, "c/#"), std::vector<std::uint8_t>{1});
  EXPECT_EQ(subscribe(2, "c/#"), std::vector<std::uint8_t>{1});
  // The group name between the two slashes is empty, so the shared subscription has to be refused.
  EXPECT_EQ(subscribe(3, "$share//c"), std::vector<std::uint8_t>{0x80});
  // The count for c/# goes from two to one here and to zero with the next withdrawal. "kept" must
  // therefore still arrive and "gone" must not.
  unsubscribe(4);
  ASSERT_EQ(publishHere("kept"), 0);
  auto got = peer.NextAs<mqtt::Publish>();
  ASSERT_TRUE(got) << "subscribed twice, withdrawn once: still subscribed";
  EXPECT_EQ(got->topic, "c/x");
  EXPECT_EQ(got->payload.text(), "kept");
  unsubscribe(5);
  ASSERT_EQ(publishHere("gone"), 0);
  EXPECT_FALSE(peer.NextAs<mqtt::Publish>(1s)) << "the second withdrawal removed it";

  // The peer's own message reaches the broker's clients, not the peer again.
  EXPECT_EQ(subscribe(6, "c/#"), std::vector<std::uint8_t>{1});
  std::size_t mark = harness.Output().size();
  auto local =
      std::make_unique<Process>(ProcessOptions{.program = "/usr/bin/mosquitto_sub",
                                               .args = {"-h", "127.0.0.1", "-p", "1884", "-i", "local", "-t",
                                                        "c/#", "-F", "%t %p", "-C", "1", "-W", "5"}});
  ASSERT_TRUE(harness.WaitForOutput(R"("clientID":"local")", 10s, mark));
  std::this_thread::sleep_for(300ms);
  // The local client's SUBSCRIBE went to the peer as it was sent.
  auto forwarded = peer.NextAs<mqtt::Subscribe>();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->subscriptions.at(0).filter, "c/#");
  ASSERT_TRUE(peer.Send(mqtt::Publish{.topic = "c/peer",
                                      .payload = mqtt::Payload(std::string("from peer")),
                                      .qos = mqtt::QoS::kAtLeastOnce,
                                      .packet_id = 9}));
  auto puback = peer.NextAs<mqtt::PubAck>();
  ASSERT_TRUE(puback);
  // At QoS 1 the broker has to acknowledge the message under the packet identifier the peer gave
  // it.
  EXPECT_EQ(puback->packet_id, 9);
  ASSERT_EQ(local->Wait(10s), 0) << local->Output();
  EXPECT_EQ(local->Output(), "c/peer from peer\n");
  // Reads until a second passes without a packet. Other kinds of packet are allowed; a PUBLISH is
  // not.
  while (auto next = peer.Next(1s)) {
    EXPECT_FALSE(std::holds_alternative<mqtt::Publish>(*next)) << "never written back to a peer";
  }
}

// The broker's address space in bytes, from /proc.
std::size_t VmSize(pid_t pid) {
  std::string status = common::testing::ReadFile(fmt::format("/proc/{}/status", pid));
  // The line reads like "VmSize:  2048 kB". Skipping the seven characters of the label leaves a
  // number that stoul reads up to the unit, here 2048 * 1024 = 2097152 bytes. A missing line gives
  // 0.
  std::size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 7)) * 1024;
}

TEST(QuarnClusterTest, PeersThatComeAndGoLeaveNoThreadsBehind) {
  TempDir dir;
  common::testing::WriteFile(dir / "c.json", R"({"cluster":{"host":"127.0.0.1","port":"7001"}})");
  Process harness(ProcessOptions{.program = BuildPath("hub/quarn-harness"),
                                 .args = {"--tls-port", "", "--config", (dir / "c.json").string()},
                                 .workdir = dir.path()});
  ASSERT_TRUE(harness.WaitForOutput("quarn-harness ready")) << harness.Output();
  // Connects as a peer and leaves again when the function returns and its RawClient is destroyed.
  auto visit = [](int i) {
    RawClient peer(7001);
    mqtt::Connect connect = Login(fmt::format("peer-{}", i));
    connect.protocol_level = 3;
    auto ack = peer.Login(connect);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->return_code, mqtt::ConnectReturnCode::kAccepted);
  };
  // Two visits come before the measurement, so memory that the broker maps once for its first
  // peers is part of the baseline.
  visit(0);
  std::this_thread::sleep_for(200ms);
  visit(1);
  const std::size_t before = VmSize(harness.pid());
  constexpr int kPeers = 40;
  for (int i = 2; i < kPeers; ++i) visit(i);
  std::this_thread::sleep_for(200ms);
  // One more visit after the pause, so that a broker which tidies up ended threads when the next
  // peer arrives has had the occasion.
  visit(kPeers);
  // A thread left unjoined keeps its stack mapped: forty of them would show.
  pthread_attr_t attr;
  // Reads the default stack size of this process and takes it as the measure for the broker's
  // threads.
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  // Thirty-nine visits follow the baseline. With stacks of 8 MiB, say, leaving them all behind
  // would add 312 MiB, while the limit allows 32 MiB for other growth.
  EXPECT_LT(VmSize(harness.pid()), before + 4 * stack);
}

// The broker's thread count, from /proc.
int Threads(pid_t pid) {
  std::string status = common::testing::ReadFile(fmt::format("/proc/{}/status", pid));
  // The label is eight characters long, and the number follows it after white space. A missing
  // line gives 0.
  std::size_t at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::stoi(status.substr(at + 8));
}

// Writes the settings to c.json in `dir` and starts the broker there, so a directory serves one
// such broker at a time. Extra arguments go before the common ones. It returns a value, which
// rules out ASSERT, so a failed start is reported and the process returned all the same.
std::unique_ptr<Process> ClusterHarness(const TempDir& dir, const std::string& config,
                                        std::vector<std::string> args = {}) {
  common::testing::WriteFile(dir / "c.json", config);
  args.insert(args.end(), {"--tls-port", "", "--config", (dir / "c.json").string()});
  auto harness = std::make_unique<Process>(
      ProcessOptions{.program = BuildPath("hub/quarn-harness"), .args = args, .workdir = dir.path()});
  EXPECT_TRUE(harness->WaitForOutput("quarn-harness ready")) << harness->Output();
  return harness;
}

TEST(QuarnClusterTest, APeerListOfThousandsOpensABoundedNumberOfLinks) {
  DiscoveryServer discovery(7000);
  TempDir dir;
  auto harness =
      ClusterHarness(dir, R"({"cluster":{"host":"127.0.0.1","port":"7001"},"router":"127.0.0.1:7000"})");
  auto urls = discovery.WaitForBrokers(1);
  ASSERT_EQ(urls.size(), 1u);
  const std::string self = urls.begin()->first;
  // Measured once the discovery link stands, so the threads for that link are not counted as
  // growth.
  const int before = Threads(harness->pid());
  // Addresses where nobody listens: every peer is dialled again and again.
  nlohmann::json data = nlohmann::json::object();
  for (int i = 0; i < 3000; ++i)
    data[fmt::format("peer-{}", i)] = fmt::format("127.0.0.{}:{}", 2 + i / 1000, 20000 + i % 1000);
  discovery.SendList(self, nlohmann::json{{"data", data}}.dump());
  // The log may be long by now, so a failure shows just its first 2000 characters.
  ASSERT_TRUE(harness->WaitForOutput("too many peers, some left alone")) << harness->Output().substr(0, 2000);
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(Threads(harness->pid()) - before, 200) << "no thread per listed peer without bound";
}

TEST(QuarnClusterTest, APeerThatStopsReadingStallsNoOtherLink) {
  TempDir dir;
  auto harness = ClusterHarness(dir, R"({"cluster":{"host":"127.0.0.1","port":"7001"}})");
  // Connects a peer subscribed to t/# with the given receive buffer. A small buffer fills quickly
  // once the peer stops reading, and the broker then feels it on its side.
  auto peer = [](const char* id, int receiveBuffer) {
    auto p = std::make_unique<RawClient>(7001, receiveBuffer);
    mqtt::Connect connect = Login(id);
    connect.protocol_level = 3;
    EXPECT_TRUE(p->Login(connect));
    EXPECT_TRUE(p->Send(mqtt::Subscribe{1, {{"t/#", mqtt::QoS::kAtMostOnce}}}));
    EXPECT_TRUE(p->NextAs<mqtt::SubAck>());
    return p;
  };
  auto slow = peer("slow", 4096);  // reads nothing from here on
  auto fast = peer("fast", 0);

  RawClient publisher(1884);
  ASSERT_TRUE(publisher.Login(Login("pub")));
  constexpr int kMessages = 400;
  const std::string body(64 * 1024, 'x');
  // Publishing needs its own thread: if the broker stops reading for a while, Send may block, and
  // the fast peer has to be read meanwhile. The thread is declared after what it refers to, so it
  // is joined before those are destroyed.
  std::jthread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      publisher.Send(mqtt::Publish{.topic = fmt::format("t/{}", i), .payload = mqtt::Payload(body)});
    }
  });
  // 25 MiB to each peer: far more than the slow one's socket takes. The fast
  // one gets all of it while the slow one is still within its write time-out.
  auto end = std::chrono::steady_clock::now() + 6s;
  int got = 0;
  while (got < kMessages && std::chrono::steady_clock::now() < end) {
    if (auto p = fast->NextAs<mqtt::Publish>(500ms)) {
      // The topic carries the message's number, so this also checks that none is lost or out of
      // order.
      EXPECT_EQ(p->topic, fmt::format("t/{}", got));
      ++got;
    }
  }
  EXPECT_EQ(got, kMessages);
  // The broker must not wait for the slow peer without end; giving up the link is the expected way
  // out.
  EXPECT_TRUE(slow->WaitClosed(10s)) << "the peer that does not keep up loses its link";
  EXPECT_THAT(harness->Output(), HasSubstr(R"("msg":"cluster link does not keep up, closed")"));
}

TEST(QuarnClusterTest, ALinkThatLeadsBackToThisBrokerIsClosedForGood) {
  DiscoveryServer discovery(7000);
  TempDir dir;
  auto harness =
      ClusterHarness(dir, R"({"cluster":{"host":"127.0.0.1","port":"7001"},"router":"127.0.0.1:7000"})");
  auto urls = discovery.WaitForBrokers(1);
  ASSERT_EQ(urls.size(), 1u);
  // The broker's own address under another identity.
  discovery.SendList(urls.begin()->first, R"({"data":{"ghost":"127.0.0.1:7001"}})");
  ASSERT_TRUE(harness->WaitForOutput("cluster link leads back to this broker, closed")) << harness->Output();
  // The same list again opens nothing.
  discovery.SendList(urls.begin()->first, R"({"data":{"ghost":"127.0.0.1:7001"}})");
  // Long enough for a new attempt to show up in the count below, if the broker made one.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Count(harness->Output(), "send connect success"), 2u) << "the discovery link and the one loop";

  RawClient sub(1884);
  ASSERT_TRUE(sub.Login(Login("sub")));
  ASSERT_TRUE(sub.Send(mqtt::Subscribe{1, {{"t/#", mqtt::QoS::kAtMostOnce}}}));
  ASSERT_TRUE(sub.NextAs<mqtt::SubAck>());
  RawClient pub(1884);
  ASSERT_TRUE(pub.Login(Login("pub")));
  ASSERT_TRUE(pub.Send(mqtt::Publish{.topic = "t/x", .payload = mqtt::Payload(std::string("once"))}));
  auto got = sub.NextAs<mqtt::Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.text(), "once");
  // Were the message sent round over such a link, a second copy would arrive within this second.
  EXPECT_FALSE(sub.Next(1s)) << "delivered once, not again over a loop";
}

// The single rule lets clients subscribe below open/. Anything else a client asks for is refused,
// and a peer must hear of granted filters alone.
TEST(QuarnClusterTest, ARefusedSubscriptionIsNotForwardedToPeers) {
  TempDir dir;
  fs::create_directories(dir / "plugins/auth/authfile");
  common::testing::WriteFile(dir / "plugins/auth/authfile/acl.conf", "allow clientid * 1 open/#\n");
  auto harness =
      ClusterHarness(dir, R"({"cluster":{"host":"127.0.0.1","port":"7001"},"plugins":{"auth":"authfile"}})");
  RawClient peer(7001);
  mqtt::Connect connect = Login("peer-1");
  connect.protocol_level = 3;
  ASSERT_TRUE(peer.Login(connect));

  RawClient local(1884);
  ASSERT_TRUE(local.Login(Login("local")));
  ASSERT_TRUE(local.Send(
      mqtt::Subscribe{3, {{"closed/y", mqtt::QoS::kAtMostOnce}, {"open/x", mqtt::QoS::kAtLeastOnce}}}));
  auto suback = local.NextAs<mqtt::SubAck>();
  ASSERT_TRUE(suback);
  // The codes keep the order of the request, with the refused filter first and the granted one at
  // QoS 1.
  EXPECT_EQ(suback->return_codes, (std::vector<std::uint8_t>{0x80, 0x01}));
  auto forwarded = peer.NextAs<mqtt::Subscribe>();
  ASSERT_TRUE(forwarded);
  // The broker has to build a new SUBSCRIBE with the granted filter and its QoS, not pass on the
  // client's packet.
  ASSERT_EQ(forwarded->subscriptions.size(), 1u);
  EXPECT_EQ(forwarded->subscriptions[0].filter, "open/x");
  EXPECT_EQ(forwarded->subscriptions[0].qos, mqtt::QoS::kAtLeastOnce);

  // Refused whole: nothing goes to the peers.
  ASSERT_TRUE(local.Send(mqtt::Subscribe{4, {{"closed/z", mqtt::QoS::kAtMostOnce}}}));
  ASSERT_TRUE(local.NextAs<mqtt::SubAck>());
  EXPECT_FALSE(peer.Next(1s));
}

TEST(QuarnClusterTest, APeerThatConnectsLearnsTheSubscriptionsAndFiltersComeInPieces) {
  TempDir dir;
  auto harness = ClusterHarness(dir, R"({"cluster":{"host":"127.0.0.1","port":"7001"}})");
  RawClient local(1884);
  ASSERT_TRUE(local.Login(Login("local")));
  // 1.2 MB of filters, in SUBSCRIBEs that each fit a packet.
  std::vector<std::string> filters;
  // The number is padded to four digits, so the list is already in sorted order: without padding
  // "f/10" would come before "f/2". The sorted results below can thus be compared with it
  // directly.
  for (int i = 0; i < 2000; ++i) filters.push_back(fmt::format("f/{:04}/{}", i, std::string(600, 'x')));
  for (int p = 0; p < 20; ++p) {
    // Twenty packets of a hundred filters each. The identifier starts at 1 because MQTT does not
    // allow 0.
    mqtt::Subscribe sub{static_cast<std::uint16_t>(p + 1), {}};
    for (int i = 0; i < 100; ++i)
      sub.subscriptions.push_back({filters[p * 100 + i], mqtt::QoS::kAtLeastOnce});
    ASSERT_TRUE(local.Send(sub));
    ASSERT_TRUE(local.NextAs<mqtt::SubAck>());
  }

  // A peer that connects (again) now is told of all of them.
  RawClient peer(7001);
  mqtt::Connect connect = Login("peer-1");
  connect.protocol_level = 3;
  ASSERT_TRUE(peer.Login(connect));
  std::vector<std::string> told;
  // Collects until as many filters have come as were subscribed. A filter told twice would push
  // out another and fail the comparison after the loop.
  while (told.size() < filters.size()) {
    auto packet = peer.Next();
    ASSERT_TRUE(packet) << told.size();
    auto* sub = std::get_if<mqtt::Subscribe>(&*packet);
    ASSERT_TRUE(sub);
    EXPECT_NE(sub->packet_id, 0);
    // Encodes the packet again to learn its size. The limit of 1 << 20 is 1048576 bytes, less than
    // the filters take together, so the broker has to split them into at least two packets.
    auto size = mqtt::Encode(*packet);
    ASSERT_TRUE(size);
    EXPECT_LE(size->size(), 1u << 20) << "every packet fits a peer's packet limit";
    for (auto& s : sub->subscriptions) {
      EXPECT_EQ(s.qos, mqtt::QoS::kAtLeastOnce);
      told.push_back(s.filter);
    }
    // Answers like a real peer, with one code for each filter in the packet.
    ASSERT_TRUE(
        peer.Send(mqtt::SubAck{sub->packet_id, std::vector<std::uint8_t>(sub->subscriptions.size(), 1)}));
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, filters);

  // The client leaves: its filters are withdrawn in packets a peer takes.
  local.Drop();
  std::vector<std::string> withdrawn;
  while (withdrawn.size() < filters.size()) {
    auto packet = peer.Next(5s);
    ASSERT_TRUE(packet) << withdrawn.size();
    auto* unsub = std::get_if<mqtt::Unsubscribe>(&*packet);
    ASSERT_TRUE(unsub);
    auto size = mqtt::Encode(*packet);
    ASSERT_TRUE(size);
    EXPECT_LE(size->size(), 1u << 20) << "every packet fits a peer's packet limit";
    // The way back is held to the same rules: each packet within the limit, and each filter
    // withdrawn once.
    withdrawn.insert(withdrawn.end(), unsub->filters.begin(), unsub->filters.end());
  }
  std::sort(withdrawn.begin(), withdrawn.end());
  EXPECT_EQ(withdrawn, filters);
}

TEST(QuarnClusterTest, APeersFiltersAreBounded) {
  TempDir dir;
  auto harness = ClusterHarness(dir, R"({"cluster":{"host":"127.0.0.1","port":"7001"}})");
  RawClient peer(7001);
  mqtt::Connect connect = Login("peer-1");
  connect.protocol_level = 3;
  ASSERT_TRUE(peer.Login(connect));
  // 100 000 distinct filters are taken; the next is refused, while one it
  // holds already may come again.
  constexpr int kPerPacket = 5000;
  // Twenty packets of 5000 filters give f/0 to f/99999, exactly the number that is taken.
  for (int p = 0; p < 20; ++p) {
    mqtt::Subscribe sub{static_cast<std::uint16_t>(p + 1), {}};
    for (int i = 0; i < kPerPacket; ++i)
      sub.subscriptions.push_back({fmt::format("f/{}", p * kPerPacket + i), mqtt::QoS::kAtMostOnce});
    ASSERT_TRUE(peer.Send(sub));
    auto ack = peer.NextAs<mqtt::SubAck>(10s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->return_codes, std::vector<std::uint8_t>(kPerPacket, 0)) << p;
  }
  // The peer is full by now. The new filter is refused, but f/7 from the first packet is accepted
  // again and may even change its QoS, and one refusal does not spoil the rest of the packet.
  ASSERT_TRUE(peer.Send(
      mqtt::Subscribe{99, {{"one/more", mqtt::QoS::kAtMostOnce}, {"f/7", mqtt::QoS::kAtLeastOnce}}}));
  auto ack = peer.NextAs<mqtt::SubAck>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->return_codes, (std::vector<std::uint8_t>{0x80, 0x01}));

  RawClient pub(1884);
  ASSERT_TRUE(pub.Login(Login("pub")));
  // Published first on purpose of the check below: if the refused filter were in force, this
  // message would reach the peer ahead of f/7.
  ASSERT_TRUE(pub.Send(mqtt::Publish{.topic = "one/more", .payload = mqtt::Payload(std::string("no"))}));
  ASSERT_TRUE(pub.Send(mqtt::Publish{.topic = "f/7", .payload = mqtt::Payload(std::string("yes"))}));
  auto got = peer.NextAs<mqtt::Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "f/7");
}

TEST(QuarnClusterTest, PeersAtTheClusterListenerMustSpeakAndAreBounded) {
  TempDir dir;
  auto harness = ClusterHarness(dir, R"({"cluster":{"host":"127.0.0.1","port":"7001"}})",
                                {"--connect-timeout-ms", "500"});
  // Silent before its CONNECT: closed once the admission time is up.
  RawClient silent(7001);
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.WaitClosed(5s)) << "a connection that never speaks is closed";

  // Many connections: a bounded number is served, the rest closed at once.
  const int before = Threads(harness->pid());
  std::vector<std::unique_ptr<RawClient>> peers;
  for (int i = 0; i < 200; ++i) {
    peers.push_back(std::make_unique<RawClient>(7001));
    mqtt::Connect connect = Login(fmt::format("peer-{}", i));
    connect.protocol_level = 3;
    connect.keep_alive = 60;
    // The result is not looked at, since the broker may already have closed a connection beyond
    // its limit.
    peers.back()->Send(connect);
  }
  int admitted = 0;
  for (auto& peer : peers) {
    // A refused connection yields no CONNACK. The exact number admitted is left open; the test
    // asks that it be more than none and fewer than all.
    if (peer->NextAs<mqtt::ConnAck>(2s)) ++admitted;
  }
  EXPECT_GT(admitted, 0);
  EXPECT_LT(admitted, 200);
  EXPECT_LT(Threads(harness->pid()) - before, 150) << "no thread per connection without bound";
  EXPECT_THAT(harness->Output(), HasSubstr("too many cluster connections, refused"));
  peers.clear();
  // Room again once they left (and the broker saw them go).
  std::optional<mqtt::ConnAck> ack;
  // The broker notices the departures in its own time, so the login is tried up to fifty times.
  // Each attempt uses a new connection, because a refused one is closed.
  for (int attempt = 0; attempt < 50 && !ack; ++attempt) {
    std::this_thread::sleep_for(100ms);
    RawClient again(7001);
    mqtt::Connect connect = Login("again");
    connect.protocol_level = 3;
    ack = again.Login(connect);
  }
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->return_code, mqtt::ConnectReturnCode::kAccepted);
}

}  // namespace
