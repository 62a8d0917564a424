/*
 * Exercises the REST API through real HTTP requests on a loopback port, with a temporary database
 * and fake device connections. The fixture builds the router and server anew for each test, and
 * the tests check both the status and what is left in the database or the registry. The registry
 * belongs to the process and not to the fixture, so clients registered by a test must be gone when
 * it ends.
 */
#include "lwm2m-server/internal/app/api/controllers/controllers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "common/http/server.hpp"
#include "common/http/test_client.hpp"
#include "common/testing/tempdir.hpp"
#include "lwm2m-server/internal/app/lwm2m/client.hpp"

namespace lwm2m::controllers {
namespace {

using namespace std::chrono_literals;

// Written in the lower-case form with dashes under which the registry and the database find the
// device.
constexpr const char* kID = "0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";

// A device connection that answers 2.04 at once, or, when held, only once
// released.
class FakeConn : public app::Conn {
 public:
  explicit FakeConn(bool hold) : hold_(hold) {}
  // Runs on a server thread while the test thread watches. It announces its arrival first and
  // then, if held, blocks until Release or the deadline. The wait gives up the mutex, so further
  // exchanges and the test can get in.
  std::expected<app::Response, std::string> Exchange(app::Request, app::Deadline deadline) override {
    std::unique_lock lock(mu_);
    // Counts arrivals and is never lowered, so WaitForWaiting(n) means that n exchanges have
    // begun, not that n are still blocked.
    ++waiting_;
    cv_.notify_all();
    if (hold_ && !cv_.wait_until(lock, deadline, [&] { return released_; })) {
      return std::unexpected("context deadline exceeded");
    }
    return app::Response{app::code::kChanged, ""};
  }
  std::expected<std::shared_ptr<app::Observation>, std::string> Observe(const app::Request&, app::Deadline,
                                                                        app::NotifyFunc) override {
    return std::unexpected("not here");
  }
  std::string RemoteAddress() const override { return "127.0.0.1:5683"; }
  bool Closed() const override { return closed_; }
  // The flag is atomic because the handler's thread sets it and the test thread reads it without
  // the mutex.
  void Close() override { closed_ = true; }
  void WaitForWaiting(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays set, so exchanges that come after the release pass at once even on a held connection.
    released_ = true;
    // Held exchanges and WaitForWaiting share one condition variable, so all waiters are woken and
    // each checks its own condition.
    cv_.notify_all();
  }

 private:
  bool hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
  std::atomic<bool> closed_{false};
};

// The API on a loopback port over a database of its own.
class RestAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rw = db::OpenReadWrite((dir_.path() / "d.db").string());
    ASSERT_TRUE(rw);
    db_ = std::move(*rw);
    // The spawn function runs the job on the spot, so a bulk deletion has finished its background
    // part before the response is sent.
    Register(router_, {db_.get(), [](std::function<void()> job) { job(); }});
    server_ = std::make_unique<common::http::Server>(common::http::ServerOptions{},
                                                     [this](common::http::Context& c) { router_.Dispatch(c); });
    ASSERT_TRUE(server_->Start());
  }

  // One request on a connection of its own; the status.
  int Send(const std::string& head) {
    // The head must end with a line break, because the last headers are appended directly to it. A
    // return value of 0 stands for no readable response.
    common::http::testing::TestClient client(server_->Port());
    EXPECT_TRUE(client.Send(head + "Content-Length: 0\r\nConnection: close\r\n\r\n"));
    auto response = client.Read();
    return response ? response->status : 0;
  }

  bool Stored() {
    // False when the lookup fails as well as when there is no record.
    auto found = db_->FindByProjectSerialModel("p", "S1", "M1");
    return found && found->has_value();
  }

  ::common::testing::TempDir dir_;
  std::unique_ptr<db::ReadWrite> db_;
  common::http::Router router_;
  // Declared last so that it is destroyed first: its callback uses the router, whose handlers use
  // the database, which lies in the temporary directory.
  std::unique_ptr<common::http::Server> server_;
};

TEST_F(RestAPI, StateChangingRequestsFromOtherSitesAreRefused) {
  std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  std::string del = std::string("DELETE /clients/") + kID + " HTTP/1.1\r\nHost: " + host + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"cross-site fetch", del + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"same-site, other origin", del + "Sec-Fetch-Site: same-site\r\nOrigin: http://localhost:3000\r\n", 403},
      {"other origin", del + "Origin: http://evil.example\r\n", 403},
      {"other port", del + "Origin: http://127.0.0.1:1\r\n", 403},
      {"null origin", del + "Origin: null\r\n", 403},
      {"form post", std::string("POST /clients/") + kID + " HTTP/1.1\r\nHost: " + host +
                        "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n", 403},
      {"bulk delete", "DELETE /clients HTTP/1.1\r\nHost: " + host + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"same origin", del + "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + host + "\r\n", 204},
      {"typed by the user", del + "Sec-Fetch-Site: none\r\n", 204},
      {"origin of the API", del + "Origin: http://" + host + "\r\n", 204},
      {"no browser", del, 204},
      {"reads stay open", std::string("GET /clients HTTP/1.1\r\nHost: ") + host + "\r\nSec-Fetch-Site: cross-site\r\n",
       200},
  };
  // Cases run in order against one database. A refused deletion leaves the record for the next
  // case, while a 204 removes it and the next round inserts it again.
  for (const auto& c : cases) {
    // The insert may fail because the record survived the previous case; then it is enough that
    // the record is there.
    ASSERT_TRUE(db_->Insert({kID, "p", "S1", "M1", "", "", "k"}) || Stored()) << c.name;
    EXPECT_EQ(Send(c.head), c.status) << c.name;
    if (c.status == 403) {
      // The status alone would not show that the check ran before the handler, so the record is
      // looked up too.
      EXPECT_TRUE(Stored()) << c.name << ": the refused request deleted the device";
    }
  }
}

TEST_F(RestAPI, ADeviceThatDoesNotAnswerHoldsAFewThreadsOnly) {
  constexpr const char* kOther = "1c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";
  auto silent = std::make_shared<FakeConn>(true);
  auto quick = std::make_shared<FakeConn>(false);
  app::Clients().Swap(std::make_shared<app::Client>(silent, "urn:imei:1", kID));
  app::Clients().Swap(std::make_shared<app::Client>(quick, "urn:imei:2", kOther));
  // The path must be in the execute table, or the handler would answer 400 without reaching the
  // fake connection.
  std::string exe = R"({"action":"exe","path":"/3/0/4"})";
  auto post = [&](const char* id) {
    common::http::testing::TestClient client(server_->Port());
    client.Send(std::string("POST /clients/") + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(exe.size()) + "\r\nConnection: close\r\n\r\n" + exe);
    // Longer than the handler's 10 s deadline, so even a request that times out on the device is
    // read as an answer and not as 0.
    auto response = client.Read(15s);
    return response ? response->status : 0;
  };
  std::vector<std::future<int>> held;
  for (int i = 0; i < kMaxWaitingPerDevice; ++i) held.push_back(std::async(std::launch::async, post, kID));
  // Both places must be occupied before the next request is sent. Without this wait it could take
  // a free place itself and block in place of getting 503.
  silent->WaitForWaiting(kMaxWaitingPerDevice);
  EXPECT_EQ(post(kID), 503) << "one more for the same device is not queued behind the others";
  // Places are counted per client, so the full one does not affect its neighbour.
  EXPECT_EQ(post(kOther), 200) << "another device is served";
  silent->Release();
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
  // Passes only if the finished requests lowered the count again. The connection is already
  // released, so the exchange returns at once.
  EXPECT_EQ(post(kID), 200) << "the places are given back";
  app::Clients().RemoveClient(kID);
  app::Clients().RemoveClient(kOther);
}

// Covers the three effects of a single deletion: the connection is closed, the registry entry is
// gone and the record is gone. The id is sent in upper case without dashes, so the lookups succeed
// only through its canonical form.
TEST_F(RestAPI, DeletingADeviceEndsItsConnection) {
  auto conn = std::make_shared<FakeConn>(false);
  app::Clients().Swap(std::make_shared<app::Client>(conn, "urn:imei:1", kID));
  ASSERT_TRUE(db_->Insert({kID, "p", "S1", "M1", "", "", "k"}));
  // Any written form of the id.
  EXPECT_EQ(Send("DELETE /clients/0C9A3C435B354D559FD84E6A8A3B8C2D HTTP/1.1\r\nHost: x\r\n"), 204);
  EXPECT_TRUE(conn->Closed());
  EXPECT_FALSE(app::Clients().GetClientByClientID(kID));
  EXPECT_FALSE(Stored());
}

}  // namespace
}  // namespace lwm2m::controllers
