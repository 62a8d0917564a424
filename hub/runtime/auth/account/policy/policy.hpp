#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/binding.hpp"
#include "hub/runtime/auth/model/model.hpp"
#include "hub/runtime/auth/schedule/clock.hpp"
#include "hub/runtime/confmap/confmap.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::api {
class Context;
class Route;
class RouterGroup;
}  // namespace hub::api

namespace hub::auth::account::policy {

inline constexpr std::string_view kSaveFailed = "failed to save the configuration";

// The password policy's settings.
struct Configuration {
  int64_t LengthMin = 0;  // 8 to 256
  bool AtLeastOneDigit = false;
  bool MixedUpperLowerLetters = false;
  bool AtLeastOneSpecial = false;
  std::string SpecialChars;
  bool EnableReminder = false;
  int64_t ReminderFrequencyDay = 0;  // 10 to 360

  bool operator==(const Configuration&) const = default;

  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("lengthMin", &Configuration::LengthMin),
                  Field("atLeastOneDigit", &Configuration::AtLeastOneDigit),
                  Field("mixedUpperLowerLetters", &Configuration::MixedUpperLowerLetters),
                  Field("atLeastOneSpecial", &Configuration::AtLeastOneSpecial),
                  Field("specialChars", &Configuration::SpecialChars),
                  Field("enableReminder", &Configuration::EnableReminder),
                  Field("reminderFrequencyDay", &Configuration::ReminderFrequencyDay));
  }
};

// The first declared rule the configuration breaks, as the validator words it.
std::optional<std::string> Validate(const Configuration& conf);
// The seven keys in declared order.
nlohmann::ordered_json ToJSON(const Configuration& conf);

// Decides whether a new password is acceptable and whether an old one
// should be changed.
class PasswordPolicy {
 public:
  virtual ~PasswordPolicy() = default;
  virtual bool Check(std::string_view password) = 0;
  virtual bool InBlacklist(std::string_view password) = 0;
  // GET and PUT /password-policy on the given route registration.
  virtual void InitAPIs(api::Route& route) = 0;
  virtual void InitAPIs(api::RouterGroup& route) = 0;
  // Whether a password last changed by its owner at that time is due for a change.
  virtual bool Remind(model::TimePoint lastChange) = 0;
  virtual void ResetDefault() = 0;
};

// The policy in force, loaded from pwPolicy.json (falling back to the
// section's passwordPolicy, which is then written back) and read and
// replaced under one lock; the refused-password list is fixed at construction.
class PwPolicySelfMgr final : public PasswordPolicy {
 public:
  PwPolicySelfMgr(const confmap::ConfMap& section, std::filesystem::path file,
                  logging::LoggerPtr log = nullptr, schedule::ClockPtr clock = schedule::SystemClock());

  bool Check(std::string_view password) override;
  bool InBlacklist(std::string_view password) override;
  void InitAPIs(api::Route& route) override;
  void InitAPIs(api::RouterGroup& route) override;
  bool Remind(model::TimePoint lastChange) override;
  void ResetDefault() override;

  Configuration Current();
  // Validates (nothing changes on failure, the validator's text returns),
  // puts the configuration in force and writes the file; a failed write
  // leaves it in force and returns "failed to save the configuration".
  std::expected<void, std::string> Apply(const Configuration& conf);

  // Route handlers.
  void GetConfiguration(api::Context& c);
  void SetConfiguration(api::Context& c);

 private:
  template <typename R>
  void Register(R& route);
  std::expected<void, std::string> Save(uint64_t version, const Configuration& conf);

  const logging::LoggerPtr log_;
  const schedule::ClockPtr clock_;
  model::VersionedFile file_;
  Configuration defaultConfiguration_;
  std::vector<std::string> blacklist_;  // fixed after construction

  std::mutex mutex_;  // guards configuration_ and version_
  Configuration configuration_;
  uint64_t version_ = 0;
};

// The policy of the access-control section, with pwPolicy.json in the
// authManager configuration directory.
std::shared_ptr<PwPolicySelfMgr> NewPwPolicySelf();

}  // namespace hub::auth::account::policy
