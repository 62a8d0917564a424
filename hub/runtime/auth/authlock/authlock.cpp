/*
 * Combines address bans and account locks into the calls a login makes, and mounts the routes for
 * the lock settings. The address is looked at before the account, and a ban settles the answer by
 * itself. Starting loads the ban settings and restores account locks before the routes are added,
 * so handlers find both in place.
 */
#include "hub/runtime/auth/authlock/authlock.hpp"

#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"

namespace hub::auth::authlock {

AuthLock::AuthLock(std::shared_ptr<acclock::AccountLock> accountLock,
                   std::shared_ptr<fail2ban::Fail2Ban> bans, confmap::ConfMap section,
                   std::filesystem::path fail2banFile)
    : accountLock_(std::move(accountLock)),
      bans_(std::move(bans)),
      section_(std::move(section)),
      fail2banFile_(std::move(fail2banFile)) {}

// Without an address nothing is counted, not even against a known account. The failure that brings
// on a ban returns before the account is reached, so it does not add to the account's count.
bool AuthLock::AddFailureRecord(std::optional<std::string_view> addr, const model::User* user) {
  if (!addr) return false;
  if (bans_->AddFailureRecord(*addr)) return true;
  if (user == nullptr) return false;
  return accountLock_->AddFailureRecord(user->ID);
}

void AuthLock::AddSuccessRecord(std::optional<std::string_view> addr, const model::User* user) {
  if (addr) bans_->AddSuccessRecord(*addr);
  if (user != nullptr) accountLock_->AddSuccessRecord(user->ID);
}

bool AuthLock::IsLocked(std::optional<std::string_view> addr, const model::User* user) {
  // IsBan looks only at recorded bans, so the enable switch has to be tested here.
  if (addr && bans_->Conf().Enable && bans_->IsBan(*addr)) return true;
  if (user == nullptr) return false;
  return accountLock_->IsLocked(user->ID);
}

template <typename R>
void AuthLock::StartOn(R& route) {
  bans_->InitConf(section_, fail2banFile_);
  accountLock_->Start();
  auto group = route.Group("/auth-lock");
  // The handlers hold their own shared pointer, so the account lock stays alive while a route can
  // still call it.
  auto lock = accountLock_;
  group->GET("", [lock](api::Context& c) { lock->GetConfiguration(c); });
  group->PUT("", [lock](api::Context& c) { lock->SetConfiguration(c); });
  group->GET("/users", [lock](api::Context& c) { lock->GetLockedUsers(c); });
}

void AuthLock::Start(api::Route& route) { StartOn(route); }
void AuthLock::Start(api::RouterGroup& route) { StartOn(route); }

void AuthLock::Stop() { accountLock_->Stop(); }

std::shared_ptr<AuthLock> New(schedule::ClockPtr clock) {
  confmap::ConfMap section = model::DefaultConf();
  env::Dir dirs = model::AuthDirs();
  auto accountLock = std::make_shared<acclock::AccountLock>(
      section,
      acclock::Files{dirs.ConfDir.Path() / "acclock.json", dirs.TmpDir.Path() / "auth" / "failrecords.json"},
      clock);
  return std::make_shared<AuthLock>(std::move(accountLock), std::make_shared<fail2ban::Fail2Ban>(clock),
                                    section, dirs.ConfDir.Path() / "fail2ban.json");
}

}  // namespace hub::auth::authlock
