// The hub's Sparkplug B host as an edge node meets it: the real prax in a
// network namespace of its own, an edge node made with npm sparkplug-client
// on the hub's device broker, mosquitto clients watching, and a loopback
// webhook receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"
#include "nodeward/tests/webhook_receiver.hpp"

namespace {

namespace fs = std::filesystem;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A second address of the namespace: a client that uses it is not on
// loopback as far as the broker can tell, as a device on the network.
constexpr const char* kDeviceSide = "10.77.0.1";

fs::path NpmDir() { return BuildPath("nodeward/tests/npm"); }

class PraxSparkplugbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto added =
        RunProgram({.program = "/usr/sbin/ip", .args = {"addr", "add", "10.77.0.1/32", "dev", "lo"}});
    ASSERT_EQ(added.status, 0) << added.output;
    hub::testing::PrepareInstallRoot(root_.path());
  }

  void TearDown() override {
    if (daemon_ && daemon_->Running()) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
    }
  }

  // prax started in `workdir_`, where a .env may lie.
  void StartReady(std::map<std::string, std::string> env) {
    env["KELDPATH"] = root_.path().string();
    daemon_ = std::make_unique<Process>(ProcessOptions{.program = BuildPath("hub/prax"),
                                                       .args = {"daemon"},
                                                       .env = std::move(env),
                                                       .unset = {"NODEWARD_BROKER_CLIENT_ID", "DEBUG"},
                                                       .workdir = workdir_.path()});
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ", 60s)) << daemon_->Output();
  }

  std::unique_ptr<Process> StartEdge(const std::string& group, const std::string& node) {
    if (!fs::exists(NpmDir() / "node_modules/sparkplug-client/index.js")) return nullptr;
    auto p = std::make_unique<Process>(
        ProcessOptions{.program = "/usr/bin/env",
                       .args = {"node", common::testing::SourcePath("nodeward/tests/edge_node.js").string(),
                                std::string("mqtt://") + kDeviceSide + ":1884", group, node},
                       .env = {{"NODE_PATH", (NpmDir() / "node_modules").string()}}});
    EXPECT_TRUE(p->WaitForOutput("ready", 15s)) << p->Output();
    return p;
  }

  void Order(const std::string& group, const std::string& node, const std::string& json) {
    auto r = RunProgram(
        {.program = "/usr/bin/mosquitto_pub",
         .args = {"-h", kDeviceSide, "-p", "1884", "-t", "test/edge/" + group + "/" + node, "-m", json}},
        10s);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  std::string Log() const { return common::testing::ReadFile(root_ / "log/application.log"); }

  common::testing::CurlAnswer Call(const std::string& url, const std::string& method,
                                   std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"-k", "-g", "--max-time", "30"});
    if (method == "HEAD") {
      extra.push_back("--head");
    } else {
      extra.insert(extra.end(), {"-X", method});
    }
    extra.push_back(url);
    return common::testing::Curl(std::move(extra), 40s);
  }
  // A request to the API server with a session's token (none: without).
  common::testing::CurlAnswer Api(const std::string& token, const std::string& method,
                                  const std::string& path, const std::string& body = "") {
    std::vector<std::string> extra;
    if (!token.empty()) extra = {"-H", "Authorization: Bearer " + token};
    if (!body.empty())
      extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    return Call("http://127.0.0.1:59000" + path, method, std::move(extra));
  }
  std::string Login(const std::string& name, const std::string& password) {
    auto login = Api("", "POST", "/auth", nlohmann::json{{"name", name}, {"password", password}}.dump());
    auto token = nlohmann::json::parse(login.body, nullptr, false).value("/data/token"_json_pointer, "");
    EXPECT_FALSE(token.empty()) << login.body;
    return token;
  }

  TempDir root_;
  TempDir workdir_;
  nodeward::testing::WebhookReceiver webhook_;
  std::unique_ptr<Process> daemon_;
};

#define REQUIRE_EDGE(p)                                                            \
  if (!(p))                                                                        \
  GTEST_SKIP() << "the npm peer sparkplug-client is not installed in " << NpmDir() \
               << " (npm or its registry unreachable when the tests were set up)"

const char* kOnline =
    R"({"groupId":"G","nodeId":"N","metric":{"name":"online","value":true,"updatedTimeStamp":"","property":null}})";
const char* kOffline =
    R"({"groupId":"G","nodeId":"N","metric":{"name":"online","value":false,"updatedTimeStamp":"","property":null}})";

TEST_F(PraxSparkplugbTest, TheHubFollowsAnEdgeNodeOnItsBroker) {
  // A .env in the working directory gives what the environment does not:
  // the client id; its webhook loses to the one already set.
  std::ofstream(workdir_.path() / ".env") << "NODEWARD_BROKER_CLIENT_ID=hub-host\n"
                                          << "NODEWARD_SORQ_G2_WEBHOOK=http://127.0.0.1:9/lost\n";
  StartReady({{"NODEWARD_SORQ_G2_WEBHOOK", webhook_.url()}});

  auto state = RunProgram({.program = "/usr/bin/mosquitto_sub",
                           .args = {"-h", kDeviceSide, "-p", "1884", "-t", "spBv1.0/STATE/#", "-C", "1", "-W",
                                    "5", "-F", "%r %t %p"}},
                          10s);
  EXPECT_EQ(state.status, 0) << state.output;
  EXPECT_THAT(state.output,
              ::testing::MatchesRegex(
                  R"(1 spBv1.0/STATE/hub-host \{"bdSeq":0,"online":true,"timestamp":"[-0-9T:.]+Z"\}
)"));

  auto edge = StartEdge("G", "N");
  REQUIRE_EDGE(edge);
  ASSERT_TRUE(webhook_.WaitFor(1, 10s)) << Log();
  EXPECT_EQ(webhook_.Bodies()[0].body, kOnline);
  EXPECT_THAT(Log(), HasSubstr("node: N online, metrics count: 3  origin=topic-dispatcher\n"));

  // A data message that is not a Sparkplug B payload is dropped with its
  // warning; the next one is handled.
  auto garbage =
      RunProgram({.program = "/usr/bin/mosquitto_pub",
                  .args = {"-h", kDeviceSide, "-p", "1884", "-t", "spBv1.0/G/NDATA/N", "-m", "\x0f\x0f"}},
                 10s);
  ASSERT_EQ(garbage.status, 0) << garbage.output;
  ASSERT_TRUE(daemon_->WaitForOutput(
      "proto unmarshal failed, error: cannot parse invalid wire-format data  origin=topic-dispatcher", 10s))
      << daemon_->Output();

  // A negative Int32 is kept as the whole field, unsigned.
  Order("G", "N", R"({"op":"data","metrics":[{"name":"temp","type":"Int32","value":-5}]})");
  ASSERT_TRUE(webhook_.WaitFor(2, 10s)) << Log();
  EXPECT_THAT(webhook_.Bodies()[1].body, HasSubstr(R"("spbJSONPayload":)"));
  EXPECT_THAT(Log(), HasSubstr("update metrics [temp] value, value: 4294967291, ts: "));

  // The will of an earlier connection (another bdSeq) leaves the node
  // online; the current one takes it offline.
  Order("G", "N", R"({"op":"death","bdSeq":6})");
  ASSERT_TRUE(daemon_->WaitForOutput("node: N bdSeq mismatch - ignoring NDEATH, keeping node online", 10s))
      << daemon_->Output();
  Order("G", "N", R"({"op":"death","bdSeq":0})");
  ASSERT_TRUE(webhook_.WaitFor(3, 10s)) << Log();
  EXPECT_EQ(webhook_.Bodies()[2].body, kOffline);
  EXPECT_EQ(webhook_.Count(), 3u);
  EXPECT_THAT(Log(), Not(HasSubstr("Node Control/Rebirth")));
}

// The host's routes on the hub's engine, beside the product's: answers for
// a live edge node, a command that reaches it, and the hub's access control
// in front of all of them.
TEST_F(PraxSparkplugbTest, TheRoutesAnswerForTheEdgeNodeBehindTheLogin) {
  StartReady({{"NODEWARD_SORQ_G2_WEBHOOK", webhook_.url()}});
  const std::string admin = Login("admin", "pyxel@748");
  auto edge = StartEdge("G", "N");
  REQUIRE_EDGE(edge);
  ASSERT_TRUE(webhook_.WaitFor(1, 10s)) << Log();

  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;  // a regular expression
  } cases[] = {
      {"HEAD", "/api/v1/health", "", 200, ""},
      {"GET", "/api/v1/healthz", "", 200, R"(\{"status":"ok"\})"},
      {"GET", "/api/v1/eon", "", 200,
       R"(\{"data":\{"groups":\[\{"id":"G","nodes":\[\{"id":"N","devices":null\}\]\}\]\}\})"},
      {"GET", "/api/v1/eon/G", "", 200, R"(\{"data":\[\{"id":"N"\}\]\})"},
      {"GET", "/api/v1/eon/X", "", 404, R"(\{"error":\{"code":404,"message":"The Group:X Not Found"\}\})"},
      {"GET", "/api/v1/eon/G/N2", "", 404,
       R"(\{"error":\{"code":404,"message":"The Node:N2 Not Found in Group:G"\}\})"},
      {"GET", "/api/v1/eon/G/N", "", 200, R"(\{"data":\{.*"temp":\{.*"value":1.*)"},
      {"PUT", "/api/v1/metric", "{nope", 400, R"(\{"error":\{"code":400,"message":"[^"]+"\}\})"},
      {"GET", "/api/v1/task/x", "", 404, R"(\{"error":\{"code":404,"message":"task not found"\}\})"},
      {"DELETE", "/api/v1/task", "", 204, ""},
  };
  for (const auto& c : cases) {
    auto a = Api(admin, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_THAT(a.body, ::testing::MatchesRegex(c.answer)) << c.method << " " << c.path;
  }

  // A body over the engine's limit is refused before it is decoded.
  const fs::path big = workdir_.path() / "big.json";
  std::ofstream(big) << R"({"groupId":"G","nodeId":"N","name":"label","value":")" << std::string(1100000, 'x')
                     << "\"}";
  auto tooBig = Call("http://127.0.0.1:59000/api/v1/metric", "PUT",
                     {"-H", "Authorization: Bearer " + admin, "-H", "Content-Type: application/json",
                      "--data-binary", "@" + big.string()});
  EXPECT_EQ(tooBig.status, 413) << tooBig.body.substr(0, 200);

  auto sent = Api(admin, "PUT", "/api/v1/metric", R"({"groupId":"G","nodeId":"N","name":"temp","value":9})");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"data":"Command Submitted"})");
  ASSERT_TRUE(edge->WaitForOutput("ncmd ", 10s)) << edge->Output();
  EXPECT_THAT(edge->Output(),
              ::testing::ContainsRegex(R"(ncmd .*\[\{"value":9,"type":"Int32","name":"temp",)"));
  EXPECT_THAT(Log(), HasSubstr("Send topic: spBv1.0/G/NCMD/N  origin=api\n"));

  // Without a session, with a forged one, or with rights to read only,
  // nothing is answered or sent.
  auto role = Api(admin, "POST", "/roles", R"({"name":"readerRole","permissions":["PERM_ALL_RO"]})");
  ASSERT_EQ(role.status, 200) << role.body;
  auto roleId = nlohmann::json::parse(role.body)["data"]["id"];
  auto user = Api(
      admin, "POST", "/users",
      nlohmann::json{
          {"name", "reader"}, {"password", "Passw0rd!"}, {"isActive", true}, {"roles", {{{"id", roleId}}}}}
          .dump());
  ASSERT_EQ(user.status, 200) << user.body;
  const std::string reader = Login("reader", "Passw0rd!");
  const std::string command = R"({"groupId":"G","nodeId":"N","name":"temp","value":5})";
  struct Refused {
    std::string who, token, method, path, body;
    int status;
  } refused[] = {
      {"nobody", "", "GET", "/api/v1/eon/G", "", 401},
      {"nobody", "", "PUT", "/api/v1/metric", command, 401},
      {"nobody", "", "DELETE", "/api/v1/task", "", 401},
      {"a forged token", "x" + admin, "POST", "/api/v1/task", command, 401},
      {"reader", reader, "PUT", "/api/v1/metric", command, 403},
      {"reader", reader, "POST", "/api/v1/task", command, 403},
  };
  for (const auto& r : refused) {
    auto a = Api(r.token, r.method, r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.who << " " << r.method << " " << r.path << ": " << a.body;
  }
  EXPECT_EQ(Api(reader, "GET", "/api/v1/eon/G").status, 200);

  // Through the front server with the login's cookie.
  const std::string jar = (root_ / "cookies").string();
  auto login = Call("https://127.0.0.1/auth", "POST",
                    {"-c", jar, "-H", "Content-Type: application/json", "--data-binary",
                     R"({"name":"admin","password":"pyxel@748"})"});
  ASSERT_EQ(login.status, 200) << login.body;
  auto nodes = Call("https://127.0.0.1/api/v1/eon/G", "GET", {"-b", jar});
  EXPECT_EQ(nodes.status, 200) << nodes.body;
  EXPECT_EQ(nodes.body, R"({"data":[{"id":"N"}]})");
  auto front = Call("https://127.0.0.1/api/v1/metric", "PUT",
                    {"-b", jar, "-H", "Origin: https://127.0.0.1", "-H", "Content-Type: application/json",
                     "--data-binary", R"({"groupId":"G","nodeId":"N","name":"temp","value":7})"});
  EXPECT_EQ(front.status, 200) << front.body;
  EXPECT_TRUE(edge->WaitForOutput(R"("value":7)", 10s)) << edge->Output();
  // Commands reach the node in order: none of the refused ones came before.
  EXPECT_THAT(edge->Output(), Not(HasSubstr(R"("value":5)")));
  EXPECT_EQ(Call("https://127.0.0.1/api/v1/eon/G", "GET", {}).status, 401);
}

// A .env that does not parse is reported and left out whole; the host then
// takes a new UUID for its client id.
TEST_F(PraxSparkplugbTest, ABrokenDotEnvIsReportedAndTheClientIdIsANewUuid) {
  std::ofstream(workdir_.path() / ".env") << "NODEWARD_BROKER_CLIENT_ID=\"open\n";
  StartReady({});
  auto state = RunProgram(
      {.program = "/usr/bin/mosquitto_sub",
       .args = {"-h", kDeviceSide, "-p", "1884", "-t", "spBv1.0/STATE/#", "-C", "1", "-W", "5", "-F", "%t"}},
      10s);
  EXPECT_EQ(state.status, 0) << state.output;
  EXPECT_THAT(state.output,
              ::testing::MatchesRegex(
                  "spBv1.0/STATE/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n"));
  EXPECT_THAT(daemon_->Output(),
              HasSubstr("warning: .env not loaded: .env: line 1: double quote not closed\n"));
}

}  // namespace
