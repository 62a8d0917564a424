#pragma once

// For the tests of the account routes and the service: an account store on
// a fresh SQLite database of the authManager migrations, with a few
// accounts of known rights, and requests to an engine served on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/test_client.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/auth/account/db/db.hpp"
#include "hub/runtime/auth/account/policy/policy.hpp"
#include "hub/runtime/auth/model/test_support.hpp"
#include "hub/runtime/database/database.hpp"
#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/runtime/database/manager/migrate.hpp"

namespace hub::auth::testing {

// The program's seeding defaults, a password policy and a refused password.
inline constexpr std::string_view kSection = R"json({
  "failMessage": "the account or password you entered is not correct.",
  "acccontDb": {
    "remindPasswordChange": false,
    "defaultAdmin": {"username": "admin", "password": "pyxel@748", "email": "admin@example.com", "active": true, "roleId": 1},
    "defaultRoles": [{"id": 1, "name": "Administrator", "description": "Role of Administrator", "permissions": ["PERM_ALL_RW"]}],
    "defaultPermissions": [
      {"id": "PERM_ALL_RW", "name": "All Read/Write", "urls": {"*": "rw"}},
      {"id": "PERM_ALL_RO", "name": "All Read Only", "urls": {"*": "ro"}},
      {"id": "PERM_ACCOUNT_EXAMPLE", "name": "Permission Account Limit Read/Write",
       "urls": {"/users": "rw", "/roles": "rw", "/permissions": "ro", "/sessions": "ro", "/auth-lock": "ro", "/password-policy": "ro"}}
    ]
  },
  "accountSecurity": {
    "accountLock": {"enable": false, "failWindow": 15, "failTimes": 10, "lockWindow": 10},
    "fail2ban": {"enable": false, "maxRetryCount": 5, "maxRetryCountMin": 1, "maxRetryCountMax": 10,
      "findDuration": 10, "findDurationMin": 1, "findDurationMax": 1440,
      "bannedDuration": 5, "bannedDurationMin": 1, "bannedDurationMax": 60}
  },
  "sessionManager": {"timeoutMin": 1440, "maxCount": 1024, "maxCountByUser": 5, "idleTimeoutMin": 5},
  "passwordPolicy": {"lengthMin": 8, "atLeastOneDigit": false, "mixedUpperLowerLetters": false,
    "atLeastOneSpecial": false, "specialChars": "~`!@#$%^&*()_-+={}[]|\\:\";'<>?,./",
    "enableReminder": false, "reminderFrequencyDay": 180},
  "passwordBlackList": ["password1"]
})json";

// Roles 2 ("Readers", everything read-only) and 3 ("Accounts", the account
// example) beside the administrator role 1.
inline constexpr int64_t kReaderRole = 2;
inline constexpr int64_t kAccountsRole = 3;

struct Store {
  // New hashes at bcrypt's lowest cost unless a case asks for another.
  explicit Store(const std::filesystem::path& dir, std::string_view section = kSection,
                 schedule::ClockPtr clock = schedule::SystemClock(), int hashCost = 4);

  void AddRole(int64_t id, std::string name, std::string permission);

  // An active account with these roles; its id.
  int64_t AddUser(const std::string& name, std::vector<int64_t> roles,
                  const std::string& password = "Passw0rd!", std::string flag = {});

  std::shared_ptr<database::DBClient> client;
  std::shared_ptr<account::db::AccountSelfDb> db;
  std::shared_ptr<account::policy::PwPolicySelfMgr> policy;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection.
common::http::testing::TestResponse Send(uint16_t port, std::string_view method, std::string_view target,
                                         Headers headers = {}, std::string_view body = {});

inline Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace hub::auth::testing
