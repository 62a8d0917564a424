#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "hub/runtime/auth/authlock/acclock/acclock.hpp"
#include "hub/runtime/auth/authlock/fail2ban/fail2ban.hpp"
#include "hub/runtime/auth/model/model.hpp"

namespace hub::api {
class Route;
class RouterGroup;
}  // namespace hub::api

namespace hub::auth::authlock {

// The two brakes on password guessing behind the three calls of the login:
// address bans (fail2ban) and account lockout (acclock). Each call takes an
// optional source address and an optional account.
class AuthLock {
 public:
  AuthLock(std::shared_ptr<acclock::AccountLock> accountLock, std::shared_ptr<fail2ban::Fail2Ban> bans,
           confmap::ConfMap section, std::filesystem::path fail2banFile);

  // Counts a failure; true when the address is now banned or the account locked.
  bool AddFailureRecord(std::optional<std::string_view> addr, const model::User* user);
  void AddSuccessRecord(std::optional<std::string_view> addr, const model::User* user);
  // True when the address is banned or the account locked.
  bool IsLocked(std::optional<std::string_view> addr, const model::User* user);

  // Address-ban settings, restored account locks, then GET and PUT
  // /auth-lock and GET /auth-lock/users.
  void Start(api::Route& route);
  void Start(api::RouterGroup& route);
  void Stop();

  acclock::AccountLock& AccountLock() { return *accountLock_; }
  fail2ban::Fail2Ban& Bans() { return *bans_; }

 private:
  template <typename R>
  void StartOn(R& route);

  const std::shared_ptr<acclock::AccountLock> accountLock_;
  const std::shared_ptr<fail2ban::Fail2Ban> bans_;
  const confmap::ConfMap section_;
  const std::filesystem::path fail2banFile_;
};

// The facade of the access-control section, with its files in the
// authManager directories (acclock.json and fail2ban.json in conf,
// failrecords.json in tmp/auth).
std::shared_ptr<AuthLock> New(schedule::ClockPtr clock = schedule::SystemClock());

}  // namespace hub::auth::authlock
