/*
 * Holds the password rules in memory, tests passwords against them, and lets an HTTP client read
 * or change them. The constructor takes the rules from a JSON file, or falls back to the
 * configured defaults and writes those out. Later changes go through Apply, which validates, swaps
 * the shared configuration under mutex_ and then saves it with a rising version number. Readers
 * work on a copy from Current, so one check sees one consistent policy.
 */
#include "hub/runtime/auth/account/policy/policy.hpp"

#include <algorithm>

#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/auth/account/policy/unicode_classes.hpp"

namespace hub::auth::account::policy {

namespace {

constexpr size_t kMaxLength = 256;

// The code points of UTF-8 text; a byte that starts no valid sequence reads as U+FFFD.
std::vector<char32_t> CodePoints(std::string_view text) {
  // On failure only one byte is skipped, so a broken sequence can yield several U+FFFD without
  // swallowing valid text after it: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    size_t n = b0 < 0x80             ? 1
               : (b0 & 0xE0) == 0xC0 ? 2
               : (b0 & 0xF0) == 0xE0 ? 3
               : (b0 & 0xF8) == 0xF0 ? 4
                                     : 0;
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // The length test comes first because the loop below reads up to text[i + n - 1], which a
    // sequence cut off at the end would overrun.
    bool ok = n != 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xC0 | 0x29 = 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      // For example, C1 81 would decode to 0x41, letting a malformed pair count as the letter 'A'.
      ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

Configuration FromSection(const confmap::ConfMap& section) {
  Configuration conf;
  // Without this key the result keeps the initial values of Configuration.
  if (const nlohmann::json* value = section.Find("passwordPolicy"))
    (void)common::http::FromJSON(*value, conf);
  return conf;
}

std::string FileText(const Configuration& conf) {
  // With the replace handler, invalid UTF-8 in specialChars is written as U+FFFD; the strict
  // default would throw.
  return ToJSON(conf).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::optional<std::string> Validate(const Configuration& c) {
  // The upper bound equals kMaxLength, since a higher minimum would make Check refuse every
  // password.
  if (auto e = model::CheckRange("lengthMin", c.LengthMin, 8, 256)) return e;
  if (auto e = model::CheckRange("reminderFrequencyDay", c.ReminderFrequencyDay, 10, 360)) return e;
  return std::nullopt;
}

nlohmann::ordered_json ToJSON(const Configuration& c) {
  return nlohmann::ordered_json{{"lengthMin", c.LengthMin},
                                {"atLeastOneDigit", c.AtLeastOneDigit},
                                {"mixedUpperLowerLetters", c.MixedUpperLowerLetters},
                                {"atLeastOneSpecial", c.AtLeastOneSpecial},
                                {"specialChars", c.SpecialChars},
                                {"enableReminder", c.EnableReminder},
                                {"reminderFrequencyDay", c.ReminderFrequencyDay}};
}

PwPolicySelfMgr::PwPolicySelfMgr(const confmap::ConfMap& section, std::filesystem::path file,
                                 logging::LoggerPtr log, schedule::ClockPtr clock)
    : log_(log ? std::move(log) : logging::NewWithField("origin", "password-policy")),
      clock_(std::move(clock)),
      file_(std::move(file)),
      defaultConfiguration_(FromSection(section)) {
  bool fallBack = true;
  if (auto text = model::ReadFile(file_.Path()); !text) {
    log_->Error("fail to read configuration");
  } else {
    Configuration fromFile;
    if (auto decoded = common::http::DecodeJSON(*text, fromFile); !decoded) {
      log_->Error("invalid configuration: ", decoded.error().message);
    } else if (auto invalid = Validate(fromFile)) {
      log_->Error("invalid configuration: ", *invalid);
    } else {
      // Assigned only after both decoding and validation succeed, so a rejected file leaves
      // nothing behind in the active policy.
      configuration_ = fromFile;
      fallBack = false;
    }
  }
  if (fallBack) {
    // The active policy is a copy; defaultConfiguration_ stays untouched for ResetDefault.
    configuration_ = defaultConfiguration_;
    (void)Save(++version_, configuration_);
  }
  // Entries that are not strings are skipped. No method below modifies the list, and they read it
  // without taking mutex_.
  if (const nlohmann::json* list = section.Find("passwordBlackList"); list != nullptr && list->is_array()) {
    for (const auto& entry : *list) {
      if (entry.is_string()) blacklist_.push_back(entry.get<std::string>());
    }
  }
}

Configuration PwPolicySelfMgr::Current() {
  std::lock_guard lock(mutex_);
  return configuration_;
}

bool PwPolicySelfMgr::Check(std::string_view password) {
  Configuration conf = Current();
  // Both limits count bytes, not characters: four two-byte letters already measure 8.
  if (static_cast<int64_t>(password.size()) < conf.LengthMin || password.size() > kMaxLength) return false;
  std::vector<char32_t> chars = CodePoints(password);
  // Characters are compared as whole code points, so a multi-byte special character cannot match
  // on a shared byte. If specialChars is empty, nothing matches and every password is refused.
  if (conf.AtLeastOneSpecial) {
    std::vector<char32_t> special = CodePoints(conf.SpecialChars);
    bool found = std::any_of(chars.begin(), chars.end(), [&](char32_t c) {
      return std::find(special.begin(), special.end(), c) != special.end();
    });
    if (!found) return false;
  }
  bool lower = false, upper = false, digit = false;
  for (char32_t c : chars) {
    lower |= IsLower(c);
    upper |= IsUpper(c);
    digit |= IsDigit(c);
  }
  if (conf.MixedUpperLowerLetters && (!lower || !upper)) return false;
  if (conf.AtLeastOneDigit && !digit) return false;
  return true;
}

bool PwPolicySelfMgr::InBlacklist(std::string_view password) {
  return std::find(blacklist_.begin(), blacklist_.end(), password) != blacklist_.end();
}

bool PwPolicySelfMgr::Remind(model::TimePoint lastChange) {
  Configuration conf = Current();
  if (!conf.EnableReminder) return false;
  // The comparison is strict: with a frequency of 90, the reminder starts once more than 2160
  // hours have passed, not at exactly 2160.
  return clock_->Now() > lastChange + std::chrono::hours(24) * conf.ReminderFrequencyDay;
}

std::expected<void, std::string> PwPolicySelfMgr::Save(uint64_t version, const Configuration& conf) {
  if (auto written = file_.Write(version, FileText(conf)); !written) {
    log_->Errorf("save config failed. (err: {})", written.error());
    // The detailed cause goes only to the log; callers get the fixed text, which SetConfiguration
    // compares to tell a storage failure from invalid input.
    return std::unexpected(std::string(kSaveFailed));
  }
  return {};
}

std::expected<void, std::string> PwPolicySelfMgr::Apply(const Configuration& conf) {
  if (auto invalid = Validate(conf)) return std::unexpected(*invalid);
  uint64_t version = 0;
  {
    // The version is taken under the same lock as the change, so a higher number always belongs to
    // a later configuration. The file write happens after the lock is released, so readers do not
    // wait for it.
    std::lock_guard lock(mutex_);
    configuration_ = conf;
    version = ++version_;
  }
  return Save(version, conf);
}

void PwPolicySelfMgr::ResetDefault() { (void)Apply(defaultConfiguration_); }

void PwPolicySelfMgr::GetConfiguration(api::Context& c) {
  nlohmann::ordered_json data = ToJSON(Current());
  // Added here rather than in ToJSON, which keeps the blacklist out of the saved file.
  data["blacklist"] = blacklist_;
  nlohmann::ordered_json body{{"data", std::move(data)}};
  // Written as it is: the special characters hold < > & and must read back unchanged.
  c.Raw().Data(200, "application/json; charset=utf-8",
               body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

void PwPolicySelfMgr::SetConfiguration(api::Context& c) {
  // Binding starts from the current policy, so whatever the request does not set keeps its present
  // value.
  Configuration next = Current();
  if (auto bound = c.ShouldBindJSON(next); !bound)
    server::HTTPErrorBadRequest("invalid input, err: {}", bound.error());
  if (auto applied = Apply(next); !applied) {
    // The order of these two calls relies on the first not returning; the same holds for the
    // bad-request calls before GetConfiguration.
    if (applied.error() == kSaveFailed) server::HTTPErrorInternal("{}", applied.error());
    server::HTTPErrorBadRequest("invalid input, err: {}", applied.error());
  }
  GetConfiguration(c);
}

template <typename R>
void PwPolicySelfMgr::Register(R& route) {
  auto group = route.Group("/password-policy");
  // The handlers capture this, so the manager must outlive the routes.
  group->GET("", [this](api::Context& c) { GetConfiguration(c); });
  group->PUT("", [this](api::Context& c) { SetConfiguration(c); });
}

void PwPolicySelfMgr::InitAPIs(api::Route& route) { Register(route); }
void PwPolicySelfMgr::InitAPIs(api::RouterGroup& route) { Register(route); }

std::shared_ptr<PwPolicySelfMgr> NewPwPolicySelf() {
  return std::make_shared<PwPolicySelfMgr>(model::DefaultConf(),
                                           model::AuthDirs().ConfDir.Path() / "pwPolicy.json");
}

}  // namespace hub::auth::account::policy
