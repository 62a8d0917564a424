#pragma once

// The provisioning records of the remote device hub's module database:
// client services, enrolments, the links between them, and the
// configuration and firmware records the prax link reads.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/database/record.hpp"
#include "hub/runtime/database/value.hpp"

namespace hub::remote::model {

using database::TimePoint;

// A link's credential; every member is left out of the JSON when empty.
struct Credential {
  std::string CA;           // root CA PEM followed by the connection CA PEM
  std::string Certificate;  // connection certificate PEM
  std::string PrivateKey;   // its PKCS#1 key PEM
  std::string PSK;          // 64 lower-case hexadecimal characters

  friend bool operator==(const Credential&, const Credential&) = default;
};

// The connection description of one link, kept as one JSON document.
struct Properties {
  std::string HostName;
  int64_t Port = 0;
  std::string AuthType;  // "psk" or "x509"
  std::string Protocol;
  std::optional<model::Credential> Credential;

  // The JSON text of the record (credential only when present).
  std::expected<std::string, std::string> Value() const;
  // Text or bytes holding JSON; NULL gives the empty record.
  std::expected<void, std::string> Scan(const database::DBValue& value);
  bool IsZero() const { return *this == Properties{}; }

  friend bool operator==(const Properties&, const Properties&) = default;
};

void to_json(nlohmann::json& j, const Credential& c);
void to_json(nlohmann::json& j, const Properties& p);
// Strict: a member of the wrong type fails, with a text naming it.
std::expected<Properties, std::string> PropertiesFromJSON(const nlohmann::json& j);

// The nil UUID and texts that are no UUID at all count as unset ids.
bool IsNilID(std::string_view id);

// Table "service": one row per client service.
struct Service {
  std::string ID;
  std::string Name;
  std::string Properties;  // the preset's JSON text; empty stores "{}"
  std::string APIKey;

  std::expected<void, std::string> BeforeCreate();
};
void DescribeRecord(database::RecordDesc<Service>& d);

// Table "enrollment": one row per device identity.
struct Enrollment {
  std::string ID;
  std::string ModelName;
  std::string SerialNumber;
  std::optional<std::string> Properties;  // JSON text; nothing writes it
  std::string Certificate;                // never in JSON
  std::string PrivateKey;                 // never in JSON
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  std::expected<void, std::string> BeforeCreate();
  std::expected<void, std::string> BeforeSave();
};
void DescribeRecord(database::RecordDesc<Enrollment>& d);
void to_json(nlohmann::json& j, const Enrollment& e);

// Table "enrollment_services": the link of one enrolment to one client service.
struct EnrollmentServices {
  std::string EnrollmentID;
  std::string ServiceID;
  bool Enabled = false;
  model::Properties Properties;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  std::expected<void, std::string> BeforeCreate();
  std::expected<void, std::string> BeforeSave();
};
void DescribeRecord(database::RecordDesc<EnrollmentServices>& d);

// Bytes of a bytea column, written in PostgreSQL's hexadecimal input form
// ("\x" and two digits a byte), which SQLite keeps as the same text.
struct Bytes {
  std::vector<std::uint8_t> data;

  std::string Value() const;
  std::expected<void, std::string> Scan(const database::DBValue& value);
  bool IsZero() const { return data.empty(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Table "config"; read by id by the prax job sender.
struct Config {
  int64_t ConfigId = 0;
  std::string ConfigName;
  std::string Description;
  std::string ModelName;
  std::string Source;
  std::string FileName;
  Bytes FileContent;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  std::expected<void, std::string> BeforeSave();
};
void DescribeRecord(database::RecordDesc<Config>& d);

// Table "firmware"; read by id by the prax job sender.
struct Firmware {
  int64_t FirmwareId = 0;
  std::string Category;
  std::string Source;
  std::string SeriesName;
  std::string Version;
  std::string Description;
  std::optional<TimePoint> BuiltAt;
  std::optional<TimePoint> ReleasedAt;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  std::expected<void, std::string> BeforeSave();
};
void DescribeRecord(database::RecordDesc<Firmware>& d);

}  // namespace hub::remote::model
