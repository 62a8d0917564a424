#pragma once

// The vocabulary of the event log: what is submitted (PostContext), what is
// stored and announced (Log), the catalogue that maps a code to its severity
// and message template, and the filter of a query or a live reader.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::eventlog::events {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityInform = "inform";

// One catalogue entry. Only the severity travels as JSON ({"severity":...}).
struct ProfileItem {
  std::string Severity;
  std::string MessageF;  // each "%v" takes one variable

  friend bool operator==(const ProfileItem&, const ProfileItem&) = default;
};

// An event as a service submits it. Variables absent (JSON null) and empty
// ([]) are told apart, as the JSON forms differ.
struct PostContext {
  int64_t Code = 0;
  std::string Source;
  std::string SourceIP;
  std::optional<std::vector<std::string>> Variables;

  friend bool operator==(const PostContext&, const PostContext&) = default;
};

// A stored event.
struct Log {
  uint64_t ID = 0;
  std::optional<TimePoint> Timestamp;
  // Written in the host's local zone when set (events read back for a list),
  // else in UTC ("Z"), the zone the event was stored in.
  bool LocalZone = false;
  std::string Message;
  std::string Severity;
  int64_t Code = 0;
  std::string Source;
  std::string SourceIP;
  std::optional<std::vector<std::string>> Variables;

  friend bool operator==(const Log&, const Log&) = default;
};
using LogPtr = std::shared_ptr<const Log>;

// The filter and paging of a query or a live reader. Empty lists do not
// restrict.
struct Criteria {
  std::vector<std::string> Sources;
  std::vector<std::string> Severities;
  std::vector<int64_t> Names;       // code equal to one of them
  std::vector<int64_t> Categories;  // C <= code < C + 10000 for one of them
  std::vector<std::string> Messages;
  int32_t Offset = 0;
  int64_t Limit = 0;  // 0 or less: no limit
  std::string CurrentUser;
  bool IsAdmin = false;
  std::string OrderBy;  // "id", "name", "category", "severity" or empty
  bool Descending = true;
  std::optional<TimePoint> CreatedAfter;  // events stored at or before it
};

// Whether a live event passes the reader's filter: sources, severities and
// message substrings only (exact, case-sensitive; an empty text is in every
// message). Names, categories and paging do not apply to live events.
bool Match(const Criteria& criteria, const Log& log);

// ---- JSON forms

// {"code":..,"source":..,"sourceIp":..,"variables":[..] or null}
std::string EncodePostContext(const PostContext& post);
std::expected<PostContext, std::string> DecodePostContext(std::string_view text);

// Keys in the order id (left out when 0), timestamp (left out when absent;
// RFC 3339 with the fraction as long as it is not zero), message, severity,
// code, source, sourceIp, variables (array or null).
std::string EncodeLog(const Log& log);
std::expected<Log, std::string> DecodeLog(std::string_view text);

// A catalogue object from the bus: decimal codes to {"severity":..}.
std::expected<std::map<int64_t, ProfileItem>, std::string> DecodeProfiles(std::string_view text);

// RFC 3339 with nanoseconds as long as they are not zero, in UTC or in the
// host's local zone (with its offset).
std::string FormatRFC3339Nano(TimePoint t, bool localZone);

// ---- the catalogue

// Codes to entries; read by the intake and the profile route, added to from
// the bus.
class Catalogue {
 public:
  // The built-in entries: 11 of accounts and roles, 92 of SNMP notifications.
  Catalogue();

  std::optional<ProfileItem> Find(int64_t code) const;
  // Adds every entry, or none when one of the codes is known already (that
  // code is the error).
  std::expected<void, int64_t> AddAll(const std::map<int64_t, ProfileItem>& items);
  // Every entry, by code.
  std::vector<std::pair<int64_t, ProfileItem>> Entries() const;

 private:
  mutable std::shared_mutex mutex_;  // guards items_
  std::map<int64_t, ProfileItem> items_;
};

// The number of "%v" markers in a template.
size_t CountMarkers(std::string_view templ);
// The template with its markers replaced in order by the variables.
std::string FillTemplate(std::string_view templ, const std::vector<std::string>& variables);

}  // namespace hub::eventlog::events
