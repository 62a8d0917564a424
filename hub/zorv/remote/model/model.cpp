/*
 * Converts the provisioning records between C++ values, database columns and JSON. The
 * DescribeRecord functions bind members to columns, the hooks fill in ids and timestamps before a
 * write, and the Value and Scan pairs turn structured members into one column value and back.
 * Decoding reports bad input as an error text and leaves the target as it was. For the enrolment
 * records BeforeSave has to run ahead of BeforeCreate, which copies the time that BeforeSave sets.
 */
#include "hub/zorv/remote/model/model.hpp"

#include <nlohmann/json.hpp>

#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::remote::model {

namespace {

constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

// Cut to microseconds, the precision of PostgreSQL timestamps, so a time read back equals the one
// written.
TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// A missing member and a JSON null both give an empty text; any other type that is not a string is
// an error naming the member.
std::expected<std::string, std::string> TextMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return std::unexpected(std::string("cannot decode member \"") + key + "\": not a text");
  return it->get<std::string>();
}

}  // namespace

bool IsNilID(std::string_view id) { return id.empty() || id == kNilUUID; }

void to_json(nlohmann::json& j, const Credential& c) {
  // Starts from an object so that a credential with no members set is written as {} and not as
  // null.
  j = nlohmann::json::object();
  if (!c.CA.empty()) j["ca"] = c.CA;
  if (!c.Certificate.empty()) j["certificate"] = c.Certificate;
  if (!c.PrivateKey.empty()) j["privateKey"] = c.PrivateKey;
  if (!c.PSK.empty()) j["psk"] = c.PSK;
}

void to_json(nlohmann::json& j, const Properties& p) {
  j = nlohmann::json{
      {"hostName", p.HostName}, {"port", p.Port}, {"authType", p.AuthType}, {"protocol", p.Protocol}};
  // A credential that is present but empty is still written, as {}, and reads back as present.
  // Absent and empty therefore stay distinct.
  if (p.Credential) j["credential"] = *p.Credential;
}

std::expected<Properties, std::string> PropertiesFromJSON(const nlohmann::json& j) {
  Properties p;
  // JSON null stands for the empty record, as a database NULL does in Scan.
  if (j.is_null()) return p;
  if (!j.is_object()) return std::unexpected(std::string("cannot decode Properties: not an object"));
  // Pairs each key with the address of its member, so all three texts share one decoding path. The
  // first failure ends the decoding.
  for (auto [key, field] : {std::pair{"hostName", &p.HostName}, std::pair{"authType", &p.AuthType},
                            std::pair{"protocol", &p.Protocol}}) {
    auto text = TextMember(j, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    // The parser holds non-negative integers as unsigned, so those above the signed range are
    // caught before the conversion: 9223372036854775807 is accepted, 9223372036854775808 is not. A
    // number with a fraction part, such as 443.0, is refused too.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      p.Port = it->get<int64_t>();
    } else {
      return std::unexpected(std::string("cannot decode member \"port\": not a 64-bit integer"));
    }
  }
  if (auto it = j.find("credential"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return std::unexpected(std::string("cannot decode member \"credential\": not an object"));
    Credential c;
    for (auto [key, field] : {std::pair{"ca", &c.CA}, std::pair{"certificate", &c.Certificate},
                              std::pair{"privateKey", &c.PrivateKey}, std::pair{"psk", &c.PSK}}) {
      auto text = TextMember(*it, key);
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
    }
    p.Credential = std::move(c);
  }
  return p;
}

std::expected<std::string, std::string> Properties::Value() const {
  // Goes through the to_json overload for Properties, so the stored text and the JSON form have
  // the same members.
  nlohmann::json j = *this;
  // Texts from outside may hold bytes that are not UTF-8; they are written
  // replaced rather than failing the write.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Expects NULL, text or bytes; std::get throws for a value of any other kind. Empty text is not
// valid JSON and is an error, unlike NULL.
std::expected<void, std::string> Properties::Scan(const database::DBValue& value) {
  std::string_view text;
  if (std::holds_alternative<std::monostate>(value)) {
    *this = Properties{};
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else {
    const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
    text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into an error text.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("cannot decode Properties: invalid JSON"));
  // Decoded into a separate value first, so a failed scan does not leave the record half filled.
  auto p = PropertiesFromJSON(j);
  if (!p) return std::unexpected(p.error());
  *this = std::move(*p);
  return {};
}

std::expected<void, std::string> Service::BeforeCreate() {
  // An id the caller has set is kept; only an unset one is replaced.
  if (IsNilID(ID)) ID = device::schema::NewUUID();
  // Keeps the column valid JSON even when no preset was given.
  if (Properties.empty()) Properties = "{}";
  return {};
}

void DescribeRecord(database::RecordDesc<Service>& d) {
  d.Table("service");
  d.Column("id", &Service::ID, database::kPrimaryKey);
  d.Column("name", &Service::Name);
  d.Column("properties", &Service::Properties);
  d.Column("api_key", &Service::APIKey);
}

std::expected<void, std::string> Enrollment::BeforeCreate() {
  if (IsNilID(ID)) ID = device::schema::NewUUID();
  // UpdatedAt must already hold the time of this save. A new row then starts with two equal
  // timestamps, and a CreatedAt given by the caller is kept.
  if (CreatedAt == TimePoint{}) CreatedAt = UpdatedAt;
  return {};
}

std::expected<void, std::string> Enrollment::BeforeSave() {
  UpdatedAt = Now();
  return {};
}

void DescribeRecord(database::RecordDesc<Enrollment>& d) {
  d.Table("enrollment");
  d.Column("id", &Enrollment::ID, database::kPrimaryKey);
  d.Column("model_name", &Enrollment::ModelName);
  d.Column("serial_number", &Enrollment::SerialNumber);
  d.Column("properties", &Enrollment::Properties);
  d.Column("certificate", &Enrollment::Certificate);
  d.Column("private_key", &Enrollment::PrivateKey);
  d.Column("created_at", &Enrollment::CreatedAt);
  d.Column("updated_at", &Enrollment::UpdatedAt);
}

void to_json(nlohmann::json& j, const Enrollment& e) {
  nlohmann::json properties;
  if (e.Properties) properties = nlohmann::json::parse(*e.Properties, nullptr, false);
  // A discarded value would not be written as valid JSON, so stored text that cannot be parsed
  // appears as null, the same as absent properties.
  if (properties.is_discarded()) properties = nullptr;
  j = nlohmann::json{{"id", e.ID},
                     {"modelName", e.ModelName},
                     {"serialNumber", e.SerialNumber},
                     {"properties", properties},
                     {"createdAt", database::FormatRFC3339Nano(e.CreatedAt)},
                     {"updatedAt", database::FormatRFC3339Nano(e.UpdatedAt)}};
}

std::expected<void, std::string> EnrollmentServices::BeforeCreate() {
  // Relies on BeforeSave having run, as for Enrollment.
  if (CreatedAt == TimePoint{}) CreatedAt = UpdatedAt;
  return {};
}

std::expected<void, std::string> EnrollmentServices::BeforeSave() {
  UpdatedAt = Now();
  return {};
}

// The two key columns form one primary key together, so there is at most one row for each pair of
// enrolment and service.
void DescribeRecord(database::RecordDesc<EnrollmentServices>& d) {
  d.Table("enrollment_services");
  d.Column("enrollment_id", &EnrollmentServices::EnrollmentID, database::kPrimaryKey);
  d.Column("service_id", &EnrollmentServices::ServiceID, database::kPrimaryKey);
  d.Column("enabled", &EnrollmentServices::Enabled);
  d.Column("properties", &EnrollmentServices::Properties);
  d.Column("created_at", &EnrollmentServices::CreatedAt);
  d.Column("updated_at", &EnrollmentServices::UpdatedAt);
}

// The bytes 10 and 255 become the text \x0aff: the high four bits of each byte come first, then
// the low four. Empty data gives just the prefix.
std::string Bytes::Value() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + data.size() * 2);
  for (auto b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Accepts raw bytes, hexadecimal text and plain text, so it reads what Value wrote whether the
// driver returns it decoded or as text. NULL clears the data.
std::expected<void, std::string> Bytes::Scan(const database::DBValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    data.clear();
    return {};
  }
  if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&value)) {
    data = *raw;
    return {};
  }
  std::string_view text = std::get<std::string>(value);
  // Text without the prefix is taken byte for byte: "abc" gives 97, 98, 99.
  if (!text.starts_with("\\x")) {
    data.assign(text.begin(), text.end());
    return {};
  }
  text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::unexpected(std::string("invalid hexadecimal bytes"));
  // Takes both letter cases, though Value writes lower case. The -1 marks a character that is no
  // hexadecimal digit.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Collected apart from data, so an invalid digit late in the text leaves the old bytes in place.
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid hexadecimal bytes"));
    // For "ff" this is 15 * 16 + 15 = 255, the largest result, so it always fits a byte.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  data = std::move(out);
  return {};
}

// Sets both times in one hook, so no BeforeCreate is needed. CreatedAt is filled only while unset;
// saving a loaded record keeps its original time.
std::expected<void, std::string> Config::BeforeSave() {
  UpdatedAt = Now();
  if (CreatedAt == TimePoint{}) CreatedAt = UpdatedAt;
  return {};
}

void DescribeRecord(database::RecordDesc<Config>& d) {
  d.Table("config");
  d.Column("config_id", &Config::ConfigId, database::kPrimaryKey | database::kAutoIncrement);
  d.Column("config_name", &Config::ConfigName);
  d.Column("description", &Config::Description);
  d.Column("model_name", &Config::ModelName);
  d.Column("source", &Config::Source);
  d.Column("file_name", &Config::FileName);
  d.Column("file_content", &Config::FileContent);
  d.Column("created_at", &Config::CreatedAt);
  d.Column("updated_at", &Config::UpdatedAt);
}

// Follows the same timestamp rule as Config.
std::expected<void, std::string> Firmware::BeforeSave() {
  UpdatedAt = Now();
  if (CreatedAt == TimePoint{}) CreatedAt = UpdatedAt;
  return {};
}

void DescribeRecord(database::RecordDesc<Firmware>& d) {
  d.Table("firmware");
  d.Column("firmware_id", &Firmware::FirmwareId, database::kPrimaryKey | database::kAutoIncrement);
  d.Column("category", &Firmware::Category);
  d.Column("source", &Firmware::Source);
  d.Column("series_name", &Firmware::SeriesName);
  d.Column("version", &Firmware::Version);
  d.Column("description", &Firmware::Description);
  // This and released_at are optional members, so an unknown date is distinct from the zero time,
  // which counts as unset for created_at.
  d.Column("built_at", &Firmware::BuiltAt);
  d.Column("released_at", &Firmware::ReleasedAt);
  d.Column("created_at", &Firmware::CreatedAt);
  d.Column("updated_at", &Firmware::UpdatedAt);
}

}  // namespace hub::remote::model
