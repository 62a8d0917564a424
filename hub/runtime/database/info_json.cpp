/*
 * Converts a database entry to and from JSON through the functions nlohmann::json looks up by
 * argument type; the connection is not written, so an entry read back starts without one.
 */
#include <nlohmann/json.hpp>

#include "hub/runtime/database/database.hpp"

namespace hub::database {

void to_json(nlohmann::json& j, const InfoDatabase& info) {
  j = nlohmann::json{{"type", info.Type},
                     {"dbPathName", info.PathName},
                     {"lastMigratedVersion", info.LastMigratedVersion},
                     {"lastMigratedApplied", info.LastMigratedApplied},
                     {"lastMigratedAt", nullptr}};
  // Without a migration time the null from above stays, and from_json reads it as no time.
  if (info.LastMigratedAt) j["lastMigratedAt"] = FormatRFC3339Nano(*info.LastMigratedAt);
}

void from_json(const nlohmann::json& j, InfoDatabase& info) {
  // Clears old contents first, so a key that is absent or null leaves the default value.
  info = InfoDatabase{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "database entry must be an object", &j);
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) info.Type = it->get<std::string>();
  if (auto it = j.find("dbPathName"); it != j.end() && !it->is_null()) info.PathName = it->get<std::string>();
  if (auto it = j.find("lastMigratedVersion"); it != j.end() && !it->is_null()) {
    info.LastMigratedVersion = it->get<int64_t>();
  }
  if (auto it = j.find("lastMigratedApplied"); it != j.end() && !it->is_null()) {
    info.LastMigratedApplied = it->get<bool>();
  }
  if (auto it = j.find("lastMigratedAt"); it != j.end() && !it->is_null()) {
    auto at = ParseTime(it->get<std::string>());
    // An unreadable time rejects the whole entry instead of being dropped.
    if (!at) throw nlohmann::json::type_error::create(302, at.error(), &j);
    info.LastMigratedAt = *at;
  }
}

}  // namespace hub::database
