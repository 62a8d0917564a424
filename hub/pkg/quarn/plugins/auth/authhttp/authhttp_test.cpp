/*
 * Runs authHTTP against a local HTTP server and checks both its verdicts and the exact requests it
 * sends. A check the cache cannot answer reaches the service double, which stores the request;
 * Take hands the stored requests over and clears them, so their number tells whether the cache was
 * used. A settable clock moves the cache's time without sleeping. The last test needs no service
 * and gives LoadConfig files from a temporary directory.
 */
#include "hub/pkg/quarn/plugins/auth/authhttp/authhttp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/http/server.hpp"
#include "common/testing/tempdir.hpp"

namespace hub::quarn::authhttp {
namespace {

struct Seen {
  std::string method;
  std::string target;
  std::string contentType;
  std::string contentLength;
  std::string body;
};

// An HTTP service that answers every request with the status it is told and
// keeps what it was asked.
class ServiceDouble {
 public:
  // The handler uses status_ and seen_ under mu_, since the test changes and takes them from its
  // own thread. Everything is copied into strings, so a Seen outlives its request.
  ServiceDouble()
      : server_(common::http::ServerOptions{}, [this](common::http::Context& c) {
          std::lock_guard lock(mu_);
          seen_.push_back(Seen{std::string(common::http::MethodName(c.request().method())),
                               std::string(c.request().target()), std::string(c.GetHeader("Content-Type")),
                               std::string(c.GetHeader("Content-Length")), std::string(c.Body())});
          c.String(status_, "ignored body");
        }) {
    EXPECT_TRUE(server_.Start());
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + std::string(path);
  }
  void Answer(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::vector<Seen> seen_;
  // Declared last: it is built after the mutex and list its handler uses, and destroyed before
  // them.
  common::http::Server server_;
};

struct Lines {
  std::mutex mu;
  std::string text;
};

logger::LoggerPtr Capture(std::shared_ptr<Lines> lines) {
  return logger::NewLogger(logger::Options{.sink =
                                               [lines](std::string_view line) {
                                                 std::lock_guard lock(lines->mu);
                                                 lines->text += line;
                                               }})
      ->Named("authhttp");
}

// 201 and 204 are successes in HTTP and still deny. A new authHTTP per status starts with an empty
// cache, so each case must send exactly one request.
TEST(AuthHttpTest, ConnectStatusTable) {
  ServiceDouble service;
  const std::pair<int, bool> cases[] = {{200, true}, {201, false}, {204, false}, {401, false}, {500, false}};
  int n = 0;
  for (auto [status, allowed] : cases) {
    service.Answer(status);
    authHTTP auth(Config{service.Url("/auth"), service.Url("/acl"), {}}, Capture(std::make_shared<Lines>()));
    std::string user = "user" + std::to_string(n++);
    EXPECT_EQ(auth.CheckConnect("c 1", user, "p&w=d"), allowed) << status;
    auto seen = service.Take();
    ASSERT_EQ(seen.size(), 1u) << status;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/auth");
    EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
    // Keys come out sorted and values form-encoded: the space in "c 1" becomes +, & becomes %26
    // and = becomes %3D.
    EXPECT_EQ(seen[0].body, "clientid=c+1&password=p%26w%3Dd&username=" + user);
    EXPECT_EQ(seen[0].contentLength, std::to_string(seen[0].body.size()));
  }
}

// The service is switched to 401 after a success, so a check that is still allowed can only have
// been answered from the cache.
TEST(AuthHttpTest, CachedConnectForFiveMinutesUntilATopicAnswerReplacesIt) {
  ServiceDouble service;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  authHTTP auth(Config{service.Url("/auth"), service.Url("/acl?z=1&a=b+c"), {}},
                Capture(std::make_shared<Lines>()), [now] { return *now; });
  ASSERT_TRUE(auth.CheckConnect("c1", "u1", "pw"));
  EXPECT_EQ(service.Take().size(), 1u);

  service.Answer(401);
  EXPECT_TRUE(auth.CheckConnect("other-id", "u1", "pw")) << "cached, the client identifier is not compared";
  EXPECT_FALSE(auth.CheckConnect("c1", "u1", "wrong")) << "another password asks the service";
  EXPECT_EQ(service.Take().size(), 1u);

  *now += std::chrono::minutes(4);
  EXPECT_TRUE(auth.CheckConnect("c1", "u1", "pw"));
  *now += std::chrono::minutes(1);
  // Four minutes plus one is exactly the lifetime, which already counts as expired; the hit at
  // minute four did not prolong it.
  EXPECT_FALSE(auth.CheckConnect("c1", "u1", "pw")) << "expired after 5 minutes";
  EXPECT_EQ(service.Take().size(), 1u);

  service.Answer(200);
  ASSERT_TRUE(auth.CheckConnect("c1", "u1", "pw"));
  ASSERT_TRUE(auth.CheckACL("2", "c1", "u1", "10.0.0.1", "a/b c"));
  auto seen = service.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  // The query already in the configured URL is merged with the new keys and all are sorted
  // together. The client identifier and the address are not sent.
  EXPECT_EQ(seen[1].target, "/acl?a=b+c&access=2&topic=a%2Fb+c&username=u1&z=1");

  service.Answer(401);
  EXPECT_TRUE(auth.CheckACL("2", "c1", "u1", "", "a/b c")) << "same topic and action: cached";
  EXPECT_FALSE(auth.CheckACL("1", "c1", "u1", "", "a/b c")) << "another action asks";
  EXPECT_FALSE(auth.CheckConnect("c1", "u1", "pw")) << "the topic answer replaced the connect answer";
  // Two of the three checks went out: action 1, and the connect check, whose digest was lost when
  // the topic answer took the user's single entry.
  EXPECT_EQ(service.Take().size(), 2u);
}

// Two ways to fail: the first URL names a port whose server is already gone, the second lacks the
// closing bracket of its IPv6 address and cannot be parsed. Both must deny and leave a log line.
TEST(AuthHttpTest, UnreachableOrUnbuildableDeniesAndLogs) {
  auto lines = std::make_shared<Lines>();
  // A port nothing listens on: take one and let it go.
  std::string dead;
  {
    ServiceDouble gone;
    dead = gone.Url("");
  }
  authHTTP auth(Config{dead + "/auth", "http://[::1/acl", {}}, Capture(lines));
  EXPECT_FALSE(auth.CheckConnect("c1", "u1", "secret-pw"));
  EXPECT_FALSE(auth.CheckACL("1", "c1", "u1", "", "a"));
  std::lock_guard lock(lines->mu);
  EXPECT_NE(lines->text.find(R"("msg":"request auth: ")"), std::string::npos) << lines->text;
  EXPECT_NE(lines->text.find(R"("msg":"get acl: ")"), std::string::npos) << lines->text;
  EXPECT_EQ(lines->text.find("secret-pw"), std::string::npos) << "never the password";
}

// Each of the 8 threads has its own user name and 10 different topics, so no check repeats the
// topic cached for its user: 8 x 10 = 80 requests.
TEST(AuthHttpTest, ConcurrentChecksAllAnswered) {
  ServiceDouble service;
  authHTTP auth(Config{service.Url("/auth"), service.Url("/acl"), {}}, Capture(std::make_shared<Lines>()));
  std::atomic<int> allowed{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 10; ++j) {
          if (auth.CheckACL("2", "c", "u" + std::to_string(i), "", "t/" + std::to_string(j))) ++allowed;
        }
      });
    }
  }
  // The inner block has joined the threads by now, so the count is final.
  EXPECT_EQ(allowed.load(), 80);
  EXPECT_EQ(service.Take().size(), 80u);
}

TEST(AuthHttpConfigTest, LoadTable) {
  common::testing::TempDir dir;
  struct Case {
    const char* text;  // null: no file
    const char* want;  // "auth|acl|super" or the error's beginning
  };
  const Case cases[] = {
      {R"({"auth":"http://a/1","acl":"http://a/2","super":"http://a/3","other":1})",
       "http://a/1|http://a/2|http://a/3"},
      {R"({"AUTH":"x","Acl":"y","acl":"exact"})", "x|exact|"},
      {R"({})", "||"},
      {R"({"auth":5})", "Unmarshal config file error: "},
      {R"({"auth":)", "Unmarshal config file error: "},
      {nullptr, "Read config file error: "},
  };
  for (const auto& c : cases) {
    auto path = dir / "http.json";
    std::filesystem::remove(path);
    if (c.text != nullptr) common::testing::WriteFile(path, c.text);
    auto loaded = LoadConfig(path.string());
    std::string got =
        loaded ? loaded->AuthURL + "|" + loaded->ACLURL + "|" + loaded->SuperURL : loaded.error();
    // Only the beginning is compared, because the cause that follows an error prefix is not fixed
    // by the table.
    EXPECT_TRUE(got.starts_with(c.want)) << (c.text ? c.text : "(none)") << " -> " << got;
  }
}

}  // namespace
}  // namespace hub::quarn::authhttp
