#pragma once

// The account routes behind a real server, on a fresh account store, for
// the test units of the routes (two, so that neither takes long to compile;
// what the fixture does is compiled once, in account_test_fixture.cpp).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "hub/runtime/auth/account/account.hpp"
#include "hub/runtime/auth/account/test_support.hpp"

namespace hub::auth::account::routestest {

using nlohmann::json;
using testing::Bearer;
using testing::Headers;
using testing::kAccountsRole;
using testing::kReaderRole;

class AccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A session of the account with the permissions its roles grant now.
  std::string Login(int64_t id);
  // Status and body of one request, as the caller with that token (none when empty).
  std::pair<int, std::string> Do(std::string_view method, std::string_view target, const std::string& token,
                                 std::string_view body = {});
  static std::string Error(int code, std::string_view message);
  std::vector<int64_t> RoleIDs(int64_t user);
  bool PasswordIs(int64_t user, std::string_view password);

  common::testing::TempDir dir_;
  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<session::SessionManager> sm_;
  std::unique_ptr<AccountRbac> rbac_;
  std::shared_ptr<api::Engine> engine_;
  std::unique_ptr<common::http::Server> server_;
  int64_t reader_ = 0, manager_ = 0, other_ = 0;
};

}  // namespace hub::auth::account::routestest
