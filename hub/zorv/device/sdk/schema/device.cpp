/*
 * Converts device records and credentials between C++ structs and JSON, and maps the device record
 * to its table row. Output goes into ordered JSON, so the order of assignments here is the key
 * order of the result. Input is checked member by member, and the first error text is passed up
 * unchanged through the nested readers, ending in DeviceFromJSON or ProtocolData::Scan. ToJSON
 * gives the complete form, keys included, which is also what the database column stores;
 * PublicJSON and Masked start from a complete form and erase secret members for display. Scan must
 * accept whatever Value writes, so a member added to one direction needs the other as well.
 */
#include "hub/zorv/device/sdk/schema/device.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "hub/runtime/database/value.hpp"

namespace hub::device::schema {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Leaves the key out altogether rather than writing an empty string. Text() reads a missing key
// and an empty string to the same value, so nothing is lost on the way back.
void PutIfNotEmpty(OJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Reads a text member (absent or null: empty); anything else is an error.
std::expected<void, std::string> Text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // The target is left untouched here, not cleared, so callers pass members of a freshly built
  // record whose defaults stand for "absent".
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(std::string("field \"") + key + "\" must be a string");
  out = it->get<std::string>();
  return {};
}

// Reads the member as text first, so a number is refused as "must be a string". Absent, null and
// empty text leave the time at its default, and a parse failure is prefixed with the key so the
// caller can tell which of several times was wrong.
std::expected<void, std::string> TimeMember(const nlohmann::json& j, const char* key, Time& out) {
  std::string text;
  if (auto read = Text(j, key, text); !read) return read;
  if (text.empty()) return {};
  auto t = ParseTime(text);
  if (!t) return std::unexpected(std::string("field \"") + key + "\": " + t.error());
  out = *t;
  return {};
}

// Writes straight into the caller's object, so the shared members sit beside the protocol's own
// ones and not under a nested key. Callers run it first, which puts these keys ahead of theirs.
// ReadSORQ expects the same flat layout.
void PutSORQ(OJson& j, const DeviceSORQModel& m) {
  j["projectId"] = m.projectId;
  j["hostname"] = m.hostname;
  j["osType"] = m.osType;
  j["connectionStatus"] = m.connectionStatus;
  j["configStatus"] = m.configStatus;
  j["configUpdatedAt"] = FormatTime(m.configUpdatedAt);
  j["lastBootTime"] = FormatTime(m.lastBootTime);
  j["connectedAt"] = FormatTime(m.connectedAt);
  j["disconnectedAt"] = FormatTime(m.disconnectedAt);
  j["createdAt"] = FormatTime(m.createdAt);
  j["updatedAt"] = FormatTime(m.updatedAt);
}

std::expected<void, std::string> ReadSORQ(const nlohmann::json& j, DeviceSORQModel& m) {
  // The braced list runs every read, left to right, before the loop looks at a result. With both
  // hostname and osType holding numbers, the hostname error is the one returned. The record may be
  // partly filled by then, so it must be dropped on error.
  for (auto r :
       {Text(j, "projectId", m.projectId), Text(j, "hostname", m.hostname), Text(j, "osType", m.osType),
        Text(j, "connectionStatus", m.connectionStatus), Text(j, "configStatus", m.configStatus),
        TimeMember(j, "configUpdatedAt", m.configUpdatedAt), TimeMember(j, "lastBootTime", m.lastBootTime),
        TimeMember(j, "connectedAt", m.connectedAt), TimeMember(j, "disconnectedAt", m.disconnectedAt),
        TimeMember(j, "createdAt", m.createdAt), TimeMember(j, "updatedAt", m.updatedAt)}) {
    if (!r) return r;
  }
  return {};
}

// Needed before any find(): on an array or a number find() just reports "not found", and the input
// would pass as a record with all members empty.
std::expected<void, std::string> NeedObject(const nlohmann::json& j, std::string_view what) {
  if (!j.is_object()) return std::unexpected(std::string(what) + " must be an object");
  return {};
}

}  // namespace

std::string ToUpper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters because std::toupper is undefined for negative values, which
  // a plain char can hold for bytes above 0x7F. "aa:0c" becomes "AA:0C"; digits and separators
  // stay.
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

std::string FormatTime(Time t) {
  // Time{} is the clock's epoch, so a real instant of exactly 1970-01-01T00:00:00Z cannot be told
  // from an unset time and is written as the year 1 text too.
  if (t == Time{}) return std::string(kZeroTime);
  return database::FormatRFC3339Nano(t);
}

std::expected<Time, std::string> ParseTime(std::string_view text) {
  // Only the prefix is compared, so a fraction or zone offset after it makes no difference:
  // "0001-01-01T00:00:00.5Z" also reads as unset. Anything else goes to the database parser, whose
  // error is returned as it is.
  if (text.starts_with("0001-01-01T00:00:00")) return Time{};
  return database::ParseTime(text);
}

OJson ToJSON(const DeviceLocalModel& m) {
  OJson j = OJson::object();
  j["productLine"] = m.productLine;
  PutIfNotEmpty(j, "arpMac", m.arpMac);
  PutIfNotEmpty(j, "fromNIC", m.fromNIC);
  PutIfNotEmpty(j, "fromLib", m.fromLib);
  j["deviceStatus"] =
      OJson{{"initStatus", m.deviceStatus.initStatus}, {"lockStatus", m.deviceStatus.lockStatus}};
  return j;
}

OJson ToJSON(const DeviceSparkplugBModel& m) {
  OJson j = OJson::object();
  PutSORQ(j, m.sorq);
  j["enrollCert"] = m.enrollCert;
  j["enrollPK"] = m.enrollPK;
  return j;
}

OJson ToJSON(const DeviceLwM2MModel& m) {
  OJson j = OJson::object();
  PutSORQ(j, m.sorq);
  j["iccid"] = m.iccid;
  j["psk"] = m.psk;
  return j;
}

OJson ToJSON(const DevicePraxModel& m) {
  OJson j = OJson::object();
  j["hostname"] = m.hostname;
  j["product"] = m.product;
  j["psk"] = m.psk;
  j["location"] = m.location;
  // profile is a plain nlohmann::json while j is the ordered kind, so the value crosses over as
  // text. Its keys come out in sorted order, and an unset profile becomes null.
  j["profile"] = OJson::parse(m.profile.dump());
  j["online"] = m.online;
  j["connectedAt"] = FormatTime(m.connectedAt);
  j["disconnectedAt"] = FormatTime(m.disconnectedAt);
  j["lastBootTime"] = FormatTime(m.lastBootTime);
  j["createdAt"] = FormatTime(m.createdAt);
  j["updatedAt"] = FormatTime(m.updatedAt);
  return j;
}

OJson ToJSON(const ProtocolData& p) {
  // Starting from object() makes a device without any protocol part give {} and not null. A part
  // that is present is written even if all its members are empty.
  OJson j = OJson::object();
  if (p.local) j["local"] = ToJSON(*p.local);
  if (p.sparkplugb) j["sparkplugb"] = ToJSON(*p.sparkplugb);
  if (p.lwm2m) j["lwm2m"] = ToJSON(*p.lwm2m);
  if (p.prax) j["prax"] = ToJSON(*p.prax);
  return j;
}

OJson ToJSON(const DeviceBase& d) {
  OJson j = OJson::object();
  j["deviceId"] = d.deviceId;
  j["deviceName"] = d.deviceName;
  j["serialNumber"] = d.serialNumber;
  j["mac"] = d.mac;
  j["modelName"] = d.modelName;
  j["firmwareVersion"] = d.firmwareVersion;
  j["ip"] = d.ip;
  j["location"] = d.location;
  // Unlike protocolData, which is written even when it is {}, an empty protocol list has no key at
  // all. DeviceFromJSON reads the missing key back as an empty list.
  if (!d.protocol.items.empty()) j["protocol"] = d.protocol.items;
  j["protocolData"] = ToJSON(d.protocolData);
  return j;
}

// Names must match exactly: there is no trimming and no case folding, so " lwm2m" and "Local" are
// dropped. For "prax,foo,local,prax" the pieces start at 0, 5, 9 and 15; "foo" is unknown and the
// second "prax" is already in the result, which leaves prax, local. An empty list yields one empty
// piece, which is dropped.
std::vector<std::string> ProtocolNames(const std::string& list) {
  static constexpr std::array<std::string_view, 4> kKnown = {"local", "sparkplugb", "lwm2m", "prax"};
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (std::ranges::find(kKnown, name) != kKnown.end() && std::ranges::find(out, name) == out.end()) {
      out.push_back(std::move(name));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

OJson PublicJSON(const ProtocolData& p) {
  OJson j = ToJSON(p);
  // The contains() checks are required: operator[] would insert a null member for a missing part,
  // and erase() by key throws on null. enrollCert stays, as only the private half is removed.
  if (j.contains("sparkplugb")) j["sparkplugb"].erase("enrollPK");
  if (j.contains("lwm2m")) j["lwm2m"].erase("psk");
  if (j.contains("prax")) j["prax"].erase("psk");
  return j;
}

OJson PublicJSON(const DeviceBase& d) {
  OJson j = ToJSON(d);
  // ToJSON(d) has already put the full protocol data in, keys included, so it must be overwritten
  // here. Assigning to an existing key keeps its place in the order.
  j["protocolData"] = PublicJSON(d.protocolData);
  return j;
}

namespace {

// Builds an object from the given members in order. With omitEmpty, empty strings, zero numbers
// and empty objects are skipped, so a port of 0 counts as not set; without it every member is
// written.
OJson Block(std::initializer_list<std::pair<const char*, OJson>> members, bool omitEmpty) {
  OJson j = OJson::object();
  for (const auto& [key, value] : members) {
    bool empty = (value.is_string() && value.get_ref<const std::string&>().empty()) ||
                 (value.is_number() && value == 0) || (value.is_object() && value.empty());
    if (omitEmpty && empty) continue;
    j[key] = value;
  }
  return j;
}

// The V3 object is built first so the outer Block can judge it: with omitEmpty and four empty V3
// members it is {}, and the "V3" key disappears as well. Without omitEmpty it is written with four
// empty strings.
OJson SNMPJSON(const SNMP& s, bool omitEmpty) {
  OJson v3 = Block({{"authenticationType", s.V3.authenticationType},
                    {"authenticationPassword", s.V3.authenticationPassword},
                    {"encryptionMethod", s.V3.encryptionMethod},
                    {"encryptionKey", s.V3.encryptionKey}},
                   omitEmpty);
  return Block({{"username", s.username},
                {"password", s.password},
                {"readCommunity", s.readCommunity},
                {"writeCommunity", s.writeCommunity},
                {"port", s.port},
                {"V3", v3}},
               omitEmpty);
}

// An unset optional gives no key in either mode. A block that is set but blank still gives one:
// with omitEmpty, an ssh entry with empty names and port 0 becomes "ssh": {}, because only the
// members inside are tested and not the finished block.
OJson SecretsJSON(const DeviceSecrets& s, bool omitEmpty) {
  OJson j = OJson::object();
  if (!omitEmpty || !s.globalUsername.empty()) j["globalUsername"] = s.globalUsername;
  if (!omitEmpty || !s.globalPassword.empty()) j["globalPassword"] = s.globalPassword;
  if (s.netconf) {
    j["netconf"] = Block({{"username", s.netconf->username},
                          {"password", s.netconf->password},
                          {"sshPort", s.netconf->sshPort}},
                         omitEmpty);
  }
  if (s.https)
    j["https"] = Block({{"username", s.https->username}, {"password", s.https->password}}, omitEmpty);
  if (s.httpsToken && (!omitEmpty || !s.httpsToken->empty())) j["httpsToken"] = *s.httpsToken;
  if (s.ssh) {
    j["ssh"] = Block({{"username", s.ssh->username}, {"password", s.ssh->password}, {"port", s.ssh->port}},
                     omitEmpty);
  }
  if (s.telnet) {
    j["telnet"] =
        Block({{"username", s.telnet->username}, {"password", s.telnet->password}, {"port", s.telnet->port}},
              omitEmpty);
  }
  if (s.snmp) j["snmp"] = SNMPJSON(*s.snmp, omitEmpty);
  if (s.zorvCmd) {
    j["zorvCmd"] = Block({{"username", s.zorvCmd->username}, {"password", s.zorvCmd->password}}, omitEmpty);
  }
  return j;
}

}  // namespace

OJson ToJSON(const DeviceSecrets& s) { return SecretsJSON(s, false); }
OJson ToJSONOmitEmpty(const DeviceSecrets& s) { return SecretsJSON(s, true); }

// Works by erasing named keys from the full form, so user names, ports and method names remain. A
// secret member added to the credentials shows up here until its key is added to these lists.
OJson Masked(const DeviceSecrets& s) {
  OJson j = SecretsJSON(s, false);
  j.erase("globalPassword");
  j.erase("httpsToken");
  // Only the contents of each block change, never the outer object, so the iteration stays valid.
  // Plain members such as globalUsername are skipped, since erasing by key needs an object;
  // erasing a key that a block lacks does nothing.
  for (auto& [key, block] : j.items()) {
    if (!block.is_object()) continue;
    for (const char* secret :
         {"password", "readCommunity", "writeCommunity", "authenticationPassword", "encryptionKey"}) {
      block.erase(secret);
    }
    // The loop above erases direct members of a block only, so the secrets nested one level deeper
    // under V3 need their own step.
    if (block.contains("V3")) {
      block["V3"].erase("authenticationPassword");
      block["V3"].erase("encryptionKey");
    }
  }
  return j;
}

// Of the four protocol parts only this type has a Binding(), so it goes through the generic
// FromJSON; the other three are read member by member below.
std::expected<DeviceLocalModel, std::string> LocalModelFromJSON(const nlohmann::json& j) {
  DeviceLocalModel m;
  auto done = common::http::FromJSON(j, m);
  if (!done) return std::unexpected(done.error().message);
  return m;
}

// The shared members and the two enrolment members are read from the same object, matching what
// PutSORQ produced. Keys not asked for are ignored.
std::expected<DeviceSparkplugBModel, std::string> SparkplugBModelFromJSON(const nlohmann::json& j) {
  if (auto ok = NeedObject(j, "sparkplugb"); !ok) return std::unexpected(ok.error());
  DeviceSparkplugBModel m;
  if (auto r = ReadSORQ(j, m.sorq); !r) return std::unexpected(r.error());
  if (auto r = Text(j, "enrollCert", m.enrollCert); !r) return std::unexpected(r.error());
  if (auto r = Text(j, "enrollPK", m.enrollPK); !r) return std::unexpected(r.error());
  return m;
}

std::expected<DeviceLwM2MModel, std::string> LwM2MModelFromJSON(const nlohmann::json& j) {
  if (auto ok = NeedObject(j, "lwm2m"); !ok) return std::unexpected(ok.error());
  DeviceLwM2MModel m;
  if (auto r = ReadSORQ(j, m.sorq); !r) return std::unexpected(r.error());
  if (auto r = Text(j, "iccid", m.iccid); !r) return std::unexpected(r.error());
  if (auto r = Text(j, "psk", m.psk); !r) return std::unexpected(r.error());
  return m;
}

std::expected<DevicePraxModel, std::string> PraxModelFromJSON(const nlohmann::json& j) {
  if (auto ok = NeedObject(j, "prax"); !ok) return std::unexpected(ok.error());
  DevicePraxModel m;
  for (auto r :
       {Text(j, "hostname", m.hostname), Text(j, "product", m.product), Text(j, "psk", m.psk),
        Text(j, "location", m.location), TimeMember(j, "connectedAt", m.connectedAt),
        TimeMember(j, "disconnectedAt", m.disconnectedAt), TimeMember(j, "lastBootTime", m.lastBootTime),
        TimeMember(j, "createdAt", m.createdAt), TimeMember(j, "updatedAt", m.updatedAt)}) {
    if (!r) return std::unexpected(r.error());
  }
  // Taken over whatever its type, null included. The online flag below is stricter: null or absent
  // means false, and text such as "true" is refused.
  if (auto it = j.find("profile"); it != j.end()) m.profile = *it;
  if (auto it = j.find("online"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected("field \"online\" must be a boolean");
    m.online = it->get<bool>();
  }
  return m;
}

// Null counts as no data and succeeds. Parts are decoded in a fixed order and the first failure
// ends the call, so a caller gets either all parts or an error, never some of them.
std::expected<ProtocolData, std::string> ProtocolDataFromJSON(const nlohmann::json& j) {
  ProtocolData p;
  if (j.is_null()) return p;
  if (auto ok = NeedObject(j, "protocolData"); !ok) return std::unexpected(ok.error());
  // Treats a missing key and an explicit null alike, as "part not set". The pointer refers into j,
  // so it is valid only while j lives.
  auto part = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* v = part("local")) {
    auto m = LocalModelFromJSON(*v);
    if (!m) return std::unexpected(m.error());
    p.local = std::move(*m);
  }
  if (auto* v = part("sparkplugb")) {
    auto m = SparkplugBModelFromJSON(*v);
    if (!m) return std::unexpected(m.error());
    p.sparkplugb = std::move(*m);
  }
  if (auto* v = part("lwm2m")) {
    auto m = LwM2MModelFromJSON(*v);
    if (!m) return std::unexpected(m.error());
    p.lwm2m = std::move(*m);
  }
  if (auto* v = part("prax")) {
    auto m = PraxModelFromJSON(*v);
    if (!m) return std::unexpected(m.error());
    p.prax = std::move(*m);
  }
  return p;
}

// Checks types only: missing members stay empty, protocol names are not compared with the known
// ones, and case is left as given until BeforeSave.
std::expected<DeviceBase, std::string> DeviceFromJSON(const nlohmann::json& j) {
  if (auto ok = NeedObject(j, "device"); !ok) return std::unexpected(ok.error());
  DeviceBase d;
  for (auto r : {Text(j, "deviceId", d.deviceId), Text(j, "deviceName", d.deviceName),
                 Text(j, "serialNumber", d.serialNumber), Text(j, "mac", d.mac),
                 Text(j, "modelName", d.modelName), Text(j, "firmwareVersion", d.firmwareVersion),
                 Text(j, "ip", d.ip), Text(j, "location", d.location)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (auto it = j.find("protocol"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected("field \"protocol\" must be an array");
    for (const auto& item : *it) {
      if (!item.is_string()) return std::unexpected("field \"protocol\" must hold strings");
      d.protocol.items.push_back(item.get<std::string>());
    }
  }
  // No null check is needed here, because ProtocolDataFromJSON turns null into empty data.
  if (auto it = j.find("protocolData"); it != j.end()) {
    auto p = ProtocolDataFromJSON(*it);
    if (!p) return std::unexpected(p.error());
    d.protocolData = std::move(*p);
  }
  return d;
}

// Uses the full form on purpose of storage: with PublicJSON the psk and enrollPK values would be
// lost at the next save.
std::string ProtocolData::Value() const { return ToJSON(*this).dump(); }

std::expected<void, std::string> ProtocolData::Scan(const utils::DBValue& value) {
  std::string text;
  if (std::holds_alternative<std::monostate>(value)) {
    *this = ProtocolData{};
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else {
    // The value must be text or bytes at this point; std::get throws for any other kind.
    const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
    text.assign(bytes.begin(), bytes.end());
  }
  // The false argument turns parse exceptions off, so bad text, including an empty string, comes
  // back as a discarded value and becomes an error. The stored text "null" parses and gives empty
  // data. The object is assigned only after decoding succeeded, so a failed Scan leaves the old
  // contents.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected("invalid protocol data JSON");
  auto p = ProtocolDataFromJSON(j);
  if (!p) return std::unexpected(p.error());
  *this = std::move(*p);
  return {};
}

// Changes the record in place, so the caller sees the upper-case values afterwards. Repeating it
// changes nothing, and it has no failing path.
std::expected<void, std::string> DeviceBase::BeforeSave() {
  serialNumber = ToUpper(serialNumber);
  mac = ToUpper(mac);
  return {};
}

// The ten columns have the same names and order as DeviceColumns(); a column added here has to be
// added there too.
void DescribeRecord(database::RecordDesc<DeviceBase>& d) {
  d.Table("device");
  d.Column("device_id", &DeviceBase::deviceId, database::kPrimaryKey);
  d.Column("device_name", &DeviceBase::deviceName);
  d.Column("serial_number", &DeviceBase::serialNumber);
  d.Column("mac", &DeviceBase::mac);
  d.Column("model_name", &DeviceBase::modelName);
  d.Column("firmware_version", &DeviceBase::firmwareVersion);
  d.Column("ip", &DeviceBase::ip);
  d.Column("location", &DeviceBase::location);
  d.Column("protocol", &DeviceBase::protocol);
  d.Column("protocol_data", &DeviceBase::protocolData);
}

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<std::string>& DeviceColumns() {
  static const std::vector<std::string> columns = {
      "device_id",        "device_name", "serial_number", "mac",      "model_name",
      "firmware_version", "ip",          "location",      "protocol", "protocol_data"};
  return columns;
}

}  // namespace hub::device::schema
