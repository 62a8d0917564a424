// The real nodeward between real peers: Debian's mosquitto as the broker,
// an edge node made with npm sparkplug-client, mosquitto_sub watching the
// STATE topic, and a loopback receiver standing for the webhook.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "nodeward/internal/app/sparkplug/connection.hpp"
#include "nodeward/tests/webhook_receiver.hpp"

namespace {

using namespace std::chrono_literals;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;
using common::testing::TempDir;
using nodeward::testing::WebhookReceiver;

// The port is fixed, so two brokers, and so two of these tests, cannot run on one machine at the
// same time. StartBroker and the mosquitto client calls spell out 1883 as text and must change
// together with this constant.
constexpr int kBrokerPort = 1883;

// Tells whether something on the loopback address accepts a TCP connection. It speaks no protocol,
// so it serves for the broker, its TLS listener and the REST port alike.
bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<Process> StartBroker() {
  auto broker = std::make_unique<Process>(ProcessOptions{.program = "/usr/sbin/mosquitto", .args = {"-p", "1883"}});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!PortOpen(kBrokerPort) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. A broker
  // that did not open its port is recorded as a failure and still returned, so the caller always
  // gets an object.
  EXPECT_TRUE(PortOpen(kBrokerPort)) << broker->Output();
  return broker;
}

// The first whole line of the output that starts with `prefix`, at or
// after byte `from`; empty when none is complete within the time-out.
std::string WaitLine(Process& p, std::string_view prefix, size_t from = 0, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::string out = p.Output();
    // The whole output is fetched and searched again on every round, starting at `from`. A caller
    // that wants a later line passes an offset behind the earlier one, or it gets the earlier one
    // again.
    size_t at = out.find(prefix, from);
    if (at != std::string::npos) {
      // The child's output can arrive in pieces, so a match without its newline is not returned
      // yet; the next round sees more of it. The returned text leaves the newline out.
      size_t end = out.find('\n', at);
      if (end != std::string::npos) return out.substr(at, end - at);
    }
    // The clock is read after the search, so even a time-out of zero looks at the output once.
    if (std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(20ms);
  }
}

std::filesystem::path NpmDir() { return common::testing::BuildPath("nodeward/tests/npm"); }

// Gives each test its own broker, webhook receiver and working directory. A test starts the host
// with StartNodeward, starts the edge node with StartEdge when it needs one, steers that node with
// Order and reads the results from process output, webhook bodies, the STATE topic or the REST
// API.
class NodewardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = StartBroker();
  }

  // Starts the host against the fixture's broker and returns once it reports the connection.
  // `extra` wins over the defaults below. A host that should fail to connect, or that uses another
  // address, has to be started as a plain Process, since this helper records a missing connection
  // as a failure.
  std::unique_ptr<Process> StartNodeward(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"NODEWARD_BROKER_DOMAIN", "127.0.0.1"},
                                           {"NODEWARD_BROKER_PORT", std::to_string(kBrokerPort)},
                                           {"NODEWARD_BROKER_CLIENT_ID", "h1"},
                                           {"NODEWARD_SORQ_G2_WEBHOOK", receiver_.url()},
                                           {"NODEWARD_API_PORT", "8000"}};
    std::vector<std::string> unset;
    // These could be set in the shell that runs the tests and would change the host's behaviour.
    // One that the caller passes in `extra` is taken off the list again: GIN_MODE=release ends up
    // in `env` and no longer in `unset`.
    for (const char* v : {"DEBUG", "NODEWARD_BDSEQ_MISMATCH_BEHAVIOR", "GIN_MODE"}) unset.push_back(v);
    for (auto& [k, v] : extra) {
      env[k] = v;
      std::erase(unset, k);
    }
    auto p = std::make_unique<Process>(ProcessOptions{.program = common::testing::BuildPath("nodeward/cmd/nodeward/nodeward"),
                                                      .env = env,
                                                      .unset = unset,
                                                      .workdir = dir_.path()});
    EXPECT_TRUE(p->WaitForOutput("Connected to the broker server: tcp://127.0.0.1:1883", 10s)) << p->Output();
    return p;
  }

  // The edge node; skips the test when the npm peer is not installed.
  std::unique_ptr<Process> StartEdge(const std::string& group, const std::string& node) {
    if (!std::filesystem::exists(NpmDir() / "node_modules/sparkplug-client/index.js")) return nullptr;
    auto p = std::make_unique<Process>(ProcessOptions{
        .program = "/usr/bin/env",
        .args = {"node", common::testing::SourcePath("nodeward/tests/edge_node.js").string(), "mqtt://127.0.0.1:1883",
                 group, node},
        .env = {{"NODE_PATH", (NpmDir() / "node_modules").string()}}});
    // The later orders are plain publications that are not retained, so one sent before the edge
    // node has subscribed would be lost. Waiting for its ready line prevents that.
    EXPECT_TRUE(p->WaitForOutput("ready", 15s)) << p->Output();
    return p;
  }

  // Tells the edge node what to do next by publishing JSON on its test topic. It returns when
  // mosquitto_pub has exited, not when the node has acted, so callers wait for an effect
  // afterwards. A failed ASSERT here leaves this helper, not the calling test.
  void Order(const std::string& group, const std::string& node, const std::string& json) {
    auto r = RunProgram({.program = "/usr/bin/mosquitto_pub",
                         .args = {"-p", "1883", "-t", "test/edge/" + group + "/" + node, "-m", json}},
                        10s);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // The retained STATE message now, as "<retained> <qos> <payload>". A
  // subscription made while the host's publication is still on its way
  // gets it live (retained flag 0); the next one finds it kept.
  std::string State(const std::string& id = "h1") {
    std::string output;
    for (int attempt = 0; attempt < 2; ++attempt) {
      output = RunProgram({.program = "/usr/bin/mosquitto_sub",
                           .args = {"-p", "1883", "-q", "1", "-t", "spBv1.0/STATE/" + id, "-C", "1", "-W", "3", "-F",
                                    "%r %q %p"}},
                          10s)
                   .output;
      // Output that starts with 0 was delivered live and is worth a second try. Empty output, when
      // nothing arrived within the 3 seconds of -W, ends the loop as well, and the caller's
      // comparison then fails on the empty text.
      if (!output.starts_with("0 ")) break;
    }
    return output;
  }

  // Members are destroyed in reverse order: the broker first, then the receiver, then the
  // directory. The host and edge processes are locals of the tests and go before all three, so
  // they never outlive the directory they run in.
  TempDir dir_;
  WebhookReceiver receiver_;
  std::unique_ptr<Process> broker_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test itself. StartEdge signals the missing peer with a null pointer, which must
// not be dereferenced before this check.
#define REQUIRE_EDGE(p)                                                                                   \
  if (!(p)) GTEST_SKIP() << "the npm peer sparkplug-client is not installed in " << NpmDir()             \
                         << " (npm or its registry unreachable when the tests were set up)";

// The two leading ones are the retained flag and the QoS printed by State. The timestamp may carry
// up to nine fraction digits or none, and the closing newline is needed because regex_match
// compares the whole output.
const std::regex kBirth0(R"(1 1 \{"bdSeq":0,"online":true,"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\}\n)");

TEST_F(NodewardE2E, StateCertificatesFollowTheConnection) {
  auto host = StartNodeward();
  std::string state = State();
  EXPECT_TRUE(std::regex_match(state, kBirth0)) << state;

  // The broker restarts: the host reconnects with the next bdSeq.
  broker_->Signal(SIGKILL);
  // The old broker must have ended before a new one can bind the same port.
  broker_->Wait(5s);
  EXPECT_TRUE(host->WaitForOutput("on disconnect", 5s)) << host->Output();
  std::this_thread::sleep_for(1500ms);  // a failed attempt or two while the broker is away
  broker_ = StartBroker();
  // The search starts at the disconnect message. From the beginning of the output it would find
  // the line of the first connection and succeed before the host had reconnected.
  EXPECT_TRUE(host->WaitForOutput("Connected to the broker server", 15s, host->Output().find("on disconnect")))
      << host->Output();
  std::string after = State();
  // The value is 1 although more than one attempt may have failed in between: bdSeq rises once for
  // a lost connection, not once per attempt.
  EXPECT_NE(after.find(R"(1 1 {"bdSeq":1,"online":true,)"), std::string::npos) << after << host->Output();

  // kill -9: the broker publishes the death certificate of that bdSeq.
  Process sub({.program = "/usr/bin/mosquitto_sub",
               .args = {"-p", "1883", "-t", "spBv1.0/STATE/h1", "-C", "2", "-W", "10", "-F", "%r %q %p"}});
  // The first of the two messages that -C 2 allows is the retained birth. Seeing it proves that
  // the subscription is in place, so the death certificate that follows the kill cannot be missed.
  ASSERT_TRUE(sub.WaitForOutput("\"online\":true", 5s));
  host->Signal(SIGKILL);
  ASSERT_TRUE(sub.WaitForOutput("\"online\":false", 5s)) << sub.Output();
  std::string dead = State();
  // Calling rfind with position 0 and comparing with 0 tests for a prefix. The text stops inside
  // the timestamp, whose value is not known in advance.
  EXPECT_EQ(dead.rfind(R"(1 1 {"bdSeq":1,"online":false,"timestamp":")", 0), 0u) << dead;
}

TEST_F(NodewardE2E, SigtermExitsZeroAndLeavesTheDeathCertificate) {
  auto host = StartNodeward();
  Process sub({.program = "/usr/bin/mosquitto_sub",
               .args = {"-p", "1883", "-t", "spBv1.0/STATE/h1", "-C", "2", "-W", "10"}});
  // The subscriber must hold the birth before the signal is sent; the second message it takes is
  // then the death certificate of this shutdown.
  ASSERT_TRUE(sub.WaitForOutput("\"online\":true", 5s));
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait(5s), 0) << host->Output();
  EXPECT_NE(host->Output().find("Receive OS Sginal to stop"), std::string::npos);
  ASSERT_TRUE(sub.WaitForOutput(R"({"bdSeq":0,"online":false,)", 5s)) << sub.Output();
}

TEST_F(NodewardE2E, UnreachableBrokerEndsWithStatusOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"1884", "TCP/TLS connect failure"},  // nothing listens there
      {"1883", ""},                         // the broker answers
  };
  // An empty `fatal` marks the case with a reachable broker. The program is started directly
  // because StartNodeward would set a client id and would expect a connection in both cases.
  for (const auto& [port, fatal] : cases) {
    auto start = std::chrono::steady_clock::now();
    Process host({.program = common::testing::BuildPath("nodeward/cmd/nodeward/nodeward"),
                  .env = {{"NODEWARD_BROKER_DOMAIN", "127.0.0.1"}, {"NODEWARD_BROKER_PORT", port}},
                  .workdir = dir_.path()});
    if (*fatal) {
      EXPECT_EQ(host.Wait(5s), 1) << host.Output();
      // The limit counts from before the start of the process. It shows that a first connection
      // that is refused ends the program soon, unlike a connection lost later, which is retried.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
      EXPECT_NE(host.Output().find("level=fatal"), std::string::npos) << host.Output();
      // No certificate files: two warnings and plain TCP.
      EXPECT_NE(host.Output().find("Failed to road ca, error: open cert/minica.pem"), std::string::npos);
      EXPECT_NE(host.Output().find("broker: tcp://127.0.0.1:1884"), std::string::npos);
    } else {
      // Without a client id the host names itself with a new UUID.
      EXPECT_TRUE(host.WaitForOutput("Connected to the broker server", 10s)) << host.Output();
      // The 4 that opens the third group is the version digit of a random UUID, so a fixed or
      // differently made id would not match.
      EXPECT_TRUE(std::regex_search(host.Output(), std::regex("clientID: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-")))
          << host.Output();
      host.Signal(SIGTERM);
      EXPECT_EQ(host.Wait(5s), 0);
    }
  }
}

TEST_F(NodewardE2E, DotEnvFillsWhatTheEnvironmentLeavesOpen) {
  // The file and the environment disagree on purpose about the port. The environment's 1883 must
  // win over the file's 1, while the client id and DEBUG are unset outside and so must come from
  // the file.
  common::testing::WriteFile(dir_ / ".env",
                             "NODEWARD_BROKER_CLIENT_ID=fromfile\nNODEWARD_BROKER_PORT=1\nDEBUG=true\n");
  Process host({.program = common::testing::BuildPath("nodeward/cmd/nodeward/nodeward"),
                .env = {{"NODEWARD_BROKER_DOMAIN", "127.0.0.1"}, {"NODEWARD_BROKER_PORT", "1883"}},
                .unset = {"NODEWARD_BROKER_CLIENT_ID", "DEBUG"},
                .workdir = dir_.path()});
  ASSERT_TRUE(host.WaitForOutput("Connected to the broker server: tcp://127.0.0.1:1883", 10s)) << host.Output();
  EXPECT_NE(host.Output().find("clientID: fromfile"), std::string::npos);
  EXPECT_NE(host.Output().find("level=debug msg=\"Logger initialized\""), std::string::npos) << host.Output();
  // Looking under the file's client id shows that the value reached the topic name and not just
  // the log.
  EXPECT_NE(State("fromfile").find(R"({"bdSeq":0,"online":true,)"), std::string::npos) << "STATE topic of the client id";
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(5s), 0);
}

// The exact body of a status event. Tests compare it as a string, so key order, the empty
// timestamp and the null property are part of what the webhook's receiver can rely on.
std::string OnlineEvent(bool online) {
  return std::string(R"({"groupId":"G","nodeId":"N","metric":{"name":"online","value":)") +
         (online ? "true" : "false") + R"(,"updatedTimeStamp":"","property":null}})";
}

TEST_F(NodewardE2E, EdgeNodeBirthDataAndDeath) {
  auto host = StartNodeward();
  auto edge = StartEdge("G", "N");
  REQUIRE_EDGE(edge);
  // WaitFor is given the total number of posts since the start, not the number of new ones. The
  // birth is post 1 and index 0, the data post 2 and index 1, the death post 3 and index 2.
  ASSERT_TRUE(receiver_.WaitFor(1, 10s)) << host->Output();
  EXPECT_EQ(receiver_.Bodies()[0].body, OnlineEvent(true));
  EXPECT_EQ(receiver_.Bodies()[0].contentType, "application/json");

  // The label holds quotes and angle brackets because the payload is JSON carried as a string
  // inside JSON, and these characters show whether both levels are escaped.
  Order("G", "N", R"({"op":"data","metrics":[{"name":"temp","type":"Int32","value":7},{"name":"label","type":"String","value":"a \"q\" <b>"}]})");
  ASSERT_TRUE(receiver_.WaitFor(2, 10s)) << host->Output();
  std::string data = receiver_.Bodies()[1].body;
  // A data event leaves the metric as an empty placeholder and puts the content in spbJSONPayload.
  // The check ends at the opening quote of that string, since a timestamp may follow.
  EXPECT_EQ(data.rfind(R"({"groupId":"G","nodeId":"N","metric":{"name":"","value":null,"updatedTimeStamp":"","property":null},"spbJSONPayload":")", 0), 0u) << data;
  EXPECT_NE(data.find(R"({\"name\":\"temp\",\"datatype\":3,\"Value\":{\"IntValue\":7}})"), std::string::npos) << data;
  // Quotes escaped twice: in the payload JSON and in the body's string.
  EXPECT_NE(data.find(R"(\"Value\":{\"StringValue\":\"a \\\"q\\\" \\u003cb\\u003e\"})"), std::string::npos) << data;
  // The birth had sequence number 0, so the first data message after it carries 1.
  EXPECT_NE(data.find(R"(\"seq\":1)"), std::string::npos) << data;

  Order("G", "N", R"({"op":"death","bdSeq":0})");
  ASSERT_TRUE(receiver_.WaitFor(3, 10s)) << host->Output();
  // The death names bdSeq 0, the same as the birth's, so the node goes offline at once and no
  // rebirth is requested.
  EXPECT_EQ(receiver_.Bodies()[2].body, OnlineEvent(false));
  EXPECT_NE(host->Output().find("node: N bdSeq matches current NBIRTH, marking offline"), std::string::npos);

  // Offline: data is refused until the next birth.
  Order("G", "N", R"({"op":"data","metrics":[{"name":"temp","type":"Int32","value":8}]})");
  EXPECT_TRUE(host->WaitForOutput("The metric sequence is bounced, node: N", 10s)) << host->Output();
  // The count is read after the log shows that the data was refused. Still 3 means that the
  // refusal produced no post.
  EXPECT_EQ(receiver_.Count(), 3u);
}

TEST_F(NodewardE2E, MismatchingDeathAsksForRebirth) {
  auto host = StartNodeward();
  auto edge = StartEdge("G", "N");
  REQUIRE_EDGE(edge);
  ASSERT_TRUE(receiver_.WaitFor(1, 10s));
  // The birth carried bdSeq 0, so a death with 6 belongs to no known session. The host then doubts
  // the death and asks the node for a new birth instead of reporting it offline.
  Order("G", "N", R"({"op":"death","bdSeq":6})");
  std::string ncmd = WaitLine(*edge, "ncmd ");
  ASSERT_NE(ncmd, "") << host->Output() << edge->Output();
  // Decoded by the npm package's own decoder: the field numbers agree.
  EXPECT_NE(ncmd.find(R"("name":"Node Control/Rebirth")"), std::string::npos) << ncmd;
  EXPECT_NE(ncmd.find(R"("value":true,"type":"Boolean")"), std::string::npos) << ncmd;
  EXPECT_NE(ncmd.find(R"("seq":0)"), std::string::npos) << ncmd;
  EXPECT_TRUE(host->WaitForOutput("Starting rebirth timeout for node G/N", 10s)) << host->Output();
  // The node answers with a birth within the time-out: no offline event.
  Order("G", "N", R"({"op":"birth"})");
  EXPECT_TRUE(host->WaitForOutput("Cleared rebirth timeout for node G/N", 10s)) << host->Output();
  ASSERT_TRUE(receiver_.WaitFor(2, 10s));
  // The second post is online again. Had the mismatching death produced an offline event first,
  // that one would stand at index 1.
  EXPECT_EQ(receiver_.Bodies()[1].body, OnlineEvent(true));
}

TEST_F(NodewardE2E, OfflinePolicyAndSlowWebhookNeverHoldNodes) {
  // The delay is set before the host starts, so the very first post, the birth event, is already
  // slow and later events pile up behind it.
  receiver_.SetDelay(1000ms);
  auto host = StartNodeward({{"NODEWARD_BDSEQ_MISMATCH_BEHAVIOR", "2"}});
  auto edge = StartEdge("G", "N");
  REQUIRE_EDGE(edge);
  EXPECT_TRUE(host->WaitForOutput("BDSEQ MISMATCH BEHAVIOR: set node offline", 5s));
  // A burst of data while the webhook takes a second per post: every
  // message is still handled at once (the seq updates are logged), and
  // events over the backlog are dropped, never messages.
  Order("G", "N", R"({"op":"burst","count":50})");
  // The birth has sequence number 0, so 50 messages end at 50. Handled one after another behind
  // posts of a second each, they would need about 50 seconds and miss the 10 second limit.
  EXPECT_TRUE(host->WaitForOutput("update seq: 50", 10s)) << host->Output();
  Order("G", "N", R"({"op":"death","bdSeq":9})");
  EXPECT_TRUE(host->WaitForOutput("node: N bdSeq mismatch - marking node offline", 10s)) << host->Output();
  EXPECT_EQ(host->Output().find("not enqueue"), std::string::npos);
}

// ---- the REST API, with curl

constexpr char kApi[] = "http://127.0.0.1:8000/api/v1";

bool WaitForApi(Process& host) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!PortOpen(8000)) {
    // A host that has ended can no longer open the port, so the wait stops early instead of using
    // up its 10 seconds.
    if (std::chrono::steady_clock::now() > deadline || !host.Running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

common::testing::CurlAnswer Api(const std::string& method, const std::string& path, const std::string& body = "") {
  std::vector<std::string> args{"-X", method, std::string(kApi) + path};
  // PUT and POST send the header and a body even when the body is empty, so the empty body case
  // reaches the JSON handling. A body that begins with @ would be read by curl as a file name.
  if (!body.empty() || method == "PUT" || method == "POST") {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  return common::testing::Curl(args, 20s);
}

// The answer is stored first, so a request written as the argument is sent once although its
// fields are used several times. The content type is checked just for answers with a body, because
// a 204 has none.
#define EXPECT_ANSWER(answer, code, text)                                             \
  do {                                                                                \
    auto a_ = (answer);                                                               \
    EXPECT_EQ(a_.status, code) << a_.body;                                            \
    EXPECT_EQ(a_.body, text);                                                         \
    if (!a_.body.empty()) {                                                           \
      EXPECT_NE(a_.headers.find("Content-Type: application/json; charset=utf-8\r\n"), \
                std::string::npos)                                                    \
          << a_.headers;                                                              \
    }                                                                                 \
  } while (0)

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(NodewardE2E, RestApiReadsTheRegistryAndSendsCommands) {
  auto host = StartNodeward();
  ASSERT_TRUE(WaitForApi(*host)) << host->Output();
  // Asked before the edge node starts: an empty registry answers null for the groups, not an empty
  // list.
  EXPECT_ANSWER(Api("GET", "/eon"), 200, R"({"data":{"groups":null}})");
  auto edge = StartEdge("G", "N");
  REQUIRE_EDGE(edge);
  ASSERT_TRUE(receiver_.WaitFor(1, 10s)) << host->Output();

  EXPECT_ANSWER(Api("GET", "/eon"), 200, R"({"data":{"groups":[{"id":"G","nodes":[{"id":"N","devices":null}]}]}})");
  EXPECT_ANSWER(Api("GET", "/eon/G"), 200, R"({"data":[{"id":"N","status":"online"}]})");
  EXPECT_ANSWER(Api("GET", "/eon/X"), 404, R"({"data":"The Group:X Not Found"})");
  EXPECT_ANSWER(Api("GET", "/eon/G/N2"), 404, R"({"data":"The Node:N2 Not Found in Group:G"})");
  auto info = Api("GET", "/eon/G/N");
  EXPECT_EQ(info.status, 200);
  // The keys stand in sorted order, with $status first because the dollar sign sorts before
  // letters. Timestamps vary and are matched as digits. The sequence number is 0 because the node
  // has sent nothing but its birth.
  EXPECT_TRUE(std::regex_match(
      info.body,
      std::regex(R"re(\{"data":\{"\$status":\{"online":true,"seq":0,"timestamp":\d+\},)re"
                 R"re("bdSeq":\{"dataType":8,"isHistorical":false,"isNull":false,"isTransient":false,"timestamp":\d+,"value":0\},)re"
                 R"re("label":\{"dataType":12,"isHistorical":false,"isNull":false,"isTransient":false,"timestamp":\d+,"value":"start"\},)re"
                 R"re("temp":\{"dataType":3,"isHistorical":false,"isNull":false,"isTransient":false,)re"
                 R"re("property":\{"code":\{"dataType":3,"value":0\},"taskId":\{"dataType":12,"value":""\}\},"timestamp":\d+,"value":1\}\}\})re")))
      << info.body;

  // A metric command: the node decodes it with its own library.
  EXPECT_ANSWER(Api("PUT", "/metric", R"({"groupId":"G","nodeId":"N","name":"temp","value":9,"property":{"unit":"C"}})"),
                200, R"({"data":"Command Submitted"})");
  std::string ncmd = WaitLine(*edge, "ncmd ");
  ASSERT_NE(ncmd, "") << host->Output() << edge->Output();
  // The request names no type; Int32 comes from what the node declared for temp in its birth. The
  // pattern is anchored at both ends, so it also shows that the unit property of the request is
  // not passed on.
  EXPECT_TRUE(std::regex_search(ncmd, std::regex(R"re(^ncmd \{"timestamp":\d{13},"metrics":\[\{"value":9,"type":"Int32","name":"temp","timestamp":\d{13}\}\]\}$)re")))
      << ncmd;
  EXPECT_EQ(ncmd.find("seq"), std::string::npos) << ncmd;

  // Refused commands never reach the node.
  const std::pair<std::string, std::pair<int, std::string>> refused[] = {
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":"x"})", {400, R"({"error":"the metrics payload is invalid"})"}},
      {R"({"groupId":"G","nodeId":"N","name":"nope","value":1})", {400, R"({"error":"the metrics is not defined"})"}},
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":null})",
       {400, R"({"error":"required field: groupId, nodeId, name, value"})"}},
      {R"({"groupId":"G","nodeId":"N2","name":"temp","value":1})", {404, R"({"error":"The Node:N2 Not Found in Group:G"})"}},
      {"", {400, R"({"error":"invalid JSON: empty body"})"}},
  };
  // The first case fails because temp is an integer and gets text, the third because null counts
  // as a missing value. The unknown node is the one answered with 404, the others are 400. Whether
  // any of them reached the node is settled by the count further down.
  for (const auto& [body, want] : refused) EXPECT_ANSWER(Api("PUT", "/metric", body), want.first, want.second);

  // A task: the node sees its id, and its reply with a code ends it.
  auto started = Api("POST", "/task", R"({"groupId":"G","nodeId":"N","name":"temp","value":4,"property":{"taskId":"t-1"}})");
  EXPECT_ANSWER(started, 200, R"({"data":{"message":"Command Submitted","taskId":"t-1"}})");
  // The search begins right behind the text of the first command, otherwise WaitLine would return
  // that one again.
  std::string second = WaitLine(*edge, "ncmd ", edge->Output().find(ncmd) + ncmd.size());
  EXPECT_NE(second.find(R"("properties":{"taskId":{"value":"t-1","type":"String"}})"), std::string::npos) << second;
  EXPECT_EQ(Count(edge->Output(), "ncmd "), 2u) << "the refused commands were never sent";
  auto open = Api("GET", "/task/t-1");
  // An open task has a null result and the zero time of year 1 as its finish, so `done` is the
  // field that tells the two states apart.
  EXPECT_TRUE(std::regex_match(open.body, std::regex(R"re(\{"data":\{"createdAt":"[-0-9T:.]+Z","done":false,"finishedAt":"0001-01-01T00:00:00Z","groupId":"G","nodeId":"N","result":null,"task":"temp"\}\})re")))
      << open.body;
  Order("G", "N",
        R"({"op":"data","metrics":[{"name":"temp","type":"Int32","value":4,"properties":{"taskId":{"type":"String","value":"t-1"},"code":{"type":"Int32","value":200}}}]})");
  // The reply is matched to the task by the taskId in its properties. Order does not wait for the
  // host, so the log line is awaited before the task is read.
  EXPECT_TRUE(host->WaitForOutput("session done taskid: t-1", 10s)) << host->Output();
  auto done = Api("GET", "/task/t-1");
  EXPECT_NE(done.body.find(R"("done":true,"finishedAt":")"), std::string::npos) << done.body;
  // The result is itself JSON kept as a string, which is why its quotes are escaped in the answer.
  EXPECT_NE(done.body.find(R"(\"code\":{\"dataType\":3,\"value\":200})"), std::string::npos) << done.body;

  // A rebirth task for a node never seen, then the flush of finished tasks.
  auto rebirth = Api("POST", "/task", R"({"groupId":"G","nodeId":"ghost","name":"Node Control/Rebirth","value":true})");
  EXPECT_EQ(rebirth.status, 200);
  std::smatch id;
  // The request gave no taskId, so the host makes one of 36 characters. The match keeps positions
  // in `rebirth.body` rather than a copy, so that string must stay alive and unchanged until id[1]
  // is last used.
  ASSERT_TRUE(std::regex_match(rebirth.body, id, std::regex(R"re(\{"data":\{"message":"Command Submitted","taskId":"([0-9a-f-]{36})"\}\})re")))
      << rebirth.body;
  EXPECT_ANSWER(Api("GET", "/task/x"), 404, R"({"error":"task not found"})");
  // Two tasks exist here: t-1 is finished and the ghost's is open, since no such node can answer.
  // The flush must remove the first and keep the second.
  EXPECT_ANSWER(Api("DELETE", "/task"), 204, "");
  EXPECT_EQ(Api("GET", "/task/t-1").status, 404) << "finished: flushed";
  EXPECT_EQ(Api("GET", "/task/" + id[1].str()).status, 200) << "open: kept";
  EXPECT_TRUE(host->WaitForOutput("flush the old session t-1", 5s));
}

TEST_F(NodewardE2E, RestApiWithoutBrokerAnswersAtOnce) {
  auto host = StartNodeward();
  ASSERT_TRUE(WaitForApi(*host)) << host->Output();
  broker_->Signal(SIGKILL);
  broker_->Wait(5s);
  // The request must come after the host has noticed the loss. Before that it would still take
  // itself for connected, and the test would measure the wait for a publication.
  ASSERT_TRUE(host->WaitForOutput("on disconnect", 5s)) << host->Output();
  auto start = std::chrono::steady_clock::now();
  EXPECT_ANSWER(Api("POST", "/task", R"({"groupId":"G","nodeId":"N","name":"Node Control/Rebirth","value":true})"),
                500, R"({"error":"MQTT client is not connected, cannot publish to G/N"})");
  // No wait for a publication that cannot happen (it would take 5 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The refused task leaves no entry behind; a kept one would stay open for good, as its command
  // was never sent.
  EXPECT_ANSWER(Api("GET", "/task"), 200, R"({"data":{}})");
}

TEST_F(NodewardE2E, RestApiPortHealthLimitsAndShutdown) {
  auto host = StartNodeward({{"NODEWARD_API_PORT", "abc"}});
  EXPECT_TRUE(host->WaitForOutput("NODEWARD_API_PORT parsing error: ", 5s)) << host->Output();
  ASSERT_TRUE(WaitForApi(*host)) << "the default port, 8000\n" << host->Output();
  // The option -I sends a HEAD request, the one method the health path answers; the GET below gets
  // 404.
  auto health = common::testing::Curl({"-I", std::string(kApi) + "/health"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");
  EXPECT_EQ(Api("GET", "/health").status, 404);
  EXPECT_EQ(Api("GET", "/elsewhere").status, 404);
  // Bodies are bounded.
  TempDir dir;
  // Two mebibytes of spaces go over the limit on the size of a body, so the answer is 413 and not
  // the 400 for invalid JSON.
  common::testing::WriteFile(dir / "big.json", std::string(2 * 1024 * 1024, ' '));
  auto big = common::testing::Curl({"-X", "PUT", "--data-binary", "@" + (dir / "big.json").string(), std::string(kApi) + "/metric"});
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(host->WaitForOutput(R"(| GET     "/api/v1/elsewhere")", 5s)) << host->Output();
  // The health requests were made before the one to elsewhere, whose log line has just been
  // awaited. A line for them would therefore be in the output by now.
  EXPECT_EQ(host->Output().find("\"/api/v1/health\""), std::string::npos) << "no request log line for the probe";

  auto start = std::chrono::steady_clock::now();
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait(10s), 0) << host->Output();
  // The 10 seconds in the log are the upper limit for open requests. With none open, the host has
  // to end sooner.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(host->Output().find("Shutdown Server ..."), std::string::npos) << host->Output();
  EXPECT_NE(host->Output().find("api server shutdown timeout of 10 seconds."), std::string::npos);
  EXPECT_FALSE(PortOpen(8000));
}

TEST_F(NodewardE2E, RouterModeAndPortFailuresEndTheProgram) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<int> exit;  // nothing: it serves
    std::string text;         // in the output
  };
  const Case cases[] = {
      {{{"GIN_MODE", "loud"}}, 1, "gin mode unknown: loud (available mode: debug release test)"},
      {{{"NODEWARD_API_PORT", "70000"}}, 1, "server run error:listen tcp: address 70000: invalid port"},
      {{{"GIN_MODE", "release"}}, std::nullopt, "serve::8000"},
  };
  for (const auto& tc : cases) {
    // StartNodeward waits for the broker connection even in the cases that exit, so these settings
    // are expected to fail after the connection and not before it. The port 70000 parses as a
    // number but is above 65535, the highest TCP port.
    auto host = StartNodeward(tc.env);
    if (tc.exit) {
      EXPECT_EQ(host->Wait(10s), *tc.exit) << host->Output();
    } else {
      EXPECT_TRUE(WaitForApi(*host)) << host->Output();
      EXPECT_EQ(host->Output().find("[GIN-debug]"), std::string::npos) << "release mode lists no routes";
      host->Signal(SIGTERM);
      EXPECT_EQ(host->Wait(10s), 0);
    }
    // Checked after the program has ended in either branch, so the output is complete.
    EXPECT_NE(host->Output().find(tc.text), std::string::npos) << host->Output();
  }
}

}  // namespace

namespace {

// The connection of the library itself against the real broker, with a
// short reconnection pause injected.
TEST(ConnectionE2E, LostConnectionRaisesBdSeqOnceAndWraps) {
  auto broker = StartBroker();
  std::string lines;
  std::mutex mu;
  nodeward::sparkplug::NodewardConfig conn;
  conn.Broker = "tcp://127.0.0.1:1883";
  conn.ClientID = "h1";
  // The callback may run on a thread of the connection while the test reads `lines`, so both sides
  // take the mutex. `lines` and `mu` are declared before `conn` and so outlive the logger stored
  // in it.
  conn.log = ::common::log::Logger(::common::log::Level::Debug, [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines += l;
  });
  std::atomic<int> attempts{0};
  // The hook does two jobs: it shortens the pause so that the test is quick, and it reports the
  // attempt number, which is how the test knows how many attempts have been made.
  conn.ReconnectPause = [&](int attempt) {
    attempts = attempt;
    return std::chrono::milliseconds(200);
  };
  auto [birth, death] = nodeward::certificate::New(255, nodeward::common::SystemClock());
  // The certificates have to be in place before Connect. MQTT hands the last will to the broker in
  // the connect request, so a death certificate set later would not belong to this connection.
  conn.UpdateCertificate(birth, death);
  ASSERT_TRUE(conn.Connect());
  auto retained = [] {
    return RunProgram({.program = "/usr/bin/mosquitto_sub",
                       .args = {"-p", "1883", "-t", "spBv1.0/STATE/h1", "-C", "1", "-W", "3"}},
                      10s)
        .output;
  };
  EXPECT_NE(retained().find(R"({"bdSeq":255,"online":true,)"), std::string::npos);

  broker->Signal(SIGKILL);
  broker->Wait(5s);
  // Several attempts fail while the broker is away.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (attempts < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // At least three attempts must have been made, or the check for a single increase below would
  // prove little: one raise per attempt would give 2 or more instead of 0.
  EXPECT_GE(attempts.load(), 3);
  broker = StartBroker();
  deadline = std::chrono::steady_clock::now() + 10s;
  while (!conn.Connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(conn.Connected());
  EXPECT_EQ(conn.BirthCert().BdSeq, 0) << "255 wraps to 0, once for all the attempts";
  EXPECT_EQ(conn.DeathCert().BdSeq, 0);
  std::string now = retained();
  // The output format here has no retained flag, so a birth that arrives live matches as well as
  // one the broker kept.
  EXPECT_NE(now.find(R"({"bdSeq":0,"online":true,)"), std::string::npos) << now;
  std::lock_guard lock(mu);
  EXPECT_NE(lines.find("Update Birth/Death certificate bdseq to: 0"), std::string::npos);
  EXPECT_NE(lines.find("reconnecting ..."), std::string::npos);
  conn.Stop();
}

}  // namespace

namespace {

// A CA, the broker's certificate for "localhost" and a client key pair,
// made with the openssl program.
void MakeTlsFiles(const TempDir& dir, const std::string& prefix) {
  // All names are relative and openssl runs inside `dir`, so two sets can share a directory as
  // long as their prefixes differ. The serial file that -CAcreateserial writes lands there too.
  auto run = [&](std::vector<std::string> args) {
    auto r = RunProgram({.program = "/usr/bin/openssl", .args = std::move(args), .workdir = dir.path()});
    ASSERT_EQ(r.status, 0) << r.output;
  };
  // Makes a key with a signing request, then lets the authority `ca` sign it. The second step
  // reads ext.cnf and the authority's two files, so these must exist before the first call.
  auto key = [&](const std::string& name, const std::string& cn, const std::string& ca) {
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + cn, "-keyout",
         prefix + name + ".key", "-out", prefix + name + ".csr"});
    run({"x509", "-req", "-in", prefix + name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
         "-days", "1", "-out", prefix + name + ".pem", "-extfile", "ext.cnf"});
  };
  // Clients check the host name against the subject alternative name, so the broker's certificate
  // must list localhost there and not just in its subject.
  common::testing::WriteFile(dir / "ext.cnf", "subjectAltName=DNS:localhost\n");
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + prefix + "ca",
       "-days", "1", "-keyout", prefix + "ca.key", "-out", prefix + "ca.pem"});
  key("server", "localhost", prefix + "ca");
  key("client", "nodeward", prefix + "ca");
}

TEST(TlsE2E, CertificatesGiveAVerifiedTlsConnection) {
  TempDir pki;
  // Two complete sets under two unrelated authorities. The broker uses the one without a prefix,
  // so a file from the other set is well formed but not trusted.
  MakeTlsFiles(pki, "");
  MakeTlsFiles(pki, "other-");
  // With require_certificate the broker refuses a client whose certificate the cafile does not
  // vouch for, and allow_anonymous drops the need for a password. The user line keeps mosquitto
  // from changing to another account when started as root, which might not be able to read the
  // key.
  common::testing::WriteFile(pki / "mosquitto.conf",
                             "user root\nlistener 8883\nallow_anonymous true\nrequire_certificate true\n"
                             "cafile " + (pki / "ca.pem").string() + "\ncertfile " + (pki / "server.pem").string() +
                                 "\nkeyfile " + (pki / "server.key").string() + "\n");
  Process broker({.program = "/usr/sbin/mosquitto", .args = {"-c", (pki / "mosquitto.conf").string()}});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!PortOpen(8883) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(PortOpen(8883)) << broker.Output();

  struct Case {
    const char* what;
    const char* caPrefix;      // the authority nodeward trusts
    const char* clientPrefix;  // the authority that signed its key pair
    std::optional<int> exit;   // nothing: it connects
  };
  // Each failing case changes one side. With caPrefix "other-" the host rejects the broker's
  // certificate; with clientPrefix "other-" the host accepts the broker, but the broker rejects
  // the host.
  const Case cases[] = {
      {"trusted both ways", "", "", std::nullopt},
      {"broker signed by an unknown authority", "other-", "", 1},
      {"client signed by an authority the broker does not know", "", "other-", 1},
  };
  for (const auto& tc : cases) {
    // A new directory per case, because the files are copied to the fixed names that the host
    // looks for and copy_file fails when the target exists.
    TempDir work;
    std::filesystem::create_directories(work / "cert");
    std::filesystem::copy_file(pki / (std::string(tc.caPrefix) + "ca.pem"), work / "cert/minica.pem");
    std::filesystem::copy_file(pki / (std::string(tc.clientPrefix) + "client.pem"), work / "cert/cert.pem");
    std::filesystem::copy_file(pki / (std::string(tc.clientPrefix) + "client.key"), work / "cert/key.pem");
    Process host({.program = common::testing::BuildPath("nodeward/cmd/nodeward/nodeward"),
                  .env = {{"NODEWARD_BROKER_DOMAIN", "localhost"}, {"NODEWARD_BROKER_PORT", "8883"},
                          {"NODEWARD_BROKER_CLIENT_ID", "tls1"}, {"NODEWARD_API_PORT", "8000"}},
                  .workdir = work.path()});
    if (tc.exit) {
      EXPECT_EQ(host.Wait(10s), *tc.exit) << tc.what << host.Output();
      // The scheme stays tls in the failing cases: the files themselves load, and the connection
      // fails over trust. A rejected certificate must not lead to a fallback to plain TCP.
      EXPECT_NE(host.Output().find("broker: tls://localhost:8883"), std::string::npos) << tc.what << host.Output();
    } else {
      EXPECT_TRUE(host.WaitForOutput("Connected to the broker server: tls://localhost:8883", 10s))
          << tc.what << host.Output();
      // A missing or unusable certificate file would show up as a warning, so none means that both
      // the authority and the key pair were loaded.
      EXPECT_EQ(host.Output().find("level=warning"), std::string::npos) << tc.what << host.Output();
      host.Signal(SIGTERM);
      EXPECT_EQ(host.Wait(5s), 0) << tc.what;
    }
  }
}

}  // namespace
