/*
 * Runs the service with a real boot manager, engine and loopback sockets, and judges it by its
 * answers, its log file and its timing. A case puts a JSON section into the override
 * configuration, builds a service root from it and lets New make the service; routes or middleware
 * added to the boot manager's engine show what gets through. Port 0 in the address lets the system
 * pick a free port, which Port() tells after Start. Handlers run on the server's threads while the
 * case waits, hence the atomics, mutexes and promises.
 */
#include "hub/runtime/server/api_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "common/http/server.hpp"
#include "common/http/test_client.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/loopback.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"

namespace hub::runtime::server {
namespace {

using namespace std::chrono_literals;
using common::http::testing::RequestText;
using common::http::testing::TestClient;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the service root as well as the boot manager, so that a case can watch the root context
// that the service and its handlers live under.
class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", dir_.path().c_str(), 1);
    env::Init();
    logging::Init();
    boot_ = std::make_unique<bootstrap::BootManager>();
  }

  // The service root of apiServer with `section` as runtime.apiServer.
  bootstrap::ServiceRootPtr Root(const std::string& section) {
    // The override must be in place before GetConfMap is called below. The section is pasted in
    // unescaped, so it has to be a complete JSON value.
    boot_->SetOverrideConfMap(R"({"runtime":{"apiServer":)" + section + "}}");
    return std::make_shared<bootstrap::ServiceRootImpl>("runtime", "apiServer", *boot_,
                                                        env::NewDir("runtime"), boot_->GetConfMap());
  }

  // Null if New returned another type. Routes are added to the engine after this call and before
  // Start, so they exist before the first request.
  std::shared_ptr<Service> Make(const std::string& section) {
    root_ = Root(section);
    return std::dynamic_pointer_cast<Service>(New(root_));
  }

  // The whole file so far: in the cases that replace the boot manager in a loop, the lines of
  // every round are in it.
  std::string Log() const { return common::testing::ReadFile(logging::LogFilePath()); }

  // Members are destroyed in reverse order: the root, which was built on the manager, goes first,
  // then the manager, then the directory.
  common::testing::TempDir dir_;
  std::unique_ptr<bootstrap::BootManager> boot_;
  bootstrap::ServiceRootPtr root_;
};

TEST_F(ApiServerTest, TheEngineIsRegisteredAndIsEveryRootsRoute) {
  auto root = Root("{}");
  auto registered = bootstrap::GetInterface<api::Engine>(*root);
  ASSERT_TRUE(registered);
  ASSERT_NE(boot_->Engine(), nullptr);
  EXPECT_EQ(registered->get(), boot_->Engine().get());
  // Compared as Route pointers, since a base part of an object may have another address than the
  // object itself.
  EXPECT_EQ(root->Route().get(), static_cast<api::Route*>(boot_->Engine().get()));
}

TEST_F(ApiServerTest, StartAnswersItsOwnPingAndStopCloses) {
  auto service = Make(R"({"addr":"127.0.0.1:0"})");
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(service->Export());
  ASSERT_TRUE(service->Start());
  std::uint16_t port = service->Port();
  ASSERT_NE(port, 0);

  TestClient client(port);
  ASSERT_TRUE(client.Send(RequestText("GET", "/_/ping")));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"message":"pong"})");
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");

  ASSERT_TRUE(service->Stop());
  TestClient late(port);
  // Closed may show as a refused connection, a failed send or no answer within a second; whichever
  // comes first ends the expression, and any of them will do.
  EXPECT_FALSE(late.connected() && late.Send(RequestText("GET", "/_/ping")) && late.Read(1s));

  std::string log = Log();
  // Registration, listening, the self-check through the engine's middleware, the stop.
  EXPECT_THAT(log, HasSubstr(" [API] GET    _/ping                   \n"));
  // The log shows the address as configured, with port 0, and not the port the system chose.
  EXPECT_THAT(log, HasSubstr(" Listening and serving HTTP on tcp: 127.0.0.1:0  service=runtime.apiServer\n"));
  EXPECT_THAT(log, HasSubstr(" [API] GET    /_/ping                  \n"));
  EXPECT_THAT(log, HasSubstr(" |       127.0.0.1 | GET      \"/_/ping\"\n\n"));
  // Searched for separately from the message below, so the pair does not prove that both stand on
  // the same line.
  EXPECT_THAT(log, HasSubstr("[ERRO] "));
  EXPECT_THAT(log, HasSubstr(" http: Server closed  service=runtime.apiServer\n"));
}

TEST_F(ApiServerTest, APortHeldByAnotherProgramIsAFatalStartError) {
  // The other server answers every request with 200, so a Start that went on to its ping after
  // failing to listen could take that answer for its own.
  common::http::Server other({}, [](common::http::Context& c) { c.String(200, "not the hub"); });
  ASSERT_TRUE(other.Start());
  std::string addr = "127.0.0.1:" + std::to_string(other.Port());
  auto service = Make(R"({"addr":")" + addr + R"("})");
  auto start = std::chrono::steady_clock::now();
  try {
    (void)service->Start();
    ADD_FAILURE() << "started on a port another program holds";
  } catch (const logging::PanicError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to listen and serve HTTP on tcp: " + addr +
                                         ", err: listen tcp " + addr + ": Address already in use");
  }
  // A quick end shows that the failure came from listening and not from the ping loop, which
  // repeats every 100 ms until the root context ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Stop has to work after a failed Start too, and does not log the closing of a server that never
  // ran.
  EXPECT_TRUE(service->Stop());
  EXPECT_THAT(Log(), Not(HasSubstr("http: Server closed")));
}

TEST_F(ApiServerTest, OnlyLoopbackAddressesAreAccepted) {
  struct Case {
    std::string section;
    std::string error;  // empty: accepted
  };
  // Nothing here is started, so the fixed ports are never opened. An empty host, as in ":59000",
  // is refused as not loopback, while 65536, one above the largest port, and "80x", with a
  // character left over, fail as malformed before the host matters.
  const Case cases[] = {
      {R"({"addr":"127.0.0.1:0"})", ""},
      {R"({"addr":"127.0.0.2:0"})", ""},
      {R"({"addr":"[::1]:0"})", ""},
      {R"({"addr":"localhost:0"})", ""},
      {R"({"addr":"0.0.0.0:59000"})", "apiServer.addr 0.0.0.0:59000 is not a loopback address"},
      {R"({"addr":":59000"})", "apiServer.addr :59000 is not a loopback address"},
      {R"({"addr":"192.0.2.1:80"})", "apiServer.addr 192.0.2.1:80 is not a loopback address"},
      {R"({"addr":"[2001:db8::1]:80"})", "apiServer.addr [2001:db8::1]:80 is not a loopback address"},
      {R"({"addr":"127.0.0.1"})", R"(invalid apiServer.addr "127.0.0.1": want host:port)"},
      {R"({"addr":"127.0.0.1:65536"})", R"(invalid apiServer.addr "127.0.0.1:65536": want host:port)"},
      {R"({"addr":"127.0.0.1:80x"})", R"(invalid apiServer.addr "127.0.0.1:80x": want host:port)"},
  };
  for (const auto& tc : cases) {
    boot_ = std::make_unique<bootstrap::BootManager>();  // each New registers /_/ping once
    try {
      auto service = Make(tc.section);
      // Reached only when New accepted the address; for a case that expects an error, the
      // comparison with the empty string then fails and names the section.
      EXPECT_EQ(tc.error, "") << tc.section;
      EXPECT_NE(service, nullptr);
    } catch (const logging::PanicError& e) {
      EXPECT_EQ(e.what(), tc.error) << tc.section;
    }
  }
}

TEST_F(ApiServerTest, TheLoopbackTokenIsASettingAndNeverLogged) {
  // The built-in "pobz" is publicly known: left at it, or empty, the process
  // makes a random token of its own.
  struct Case {
    std::string section;
    std::string want;  // empty: a random one
  };
  const Case cases[] = {
      {R"({"addr":"127.0.0.1:0"})", ""},
      {R"({"addr":"127.0.0.1:0","loopback":{"password":"pobz"}})", ""},
      {R"({"addr":"127.0.0.1:0","loopback":{"password":""}})", ""},
      {R"({"addr":"127.0.0.1:0","loopback":{"password":"s3cret-token"}})", "s3cret-token"},
  };
  std::set<std::string> made;
  for (const auto& tc : cases) {
    boot_ = std::make_unique<bootstrap::BootManager>();
    std::mutex mutex;
    std::vector<std::string> seen;
    // Added before New registers the ping route, it notes the credential of every request the
    // engine handles. The first one is the ping that Start sends itself.
    boot_->Engine()->Use({[&](api::Context& c) {
      std::lock_guard lock(mutex);
      seen.emplace_back(c.GetHeader("Authorization"));
    }});
    auto service = Make(tc.section);
    ASSERT_TRUE(service->Start());
    // The token is process-wide and each round's New settles it again, so it is read before the
    // next round begins.
    const std::string token = api::LoopbackToken();
    ASSERT_TRUE(service->Stop());
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "Bearer " + token) << tc.section;
    if (tc.want.empty()) {
      // 32 random bytes at two hexadecimal digits each make 64 characters.
      EXPECT_EQ(token.size(), 64u) << tc.section;
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << tc.section;
      made.insert(token);
    } else {
      EXPECT_EQ(token, tc.want);
    }
  }
  // Three cases ask for a random token, and a set drops duplicates: three entries mean that each
  // round made a new one.
  EXPECT_EQ(made.size(), 3u);
  std::string log = Log();
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
  for (const auto& token : made) EXPECT_THAT(log, Not(HasSubstr(token)));
}

TEST_F(ApiServerTest, ARequestWithoutACredentialNeverReachesItsRoute) {
  std::atomic<int> served{0};
  auto service = Make(R"({"addr":"127.0.0.1:0"})");
  // Counts the calls that reach the handler, so a refusal is proved by the handler not running and
  // not by the status alone.
  boot_->Engine()->GET("/databases/backup", [&](api::Context& c) {
    ++served;
    c.String(200, "every hash");
  });
  ASSERT_TRUE(service->Start());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The section sets no password, so the built-in token is not the one in use. The X- headers name
  // the open ping route, but the gate goes by the request's own path. The last entry reads the
  // token while the table is built, which works because New has already settled it.
  const Case cases[] = {
      {"no credential", {}, 401},
      {"the built-in loopback token", {{"Authorization", "Bearer pobz"}}, 401},
      {"the front server's headers alone",
       {{"X-Real-Method", "GET"}, {"X-Original-URI", "/_/ping"}, {"X-Real-IP", "127.0.0.1"}},
       401},
      {"the process's loopback token", {{"Authorization", "Bearer " + api::LoopbackToken()}}, 200},
  };
  for (const auto& tc : cases) {
    TestClient client(service->Port());
    ASSERT_TRUE(client.Send(RequestText("GET", "/databases/backup", tc.headers)));
    auto r = client.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    if (tc.status == 401) {
      EXPECT_THAT(r->body, Not(HasSubstr("every hash"))) << tc.name;
    }
  }
  // Four requests were sent and one carried a valid credential, so the handler ran once.
  EXPECT_EQ(served, 1);
  ASSERT_TRUE(service->Stop());
  // The refusals are in the request log as the engine's own answers are.
  EXPECT_THAT(Log(), HasSubstr(" | 401 | "));
}

TEST_F(ApiServerTest, TheSelfCheckRetriesUntilTheRootContextEnds) {
  std::atomic<int> checks{0};
  // Answers before the route does, and Abort keeps the ping handler from running, so every
  // self-check fails with the body "not yet".
  boot_->Engine()->Use({[&](api::Context& c) {
    ++checks;
    c.String(503, "not yet");
    c.Abort();
  }});
  auto service = Make(R"({"addr":"127.0.0.1:0"})");
  // Stopped after the third failed check, however slow the machine is.
  std::chrono::steady_clock::duration stoppedAfter{};
  auto start = std::chrono::steady_clock::now();
  // Start blocks this thread until the root context ends, so the stop has to come from another
  // one.
  std::jthread stopper([&] {
    while (checks < 3) std::this_thread::sleep_for(5ms);
    stoppedAfter = std::chrono::steady_clock::now() - start;
    (void)boot_->Stop();  // cancels the root context
  });
  auto started = service->Start();
  auto took = std::chrono::steady_clock::now() - start;
  // Joining first makes it safe to read stoppedAfter, a plain variable that the other thread
  // writes.
  stopper.join();
  ASSERT_FALSE(started);
  // The last failure: the check's answer, or the check cut short by the
  // stop when it came while a check was on its way.
  EXPECT_THAT(started.error(),
              ::testing::AnyOf(::testing::Eq("not yet"), ::testing::EndsWith(": context canceled")));
  // 100 ms between checks: the third comes 200 ms after the first at the
  // earliest, and the loop ends soon after the stop.
  EXPECT_GE(stoppedAfter, 200ms);
  EXPECT_LT(took - stoppedAfter, 1s);
  // The third check triggers the stop; the bound leaves room for a few more on a slow machine, yet
  // would catch a loop that retries without its pause.
  EXPECT_LE(checks, 6);
  EXPECT_TRUE(service->Stop());
}

TEST_F(ApiServerTest, StopDoesNotWaitForRequestsThatWatchTheRootContext) {
  std::promise<void> entered;
  auto service = Make(R"({"addr":"127.0.0.1:0"})");
  std::stop_token context = root_->Context();
  // The promise can be set only once, so this route stands for exactly one request.
  boot_->Engine()->GET("/watch", [&](api::Context& c) {
    entered.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so wait_for returns false both on a stop and after 20 s;
    // asking the token afterwards tells the two apart.
    bool ended = cv.wait_for(lock, context, 20s, [] { return false; }) || context.stop_requested();
    c.String(200, ended ? "ended by the stop" : "timed out");
  });
  ASSERT_TRUE(service->Start());
  // Port and token are captured by value here, before the thread starts. The client needs its own
  // thread because Read blocks until the handler answers.
  auto answer = std::async(std::launch::async, [port = service->Port(), token = api::LoopbackToken()] {
    TestClient client(port);
    client.Send(RequestText("GET", "/watch", {{"Authorization", "Bearer " + token}}));
    return client.Read(10s);
  });
  // Without this wait the stop could come before the request reached its handler, and the case
  // would prove nothing.
  entered.get_future().wait();

  auto start = std::chrono::steady_clock::now();
  (void)boot_->Stop();  // the hub's stop ends the root context before it stops services
  ASSERT_TRUE(service->Stop());
  // Well under the 5 s that Stop grants requests in progress and the 20 s the handler would wait,
  // so only a handler woken by the context meets it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto r = answer.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ended by the stop");
}

TEST_F(ApiServerTest, StopLetsAShortRequestFinish) {
  std::promise<void> entered;
  auto service = Make(R"({"addr":"127.0.0.1:0"})");
  boot_->Engine()->GET("/short", [&](api::Context& c) {
    entered.set_value();
    // Ignores the root context on purpose: the request ends only when its 700 ms are over, well
    // within the grace period.
    std::this_thread::sleep_for(700ms);
    c.String(200, "finished");
  });
  ASSERT_TRUE(service->Start());
  auto answer = std::async(std::launch::async, [port = service->Port(), token = api::LoopbackToken()] {
    TestClient client(port);
    client.Send(RequestText("GET", "/short", {{"Authorization", "Bearer " + token}}));
    return client.Read(10s);
  });
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(service->Stop());
  auto took = std::chrono::steady_clock::now() - start;
  // The handler signals before it sleeps, so part of the 700 ms may have passed when the clock
  // starts; 500 ms allows for that and still shows that Stop waited. The upper bound shows that it
  // did not sit out the full 5 s.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  auto r = answer.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "finished");
  // The answer sent during the stop tells the client not to reuse the connection.
  EXPECT_EQ(r->Header("Connection"), "close");
}

}  // namespace
}  // namespace hub::runtime::server
