// The daemon's internal API server on 127.0.0.1:59000, reached with curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/http/server.hpp"
#include "common/http/test_client.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/regex.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

using namespace std::chrono_literals;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ReadFile;
using common::testing::RunProgram;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

struct CurlAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One request with curl; `extra` are more curl arguments. `asNobody` runs
// curl as an unprivileged local user (uid and gid 65534, no groups).
CurlAnswer Curl(const std::string& url, std::vector<std::string> extra = {}, bool asNobody = false) {
  std::vector<std::string> args = {
      "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}\n%{content_type}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  if (asNobody)
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl"});
  auto run = RunProgram({.program = asNobody ? "/usr/bin/setpriv" : "/usr/bin/curl", .args = args});
  EXPECT_EQ(run.status, 0) << run.output;
  CurlAnswer answer;
  std::size_t typeAt = run.output.rfind('\n');
  std::size_t codeAt = run.output.rfind('\n', typeAt - 1);
  if (typeAt == std::string::npos || codeAt == std::string::npos) return answer;
  answer.contentType = run.output.substr(typeAt + 1);
  answer.status = std::stoi(run.output.substr(codeAt + 1, typeAt - codeAt - 1));
  answer.body = run.output.substr(0, codeAt);
  return answer;
}

// The lines of the log text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The engine's request lines with their variable parts (log time stamp, end
// time, latency) checked for form and replaced; each must be followed by
// the empty line its own line break makes.
std::vector<std::string> RequestLines(const std::string& log) {
  static const common::testing::Regex form(
      R"(\[INFO\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| ( *[0-9.]+(ns|µs|ms|s)) \|(.*))");
  std::vector<std::string> out;
  auto lines = Lines(log);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(" [HTTP] ") == std::string::npos) continue;
    std::vector<std::string> m;
    if (!common::testing::RegexMatch(lines[i], form, &m)) {
      out.push_back("malformed: " + lines[i]);
      continue;
    }
    std::size_t width = 0;
    for (unsigned char c : m[2]) width += (c & 0xC0) != 0x80;
    std::string latency = width == 13 ? "<latency>" : "<latency of width " + std::to_string(width) + ">";
    bool emptyAfter = i + 1 < lines.size() && lines[i + 1].empty();
    out.push_back("[HTTP] <time> | " + m[1] + " | " + latency + " |" + m[4] +
                  (emptyAfter ? "" : " (no empty line after)"));
  }
  return out;
}

// Logs in as the built-in administrator; the session's token.
std::string Login() {
  auto a =
      Curl("http://127.0.0.1:59000/auth", {"-X", "POST", "-H", "Content-Type: application/json",
                                           "--data-binary", R"({"name":"admin","password":"pyxel@748"})"});
  EXPECT_EQ(a.status, 200) << a.body;
  auto doc = nlohmann::json::parse(a.body, nullptr, false);
  return doc.is_object() ? doc.value("/data/token"_json_pointer, "") : "";
}

class PraxApiTest : public ::testing::Test {
 protected:
  std::unique_ptr<Process> Start() {
    // The files the hub ships with, among them the built-in administrator.
    if (!std::filesystem::exists(root_ / "default")) {
      std::filesystem::copy(common::testing::SourcePath("hub/default"), root_ / "default",
                            std::filesystem::copy_options::recursive);
    }
    hub::testing::PrepareInstallRoot(root_.path());
    return std::make_unique<Process>(common::testing::ProcessOptions{
        .program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root_.path().string()}}});
  }
  std::string Log() const { return ReadFile(root_ / "log/application.log"); }
  void StopDaemon(Process& daemon) {
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  }
  TempDir root_;
};

TEST_F(PraxApiTest, PingAnd404WithTheirLogLines) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready ")) << daemon->Output();
  std::size_t bootRequests = RequestLines(Log()).size();

  auto ping = Curl("http://127.0.0.1:59000/_/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"message":"pong"})");
  EXPECT_EQ(ping.contentType, "application/json; charset=utf-8");
  std::string token = Login();
  auto missing = Curl("http://127.0.0.1:59000/no/such/route?x=1",
                      {"-X", "POST", "-H", "Authorization: Bearer " + token});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.contentType, "text/plain");
  StopDaemon(*daemon);

  std::string log = Log();
  common::testing::Regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  std::string stable = common::testing::RegexReplace(log, stamp, "<stamp>");
  // The route's registration, the listener, the self-check's request and the stop.
  EXPECT_THAT(stable, HasSubstr("\n[INFO] <stamp> [API] GET    _/ping                   \n"));
  EXPECT_THAT(stable, HasSubstr("\n[INFO] <stamp> Listening and serving HTTP on tcp: 127.0.0.1:59000  "
                                "service=runtime.apiServer\n"));
  EXPECT_THAT(stable, HasSubstr("\n[INFO] <stamp> [API] GET    /_/ping                  \n"));
  EXPECT_THAT(stable, HasSubstr("\n[INFO] <stamp> [API] POST   /no/such/route           \n"));
  EXPECT_THAT(stable, HasSubstr("\n[ERRO] <stamp> http: Server closed  service=runtime.apiServer\n"));
  // apiServer starts after ipcServer and is stopped before it.
  auto at = [&](const std::string& text) { return log.find(text); };
  EXPECT_LT(at(">> SERVICE:ipcServer("), at(">> SERVICE:apiServer("));
  EXPECT_LT(at("http: Server closed"), at(">>> SERVICE:ipcServer("));

  auto requests = RequestLines(log);
  ASSERT_EQ(requests.size(), bootRequests + 3);
  EXPECT_EQ(requests[0], "[HTTP] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/_/ping\"");
  EXPECT_EQ(requests[bootRequests],
            "[HTTP] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/_/ping\"");
  EXPECT_EQ(requests[bootRequests + 1],
            "[HTTP] <time> | 200 | <latency> |       127.0.0.1 | POST     \"/auth\"");
  EXPECT_EQ(requests[bootRequests + 2],
            "[HTTP] <time> | 404 | <latency> |       127.0.0.1 | POST     \"/no/such/route?x=1\"");
}

TEST_F(PraxApiTest, AnotherLocalUserGetsNothingWithoutAToken) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready ")) << daemon->Output();
  const std::string api = "http://127.0.0.1:59000";
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  // A backup the other user can read, to offer it for a restore.
  ::chmod(root_.path().c_str(), 0711);
  const auto shared = root_ / "shared";
  std::filesystem::create_directories(shared);
  auto backup = RunProgram({.program = "/usr/bin/curl",
                            .args = {"-sSf", "-H", "Authorization: Bearer " + token, "-o",
                                     (shared / "backup.tar.gz").string(), api + "/databases/backup"}});
  ASSERT_EQ(backup.status, 0) << backup.output;
  ::chmod(shared.c_str(), 0755);
  ::chmod((shared / "backup.tar.gz").c_str(), 0644);

  struct Case {
    std::string name;
    std::vector<std::string> request;  // curl arguments besides the URL
    std::string path;
    int status;  // with the token
  };
  auto json = [](std::string method, std::string body) {
    return std::vector<std::string>{
        "-X", std::move(method), "-H", "Content-Type: application/json", "--data-binary", std::move(body)};
  };
  const Case cases[] = {
      {"every password hash", {}, "/databases/backup", 200},
      {"the lockout", json("PUT", R"({"enable":true,"failWindow":15,"failTimes":3,"lockWindow":10})"),
       "/auth-lock", 200},
      {"a role of its own", json("POST", R"({"name":"Intruders","permissions":["PERM_ALL_RW"]})"), "/roles",
       200},
      {"the databases",
       {"-X", "PUT", "-F", "file=@" + (shared / "backup.tar.gz").string()},
       "/databases/restore",
       200},
      {"the administrator's sessions", {"-X", "DELETE"}, "/sessions?userIds=1", 204},
  };
  const std::string refused = R"({"error":{"code":401,"message":"unknown token"}})";
  for (const auto& c : cases) {
    auto a = Curl(api + c.path, c.request, true);
    EXPECT_EQ(a.status, 401) << c.name;
    EXPECT_EQ(a.body, refused) << c.name;
  }
  EXPECT_EQ(Curl(api + "/_/ping", {}, true).status, 200);
  // Nothing changed: the session lives, no role was made, no lockout set.
  auto roles = Curl(api + "/roles", {"-H", "Authorization: Bearer " + token});
  EXPECT_EQ(roles.status, 200);
  EXPECT_THAT(roles.body, Not(HasSubstr("Intruders")));
  EXPECT_THAT(Curl(api + "/auth-lock", {"-H", "Authorization: Bearer " + token}).body,
              HasSubstr(R"("enable":false)"));

  // The same user with a session's token gets the same requests done.
  for (const auto& c : cases) {
    std::vector<std::string> request = c.request;
    request.insert(request.end(), {"-H", "Authorization: Bearer " + token});
    auto a = Curl(api + c.path, request, true);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // The last one ended the session itself.
  EXPECT_EQ(Curl(api + "/roles", {"-H", "Authorization: Bearer " + token}).status, 401);
  StopDaemon(*daemon);
}

// A caller without a credential is answered from the request's head: the
// daemon reads none of the body it announces, upload or JSON.
TEST_F(PraxApiTest, ABodyWithoutACredentialIsNeverRead) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready ")) << daemon->Output();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  std::size_t bootRequests = RequestLines(Log()).size();
  const std::string upload =
      "PUT /databases/restore HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 200000000\r\n";
  const std::string json =
      "POST /roles HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 200000000\r\n";
  struct Case {
    std::string name;
    std::string head;  // sent alone: the body never comes
    std::string message;
  };
  const Case cases[] = {
      {"an upload", upload + "\r\n", "unknown token"},
      {"an upload that waits for 100 Continue", upload + "Expect: 100-continue\r\n\r\n", "unknown token"},
      {"a JSON body", json + "\r\n", "unknown token"},
      {"a JSON body with a token of no session", json + "Authorization: Bearer 0123456789\r\n\r\n",
       "invalid token"},
  };
  for (const auto& c : cases) {
    common::http::testing::TestClient client(59000);
    ASSERT_TRUE(client.Send(c.head)) << c.name;
    auto refused = client.Read(5s);
    ASSERT_TRUE(refused) << c.name << ": no answer while the body was not sent";
    EXPECT_EQ(refused->status, 401) << c.name;
    EXPECT_EQ(refused->body, R"({"error":{"code":401,"message":")" + c.message + R"("}})") << c.name;
    EXPECT_FALSE(refused->keepAlive) << c.name;
    EXPECT_THAT(client.raw(), Not(HasSubstr("100 Continue"))) << c.name;
    EXPECT_TRUE(client.WaitClosed(5s)) << c.name;
  }
  // With the session's token the same upload is asked for its body.
  common::http::testing::TestClient admitted(59000);
  ASSERT_TRUE(admitted.Send(upload + "Authorization: Bearer " + token + "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_TRUE(admitted.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  admitted.Close();
  // The routes still know their caller.
  auto me = Curl("http://127.0.0.1:59000/users/me", {"-H", "Authorization: Bearer " + token});
  EXPECT_EQ(me.status, 200);
  EXPECT_THAT(me.body, HasSubstr(R"("name":"admin")"));
  StopDaemon(*daemon);

  // Each refusal is in the request log as before.
  auto requests = RequestLines(Log());
  std::vector<std::string> refusals;
  for (std::size_t i = bootRequests; i < requests.size(); ++i) {
    if (requests[i].find(" | 401 | ") != std::string::npos) refusals.push_back(requests[i]);
  }
  EXPECT_EQ(refusals,
            (std::vector<std::string>{
                "[HTTP] <time> | 401 | <latency> |       127.0.0.1 | PUT      \"/databases/restore\"",
                "[HTTP] <time> | 401 | <latency> |       127.0.0.1 | PUT      \"/databases/restore\"",
                "[HTTP] <time> | 401 | <latency> |       127.0.0.1 | POST     \"/roles\"",
                "[HTTP] <time> | 401 | <latency> |       127.0.0.1 | POST     \"/roles\"",
            }));
}

TEST_F(PraxApiTest, ABootWithItsPortTakenFailsClearly) {
  // Another program holds the port and answers everything with 200.
  std::atomic<int> foreignRequests{0};
  common::http::Server foreign({.port = 59000}, [&](common::http::Context& c) {
    ++foreignRequests;
    c.String(200, R"({"message":"pong"})");
  });
  ASSERT_TRUE(foreign.Start());

  auto daemon = Start();
  auto status = daemon->Wait(30s);
  ASSERT_TRUE(status) << daemon->Output();
  EXPECT_EQ(*status, 1);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("failed to listen and serve HTTP on tcp: 127.0.0.1:59000, err: listen tcp "
                             "127.0.0.1:59000: Address already in use"));
  EXPECT_THAT(log, Not(HasSubstr("prax is Ready")));
  EXPECT_THAT(log, HasSubstr(">> prax is stopped "));
  EXPECT_EQ(foreignRequests, 0);
}

// Loopback is no proof of the front server: a local process's forwarding
// headers are its own claim, so the line names its connection's address.
TEST_F(PraxApiTest, TheLoggedClientAddressIsTheConnectionsOnADirectRequest) {
  auto added = RunProgram({.program = "/usr/sbin/ip", .args = {"addr", "add", "10.200.0.1/32", "dev", "lo"}});
  ASSERT_EQ(added.status, 0) << added.output;
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready ")) << daemon->Output();
  std::size_t bootRequests = RequestLines(Log()).size();
  EXPECT_EQ(Curl("http://127.0.0.1:59000/_/ping", {"-H", "X-Forwarded-For: 203.0.113.7"}).status, 200);
  EXPECT_EQ(
      Curl("http://127.0.0.1:59000/_/ping", {"--interface", "10.200.0.1", "-H",
                                             "X-Forwarded-For: 203.0.113.7", "-H", "X-Real-IP: 203.0.113.8"})
          .status,
      200);
  StopDaemon(*daemon);
  auto requests = RequestLines(Log());
  ASSERT_EQ(requests.size(), bootRequests + 2);
  EXPECT_EQ(requests[bootRequests],
            "[HTTP] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/_/ping\"");
  EXPECT_EQ(requests[bootRequests + 1],
            "[HTTP] <time> | 200 | <latency> |      10.200.0.1 | GET      \"/_/ping\"");
}

int ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(PraxApiTest, OversizedBodiesAndIdleClientsDoNotStopTheServer) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready ")) << daemon->Output();
  int threadsBefore = ThreadCount(daemon->pid());

  // A declared body over the limit is refused before it is read.
  common::http::testing::TestClient big(59000);
  ASSERT_TRUE(big.Send("POST /_/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 268435457\r\n\r\n"));
  auto refused = big.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "413 Request Entity Too Large");

  // A thousand clients that connect and stall, half of them in the middle of
  // a request, hold no thread: the server answers at once all the same.
  std::vector<std::unique_ptr<common::http::testing::TestClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<common::http::testing::TestClient>(59000));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->Send("GET /_/ping HTTP/1.1\r\nHost: x\r\n"));
    }
  }
  auto start = std::chrono::steady_clock::now();
  auto ping = Curl("http://127.0.0.1:59000/_/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Other services' own tasks come and go; a thread per connection would add a thousand.
  EXPECT_LT(ThreadCount(daemon->pid()), threadsBefore + 16);
  idle.clear();
  StopDaemon(*daemon);
}

// Resident memory of the process in KiB, from /proc; -1 when unreadable.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Anyone may post to the login: its body is small JSON, so large bodies are
// refused before they are read, and clients that push them anyway cost the
// daemon no memory.
TEST_F(PraxApiTest, LargeBodiesToTheLoginAreRefusedUnread) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready ")) << daemon->Output();
  const long before = ResidentKiB(daemon->pid());
  ASSERT_GT(before, 0);
  constexpr std::size_t kBody = 200u << 20;
  const std::string piece(1 << 20, 'a');
  struct Result {
    int status = 0;
    std::string body;
    std::size_t sent = 0;  // body bytes the daemon took before it hung up
  };
  std::vector<Result> results(8);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < results.size(); ++i) {
    clients.emplace_back([&, i] {
      Result& r = results[i];
      common::http::testing::TestClient client(59000);
      const bool chunked = i % 2 == 1;
      std::string head = "POST /auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
      if (!client.Send(head)) return;
      std::optional<common::http::testing::TestResponse> answer;
      // A declared length is judged from the head alone.
      if (!chunked) answer = client.Read(5s);
      while (!answer && r.sent < kBody) {
        std::string chunk = chunked ? "100000\r\n" + piece + "\r\n" : piece;
        if (!client.Send(chunk)) break;
        r.sent += piece.size();
        answer = client.Read(1ms);
      }
      if (!answer) answer = client.Read(2s);
      if (answer) {
        r.status = answer->status;
        r.body = answer->body;
      }
    });
  }
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, 413) << i;
    EXPECT_EQ(results[i].body, "413 Request Entity Too Large") << i;
    EXPECT_LT(results[i].sent, kBody / 4) << i;  // the daemon stopped taking it long before the end
  }
  // A fault detector, not a benchmark: a daemon that held the bodies would
  // grow by more than 1.6 GB. The bound is on the growth, as the sanitizers
  // alone keep a few hundred MB resident.
  const long after = ResidentKiB(daemon->pid());
  EXPECT_LT(after - before, 150 * 1024) << "before: " << before << " KiB, after: " << after << " KiB";

  // An ordinary login body is still read.
  auto login = Curl("http://127.0.0.1:59000/auth", {"-H", "Content-Type: application/json", "--data-binary",
                                                    R"({"name":"nobody","password":"x"})"});
  EXPECT_NE(login.status, 413);
  EXPECT_NE(login.status, 0);
  StopDaemon(*daemon);
}

}  // namespace
