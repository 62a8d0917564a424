/*
 * Drives a real Service over loopback HTTP and checks the bytes a reader of /events receives. The
 * fixture gives the service an in-process broker, a database in a temporary directory and an
 * engine, then puts an HTTP server in front of that engine. Tests post events on the bus and read
 * the answers through a plain socket, so the framing of the stream stays visible. What the wire
 * can't show, such as how many readers are registered, they ask of the hub through the service's
 * core.
 */
#include "hub/runtime/eventlog/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "common/http/server.hpp"
#include "common/mqtt/broker.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/database/dbclient/service_db.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::eventlog {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What the boot manager would give eventMgr: its database, the bus, the engine.
class TestRoot final : public bootstrap::ServiceRoot {
 public:
  std::stop_source stop;
  std::shared_ptr<common::mqtt::Broker> broker;
  std::shared_ptr<database::ServiceDB> db;
  std::shared_ptr<api::Engine> engine;
  env::Dir dir;

  std::stop_token Context() const override { return stop.get_token(); }
  // Ends the test process if it is called, so a new dependency on the boot manager shows at once.
  bootstrap::BootManager& GetBootManager() const override { std::abort(); }
  confmap::ConfMap GetConfMap() const override { return {}; }
  ipc::ClientPtr GetIPCClient() const override {
    // Each call builds another client around the same broker object, which is how bus_ and a
    // client the service gets from here can exchange messages.
    return ipc::New(logging::New(), ipc::Conf{.InlineServer = broker});
  }
  eventlog::client::ClientPtr GetEventClient() const override { return client::New(GetIPCClient()); }
  logging::LoggerPtr GetLogger() const override {
    return logging::NewWithField("service", "runtime.eventMgr");
  }
  std::shared_ptr<database::ServiceDB> GetServiceDB() const override { return db; }
  const env::Dir& GetWorkDir() const override { return dir; }
  // Hooks are dropped and never run, so the tests see the service without any work it leaves for
  // after the start.
  void RegisterPostStartFunc(std::string, bootstrap::Hook) override {}
  std::shared_ptr<api::Route> Route() const override { return engine; }
};

// A raw HTTP client: the request goes out, the answer is read as it comes.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A read gives up after 100 ms, so WaitFor gets back to its deadline check even when the
    // server sends nothing.
    timeval tv{.tv_sec = 0, .tv_usec = 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { Close(); }
  void Close() {
    // The reset to -1 makes a second Close, such as the destructor's after an explicit one, do
    // nothing; by then the number could belong to another open descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(const std::string& request) {
    ASSERT_EQ(::send(fd_, request.data(), request.size(), 0), ssize_t(request.size()));
  }
  // Reads until `text` has arrived or the time is up.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // got_ keeps everything from earlier calls, so text that came during a previous wait is found
    // at once, without a read.
    while (got_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got_.append(buf, static_cast<size_t>(n));
      // A timed-out read gives -1 and the loop goes on; 0 means the server closed its side, after
      // which nothing more can come.
      if (n == 0) break;
    }
    return got_.find(text) != std::string::npos;
  }
  const std::string& Got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", dir_.path().c_str(), 1);
    env::Init();
    logging::Init();
    sr_ = std::make_shared<database::scheduler::Scheduler>(logging::New());
    ASSERT_TRUE(sr_->Start());
    manager_ = std::make_shared<database::manager::SQLiteDb>((dir_ / "db").string(), sr_);
    root_ = std::make_shared<TestRoot>();
    root_->broker = std::make_shared<common::mqtt::Broker>(common::mqtt::BrokerOptions{.listen_address = ""});
    root_->db = database::dbclient::NewServiceDB("runtime", "eventMgr", manager_,
                                                 common::testing::SourcePath("hub/default/runtime").string());
    root_->engine = api::NewEngine(logging::New());
    root_->dir = env::NewDir("runtime");
    // The ping interval of 300 ms lies well inside the 2 s that the ping test allows, and the disk
    // function answers with a fixed number instead of asking the real file system.
    service_ = std::make_shared<Service>(
        root_, ServiceOptions{.pingInterval = 300ms,
                              .bridgeRetry = 100ms,
                              .disk = [](const std::filesystem::path&) { return uint64_t{1'000'000'000}; }});
    ASSERT_TRUE(service_->Start());
    // The handler captures the fixture and uses root_, so the server has to be gone before root_
    // is; TearDown resets it while both still exist.
    server_ = std::make_unique<common::http::Server>(
        common::http::ServerOptions{}, [this](common::http::Context& c) { root_->engine->ServeHTTP(c); });
    ASSERT_TRUE(server_->Start());
    bus_ = root_->GetIPCClient();
  }
  void TearDown() override {
    // StopEndsTheStreams has already stopped the service when this runs, so a second Stop must
    // succeed too.
    ASSERT_TRUE(service_->Stop());
    server_.reset();
    sr_->Stop();
    (void)manager_->CloseAllServiceDBs();
  }
  void Post(int64_t code, std::string vars = "null") {
    // `vars` is spliced in as it stands and must be a JSON value: Post(10009) publishes
    // {"code":10009,"variables":null} to events/raw/10009.
    bus_->Publish("events/raw/" + std::to_string(code),
                  ipc::Payload(R"({"code":)" + std::to_string(code) + R"(,"variables":)" + vars + "}"));
  }
  std::string Request(const std::string& target, const std::string& headers = "") {
    // Each line in `headers` must bring its own \r\n; the last \r\n here is then the empty line
    // that ends the request head.
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  }
  std::unique_ptr<RawClient> Client() { return std::make_unique<RawClient>(server_->Port()); }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the
  // database manager whose files lie in it.
  common::testing::TempDir dir_;
  std::shared_ptr<database::scheduler::Scheduler> sr_;
  std::shared_ptr<database::manager::SQLiteDb> manager_;
  std::shared_ptr<TestRoot> root_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<common::http::Server> server_;
  ipc::ClientPtr bus_;
};

TEST_F(ServiceTest, ASilentStreamGetsPings) {
  auto c = Client();
  c->Send(Request("/events?monitor"));
  ASSERT_TRUE(c->WaitFor(": connected\n\n"));
  // A line that starts with a colon is a comment in the event stream format, so pings keep the
  // connection busy without reaching the reader as events.
  EXPECT_TRUE(c->WaitFor(": ping\n\n", 2s)) << c->Got();
}

TEST_F(ServiceTest, TheMessageIdNeverGoesDownAndAKnownReaderGetsNoHistory) {
  Post(10009);
  auto c = Client();
  c->Send(Request("/events?monitor&limit=10", "last-eventlog-id: 42\r\n"));
  ASSERT_TRUE(c->WaitFor(": connected\n\n"));
  // Posted only once the stream is open, so it comes as a live event. The reader claimed 42, so
  // the frame's id line stays at 42 instead of falling to 2, while the data keeps the stored id 2.
  Post(10009);
  ASSERT_TRUE(c->WaitFor("\"id\":2,")) << c->Got();
  EXPECT_THAT(c->Got(), HasSubstr("id:42\nevent:message\ndata:{\"id\":2,"));
  EXPECT_THAT(c->Got(), Not(HasSubstr("\"id\":1,")));
}

TEST_F(ServiceTest, HistoryComesOldestFirst) {
  for (int i = 0; i < 5; ++i) Post(10009);
  auto c = Client();
  // Of the five stored events the limit picks the newest three, 3, 4 and 5, and sends them in
  // rising order.
  c->Send(Request("/events?monitor&limit=3"));
  ASSERT_TRUE(c->WaitFor("\"id\":5,"));
  // A text that is missing gives npos, the largest size_t, so it fails when it stands on the left
  // of a comparison.
  auto at = [&](std::string_view s) { return c->Got().find(s); };
  EXPECT_LT(at(": connected"), at("id:3\n"));
  EXPECT_LT(at("id:3\n"), at("id:4\n"));
  EXPECT_LT(at("id:4\n"), at("id:5\n"));
  EXPECT_EQ(at("id:2\n"), std::string::npos);
}

TEST_F(ServiceTest, ADeadReaderStallsNeitherTheOthersNorStoring) {
  auto dead = Client();
  dead->Send(Request("/events?monitor"));  // never read again
  ASSERT_TRUE(dead->WaitFor(": connected\n\n"));
  auto live = Client();
  live->Send(Request("/events?monitor"));
  ASSERT_TRUE(live->WaitFor(": connected\n\n"));
  std::string big = "[\"" + std::string(30000, 'b') + "\"]";
  // The live reader has to drain its socket while the posting goes on; reading only afterwards
  // would leave it as far behind as the dead one.
  auto reading = std::async(std::launch::async, [&] { return live->WaitFor("Login fail.", 60s); });
  auto posting = std::async(std::launch::async, [&] {
    for (int i = 0; i < 160; ++i) Post(10004, big);  // 4.8 MB: past the server's stream buffer
    Post(10009);
  });
  ASSERT_EQ(posting.wait_for(60s), std::future_status::ready) << "storing went on";
  auto found = service_->Core().FindEventlog({});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total, 161);
  EXPECT_TRUE(reading.get()) << "the reading reader got everything";
  // The dead reader fell more than the stream buffer behind and was dropped.
  for (int i = 0; i < 100 && service_->Core().Hub().ClientCount() > 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service_->Core().Hub().ClientCount(), 1u);
}

TEST_F(ServiceTest, AReaderThatLeavesIsUnregistered) {
  {
    auto c = Client();
    c->Send(Request("/events?monitor"));
    ASSERT_TRUE(c->WaitFor(": connected\n\n"));
    EXPECT_EQ(service_->Core().Hub().ClientCount(), 1u);
  }
  // The scope's end closed the socket, but the server notices in its own time, so the count is
  // polled for about 2 s (100 times 20 ms).
  for (int i = 0; i < 100 && service_->Core().Hub().ClientCount() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(service_->Core().Hub().ClientCount(), 0u);
}

TEST_F(ServiceTest, StopEndsTheStreams) {
  auto c = Client();
  c->Send(Request("/events?monitor"));
  ASSERT_TRUE(c->WaitFor(": connected\n\n"));
  auto stopped = std::async(std::launch::async, [&] { return service_->Stop(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  // A chunk of length zero ends a chunked HTTP/1.1 body, so the reader sees a finished answer and
  // not a cut connection.
  EXPECT_TRUE(c->WaitFor("0\r\n\r\n")) << "the stream ends";
}

TEST_F(ServiceTest, AFailingQueryAnswersAnErrorNotAnEmptyList) {
  // With the table renamed, the queries for stored events fail while the database itself stays
  // open.
  ASSERT_TRUE(root_->db->DBOrm()->Exec(R"(ALTER TABLE "logs" RENAME TO "gone")"));
  auto c = Client();
  c->Send(Request("/events"));
  // The two braces close the inner error object and the outer one, so the whole body has arrived.
  ASSERT_TRUE(c->WaitFor("}}"));
  EXPECT_THAT(c->Got(), HasSubstr("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(c->Got(),
              HasSubstr(R"({"error":{"code":500,"message":"failed to find the logs from db, err: )"));
  auto s = Client();
  // The limit makes the stream query the history first; the failure is answered as a JSON error,
  // and the count of 0 below shows that no reader stays registered.
  s->Send(Request("/events?monitor&limit=3"));
  ASSERT_TRUE(s->WaitFor("}}"));
  EXPECT_THAT(s->Got(), HasSubstr(R"({"error":{"code":500,"message":"failed to find the logs from db: )"));
  EXPECT_EQ(service_->Core().Hub().ClientCount(), 0u);
}

}  // namespace
}  // namespace hub::eventlog
