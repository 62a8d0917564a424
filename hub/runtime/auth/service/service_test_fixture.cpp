/*
 * Builds the complete service for a test and sends requests to it. Make() wires store, session
 * manager, locks, service, engine and server in that order, since each later part uses earlier
 * ones, and it can run again within a test to replace them all. Token() and Check() are both
 * special cases of Do(), which talks to the server over its port, while SetExpiry() changes the
 * store directly.
 */
#include "hub/runtime/auth/service/service_test_fixture.hpp"

namespace hub::auth::servicetest {

std::string Error(int code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

std::string Login(std::string_view name, std::string_view password) {
  return json{{"name", name}, {"password", password}}.dump();
}

void AuthServiceTest::SetUp() { Make(); }

void AuthServiceTest::TearDown() {
  // The server goes first, so that requests no longer run when the former log sink comes back.
  server_.reset();
  model::SetPlainLogSink(oldSink_);
}

void AuthServiceTest::Make(bool disableAuth, std::string_view lockSection, session::SessionConf conf,
                           int hashCost) {
  // The service holds plain pointers to sm_ and ws_, which are replaced below. Server and service
  // therefore have to go before them.
  server_.reset();
  service_.reset();
  // Each call gets a numbered directory, 1 from SetUp() and 2 from a further call, so a new store
  // does not open the database of the one before.
  std::filesystem::path dir = dir_ / std::to_string(++made_);
  std::filesystem::create_directories(dir);
  store_ = std::make_unique<testing::Store>(dir, testing::kSection, clock_, hashCost);
  reader_ = store_->AddUser("reader", {kReaderRole});
  sm_ = std::make_unique<session::SessionManager>(
      std::make_shared<session::Settings>(conf, dir_ / "conf/sessions.json"), clock_,
      std::make_shared<testing::CaptureLogger>());
  ws_ = std::make_unique<middleware::WebSocketTokens>(clock_);
  confmap::ConfMap lock{std::string(lockSection)};
  auto accountLock = std::make_shared<authlock::acclock::AccountLock>(
      lock, authlock::acclock::Files{dir_ / "conf/acclock.json", dir_ / "tmp/auth/failrecords.json"}, clock_,
      std::make_shared<testing::CaptureLogger>());
  // The conf directory is shared between calls. Settings left there by the call in SetUp() would
  // otherwise carry over into a service built with another lock section.
  std::filesystem::remove(dir_ / "conf/fail2ban.json");
  auto authLock = std::make_shared<authlock::AuthLock>(
      accountLock, std::make_shared<authlock::fail2ban::Fail2Ban>(clock_), lock, dir_ / "conf/fail2ban.json");
  Service::Parts parts;
  parts.section = confmap::ConfMap(std::string(testing::kSection));
  parts.accountRbac = std::make_shared<account::AccountRbac>(store_->db, store_->policy, *sm_);
  parts.authLock = authLock;
  parts.sessions = sm_.get();
  parts.wsTokens = ws_.get();
  // Session manager, account lock and engine have loggers of their own, so the lines tests look
  // for in log_ come by way of the service.
  parts.log = log_;
  parts.clock = clock_;
  service_ = std::make_unique<Service>(std::move(parts), disableAuth);
  engine_ = api::NewEngine(std::make_shared<testing::CaptureLogger>());
  service_->Register(*engine_);
  server_ = api::testing::Serve(engine_);
}

TestResponse AuthServiceTest::Do(std::string_view method, std::string_view target, Headers headers,
                                 std::string_view body) {
  return testing::Send(server_->Port(), method, target, std::move(headers), body);
}

std::string AuthServiceTest::Token(std::string_view name, std::string_view password, Headers headers) {
  auto r = Do("POST", "/auth", std::move(headers), Login(name, password));
  EXPECT_EQ(r.status, 200) << r.body;
  // A refusal has no /data/token, so the result is then an empty string. The test is already
  // marked as failed but goes on.
  return json::parse(r.body, nullptr, false).value("/data/token"_json_pointer, "");
}

TestResponse AuthServiceTest::Check(const std::string& token, std::string_view method, std::string_view uri) {
  // An empty token means no Authorization header at all, which the service answers differently
  // from a bad token.
  Headers h = token.empty() ? Headers{} : Bearer(token);
  h.emplace_back("X-Real-Method", method);
  h.emplace_back("X-Original-URI", uri);
  return Do("GET", "/auth", h);
}

void AuthServiceTest::SetExpiry(int64_t id, std::optional<model::TimePoint> at) {
  auto u = store_->db->GetUserByID(id).value();
  u.ExpiredAfter = at;
  // Without this the save would be handed the stored hash as the password.
  u.Password.reset();
  ASSERT_TRUE(store_->db->UpdateUser(u, false).has_value());
}

}  // namespace hub::auth::servicetest
