#pragma once

// The device record, its table, the per-protocol data inside it and a
// device's credentials. JSON: keys in the declared order; a member marked
// optional is left out while empty.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/http/binding.hpp"
#include "hub/internal/utils/stringarray.hpp"
#include "hub/runtime/database/record.hpp"

namespace hub::device::schema {

using Time = std::chrono::system_clock::time_point;
using OJson = nlohmann::ordered_json;

// RFC 3339 with as many fraction digits as needed; the unset time (the
// default value) is written as 0001-01-01T00:00:00Z and read back as unset.
std::string FormatTime(Time t);
std::expected<Time, std::string> ParseTime(std::string_view text);

struct LocalDeviceStatus {
  std::string initStatus;
  std::string lockStatus;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("initStatus", &LocalDeviceStatus::initStatus),
                  Field("lockStatus", &LocalDeviceStatus::lockStatus));
  }
  friend bool operator==(const LocalDeviceStatus&, const LocalDeviceStatus&) = default;
};

struct DeviceLocalModel {
  std::string productLine;
  std::string arpMac;   // optional
  std::string fromNIC;  // optional
  std::string fromLib;  // optional
  LocalDeviceStatus deviceStatus;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("productLine", &DeviceLocalModel::productLine),
                  Field("arpMac", &DeviceLocalModel::arpMac), Field("fromNIC", &DeviceLocalModel::fromNIC),
                  Field("fromLib", &DeviceLocalModel::fromLib),
                  Field("deviceStatus", &DeviceLocalModel::deviceStatus));
  }
  friend bool operator==(const DeviceLocalModel&, const DeviceLocalModel&) = default;
};

// Cloud-side data shared by the Sparkplug B and LwM2M parts.
struct DeviceSORQModel {
  std::string projectId;
  std::string hostname;
  std::string osType;
  std::string connectionStatus;
  std::string configStatus;
  Time configUpdatedAt{};
  Time lastBootTime{};
  Time connectedAt{};
  Time disconnectedAt{};
  Time createdAt{};
  Time updatedAt{};
  friend bool operator==(const DeviceSORQModel&, const DeviceSORQModel&) = default;
};

struct DeviceSparkplugBModel {
  DeviceSORQModel sorq;
  std::string enrollCert;
  std::string enrollPK;  // a private key: never in REST answers
  friend bool operator==(const DeviceSparkplugBModel&, const DeviceSparkplugBModel&) = default;
};

struct DeviceLwM2MModel {
  DeviceSORQModel sorq;
  std::string iccid;
  std::string psk;  // a key: never in REST answers
  friend bool operator==(const DeviceLwM2MModel&, const DeviceLwM2MModel&) = default;
};

struct DevicePraxModel {
  std::string hostname;
  std::string product;
  std::string psk;  // a key: never in REST answers
  std::string location;
  nlohmann::json profile;  // kept verbatim; null when unset
  bool online = false;
  Time connectedAt{};
  Time disconnectedAt{};
  Time lastBootTime{};
  Time createdAt{};
  Time updatedAt{};
  friend bool operator==(const DevicePraxModel&, const DevicePraxModel&) = default;
};

// The per-protocol data of a device, stored as its JSON text.
struct ProtocolData {
  std::optional<DeviceLocalModel> local;
  std::optional<DeviceSparkplugBModel> sparkplugb;
  std::optional<DeviceLwM2MModel> lwm2m;
  std::optional<DevicePraxModel> prax;

  bool IsZero() const { return !local && !sparkplugb && !lwm2m && !prax; }
  // The JSON text of the column.
  std::string Value() const;
  std::string String() const { return Value(); }
  // Decodes a stored JSON text (text or bytes); NULL leaves it empty.
  std::expected<void, std::string> Scan(const utils::DBValue& value);
  friend bool operator==(const ProtocolData&, const ProtocolData&) = default;
};

// One device; table `device`.
struct DeviceBase {
  std::string deviceId;  // canonical UUID text
  std::string deviceName;
  std::string serialNumber;
  std::string mac;
  std::string modelName;
  std::string firmwareVersion;
  std::string ip;
  std::string location;
  utils::StringArray protocol;
  ProtocolData protocolData;

  static constexpr std::string_view TableName() { return "device"; }
  // Serial number and MAC address are stored upper-case.
  std::expected<void, std::string> BeforeSave();
  friend bool operator==(const DeviceBase&, const DeviceBase&) = default;
};

void DescribeRecord(database::RecordDesc<DeviceBase>& d);

// The column names of the table, in order.
const std::vector<std::string>& DeviceColumns();

// Device credentials (kept in memory only).
struct NETCONF {
  std::string username, password;
  uint16_t sshPort = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("username", &NETCONF::username), Field("password", &NETCONF::password),
                  Field("sshPort", &NETCONF::sshPort));
  }
  friend bool operator==(const NETCONF&, const NETCONF&) = default;
};
struct HTTPS {
  std::string username, password;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("username", &HTTPS::username), Field("password", &HTTPS::password));
  }
  friend bool operator==(const HTTPS&, const HTTPS&) = default;
};
struct SSH {
  std::string username, password;
  uint16_t port = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("username", &SSH::username), Field("password", &SSH::password),
                  Field("port", &SSH::port));
  }
  friend bool operator==(const SSH&, const SSH&) = default;
};
using TELNET = SSH;
struct SNMPV3 {
  std::string authenticationType, authenticationPassword, encryptionMethod, encryptionKey;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("authenticationType", &SNMPV3::authenticationType),
                  Field("authenticationPassword", &SNMPV3::authenticationPassword),
                  Field("encryptionMethod", &SNMPV3::encryptionMethod),
                  Field("encryptionKey", &SNMPV3::encryptionKey));
  }
  friend bool operator==(const SNMPV3&, const SNMPV3&) = default;
};
struct SNMP {
  std::string username, password, readCommunity, writeCommunity;
  uint16_t port = 0;
  SNMPV3 V3;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("username", &SNMP::username), Field("password", &SNMP::password),
                  Field("readCommunity", &SNMP::readCommunity),
                  Field("writeCommunity", &SNMP::writeCommunity), Field("port", &SNMP::port),
                  Field("V3", &SNMP::V3));
  }
  friend bool operator==(const SNMP&, const SNMP&) = default;
};
struct ZORVCMD {
  std::string username, password;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("username", &ZORVCMD::username), Field("password", &ZORVCMD::password));
  }
  friend bool operator==(const ZORVCMD&, const ZORVCMD&) = default;
};

struct DeviceSecrets {
  std::string globalUsername;
  std::string globalPassword;
  std::optional<NETCONF> netconf;
  std::optional<HTTPS> https;
  std::optional<std::string> httpsToken;
  std::optional<SSH> ssh;
  std::optional<TELNET> telnet;
  std::optional<SNMP> snmp;
  std::optional<ZORVCMD> zorvCmd;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("globalUsername", &DeviceSecrets::globalUsername),
                  Field("globalPassword", &DeviceSecrets::globalPassword),
                  Field("netconf", &DeviceSecrets::netconf), Field("https", &DeviceSecrets::https),
                  Field("httpsToken", &DeviceSecrets::httpsToken), Field("ssh", &DeviceSecrets::ssh),
                  Field("telnet", &DeviceSecrets::telnet), Field("snmp", &DeviceSecrets::snmp),
                  Field("zorvCmd", &DeviceSecrets::zorvCmd));
  }
  friend bool operator==(const DeviceSecrets&, const DeviceSecrets&) = default;
};

struct CreateDeviceInput {
  std::optional<std::string> deviceId;
  std::optional<std::string> deviceName;
  std::optional<std::string> location;
  std::string serialNumber;
  std::string mac;
  std::string modelName;
  std::string firmwareVersion;
  std::string ip;
  std::vector<std::string> protocol;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("deviceId", &CreateDeviceInput::deviceId),
                  Field("deviceName", &CreateDeviceInput::deviceName),
                  Field("location", &CreateDeviceInput::location),
                  Field("serialNumber", &CreateDeviceInput::serialNumber),
                  Field("mac", &CreateDeviceInput::mac), Field("modelName", &CreateDeviceInput::modelName),
                  Field("firmwareVersion", &CreateDeviceInput::firmwareVersion),
                  Field("ip", &CreateDeviceInput::ip), Field("protocol", &CreateDeviceInput::protocol));
  }
};

struct GetDeviceListInput {
  std::string DeviceName, SerialNumber, MAC, ModelName, FirmwareVersion;
  std::string Protocol;      // comma-separated protocol names
  std::string ProtocolData;  // comma-separated protocol names whose data the answer includes
  std::string Order;
  std::string Sort;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// The known protocol names ("local", "sparkplugb", "lwm2m", "prax") of a
// comma-separated list, each once, in order of first appearance; other
// names are dropped.
std::vector<std::string> ProtocolNames(const std::string& list);

// JSON forms.
OJson ToJSON(const DeviceLocalModel& m);
OJson ToJSON(const DeviceSparkplugBModel& m);
OJson ToJSON(const DeviceLwM2MModel& m);
OJson ToJSON(const DevicePraxModel& m);
OJson ToJSON(const ProtocolData& p);
OJson ToJSON(const DeviceBase& d);
// Every member; empty ones too (the vault's listing masks them, see Masked).
OJson ToJSON(const DeviceSecrets& s);
// Empty members left out: the form handed to the native library.
OJson ToJSONOmitEmpty(const DeviceSecrets& s);

std::expected<DeviceLocalModel, std::string> LocalModelFromJSON(const nlohmann::json& j);
std::expected<DeviceSparkplugBModel, std::string> SparkplugBModelFromJSON(const nlohmann::json& j);
std::expected<DeviceLwM2MModel, std::string> LwM2MModelFromJSON(const nlohmann::json& j);
std::expected<DevicePraxModel, std::string> PraxModelFromJSON(const nlohmann::json& j);
std::expected<ProtocolData, std::string> ProtocolDataFromJSON(const nlohmann::json& j);
std::expected<DeviceBase, std::string> DeviceFromJSON(const nlohmann::json& j);

// The device as REST answers show it: `psk` and `enrollPK` left out.
OJson PublicJSON(const DeviceBase& d);
OJson PublicJSON(const ProtocolData& p);

// The credentials as the vault's listing shows them: passwords, community
// strings, keys and the token left out.
OJson Masked(const DeviceSecrets& s);

// ASCII upper case.
std::string ToUpper(std::string_view text);

}  // namespace hub::device::schema
