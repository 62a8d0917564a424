/*
 * Builds the test world from the inside out: account store, session manager, route object, engine,
 * and a live server that takes requests over a port. Tests log in through the session manager
 * directly, send requests with the token, and compare the reply or read the store behind it.
 */
#include "hub/runtime/auth/account/account_test_fixture.hpp"

namespace hub::auth::account::routestest {

void AccountRoutesTest::SetUp() {
  store_ = std::make_unique<testing::Store>(dir_.path());
  sm_ = std::make_unique<session::SessionManager>(
      std::make_shared<session::Settings>(session::SessionConf{1440, 1024, 32, 5}, dir_ / "sessions.json"),
      schedule::SystemClock(), std::make_shared<testing::CaptureLogger>());
  rbac_ = std::make_unique<AccountRbac>(store_->db, store_->policy, *sm_);
  engine_ = api::NewEngine(std::make_shared<testing::CaptureLogger>());
  // Routes go onto the engine before it is served. A failure here returns from SetUp at once, so
  // no server or accounts exist.
  ASSERT_TRUE(rbac_->InitApi(*engine_).has_value());
  server_ = api::testing::Serve(engine_);
  reader_ = store_->AddUser("reader", {kReaderRole});
  manager_ = store_->AddUser("manager", {kAccountsRole});
  other_ = store_->AddUser("other", {kReaderRole}, "Other-pass1");
}

std::string AccountRoutesTest::Login(int64_t id) {
  auto user = store_->db->GetUserByID(id).value();
  return sm_->CreateSession(id, *user.Name, rbac_->UserPermissions(user), "192.0.2.1", std::nullopt).value();
}

std::pair<int, std::string> AccountRoutesTest::Do(std::string_view method, std::string_view target,
                                                  const std::string& token, std::string_view body) {
  auto r = testing::Send(server_->Port(), method, target, token.empty() ? Headers{} : Bearer(token), body);
  return {r.status, r.body};
}

// nlohmann sorts object keys, so Error(404, "x") gives {"error":{"code":404,"message":"x"}} and
// can be compared with a reply as text.
std::string AccountRoutesTest::Error(int code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

std::vector<int64_t> AccountRoutesTest::RoleIDs(int64_t user) {
  std::vector<int64_t> out;
  auto stored = store_->db->GetUserByID(user).value();
  for (const auto& r : stored.Roles.value()) out.push_back(r.ID);
  return out;
}

bool AccountRoutesTest::PasswordIs(int64_t user, std::string_view password) {
  return store_->db->DoAuth(store_->db->GetUserByID(user).value(), password);
}

}  // namespace hub::auth::account::routestest
