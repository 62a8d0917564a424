// The SDK's operations on the device table.
#include <fmt/format.h>

#include "hub/runtime/database/orm.hpp"
#include "hub/zorv/device/sdk/schema/record_lock.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"
#include "hub/zorv/device/sdk/sdk.hpp"

namespace hub::device::sdk {

// All records are built before the transaction starts, so an unreadable deviceId refuses the whole
// list before the database is touched. Within the transaction the first failure ends the loop, and
// the caller gets that error instead of a partial list.
std::expected<std::vector<schema::DeviceBase>, std::string> SDK::CreateDevice(
    const std::vector<schema::CreateDeviceInput>& inputs) {
  std::vector<schema::DeviceBase> records;
  records.reserve(inputs.size());
  for (const auto& in : inputs) {
    schema::DeviceBase d;
    if (in.deviceId) {
      // The canonical text is stored, whichever spelling was given, so that later lookups with a
      // parsed id match.
      auto id = schema::ParseUUID(*in.deviceId);
      if (!id) return std::unexpected(id.error());
      d.deviceId = *id;
    } else {
      d.deviceId = schema::NewUUID();
    }
    d.serialNumber = in.serialNumber;
    d.mac = in.mac;
    d.modelName = in.modelName;
    d.firmwareVersion = in.firmwareVersion;
    d.ip = in.ip;
    d.protocol.items = in.protocol;
    if (in.deviceName) d.deviceName = *in.deviceName;
    if (in.location) d.location = *in.location;
    records.push_back(std::move(d));
  }
  auto done = dbcli_->Transaction([&](database::DBTransaction& tx) -> std::expected<void, std::string> {
    for (auto& record : records) {
      if (auto created = tx.FirstOrCreate(record); !created) return created;
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return records;
}

std::expected<void, std::string> SDK::DeleteDeviceById(const std::string& deviceId) {
  // A writer that read the record before cannot save it back after this.
  auto lock = schema::LockDeviceRecord(deviceId);
  schema::DeviceBase d;
  auto found = dbcli_->FindFirst(d, database::Conditions{{"device_id", deviceId}});
  if (!found) {
    // A missing row counts as deleted, so a repeated delete succeeds; other database errors are
    // passed on.
    if (found.error() == database::kRecordNotFound) return {};
    return std::unexpected(found.error());
  }
  return dbcli_->Delete(d);
}

// A database error and a missing row both give nullopt: LoadDevice answers "device not found" for
// either.
std::optional<schema::DeviceBase> SDK::GetDeviceById(const std::string& deviceId) {
  schema::DeviceBase d;
  if (!dbcli_->FindFirst(d, database::Conditions{{"device_id", deviceId}})) return std::nullopt;
  return d;
}

// Merges the given fields into the stored record and saves it. The lock is held from the read to
// the save, so a writer that takes the same lock cannot have its change overwritten with older
// values. An empty text, protocol list or zero data means "leave as it is", so a field cannot be
// emptied this way.
std::expected<schema::DeviceBase, std::string> SDK::UpdateDeviceById(const schema::DeviceBase& given) {
  auto lock = schema::LockDeviceRecord(given.deviceId);
  schema::DeviceBase stored;
  auto found = dbcli_->FindFirst(stored, database::Conditions{{"device_id", given.deviceId}});
  if (!found) return std::unexpected(found.error());
  auto take = [](std::string& to, const std::string& from) {
    if (!from.empty()) to = from;
  };
  take(stored.deviceName, given.deviceName);
  take(stored.serialNumber, given.serialNumber);
  take(stored.mac, given.mac);
  take(stored.modelName, given.modelName);
  take(stored.firmwareVersion, given.firmwareVersion);
  take(stored.ip, given.ip);
  take(stored.location, given.location);
  if (!given.protocol.items.empty()) stored.protocol = given.protocol;
  if (!given.protocolData.IsZero()) stored.protocolData = given.protocolData;
  if (auto saved = dbcli_->Save(stored); !saved) return std::unexpected(saved.error());
  return stored;
}

// Builds a single SELECT. Each filter adds its condition and its value together, because the
// question marks are matched to args by position; limit and offset come last in both. A missing
// database or connection and a failed query give an empty list; only protocol data that cannot be
// read is returned as an error.
std::expected<std::vector<schema::DeviceBase>, std::string> SDK::GetDeviceList(
    const schema::GetDeviceListInput& in) {
  // Standard SQL that SQLite and PostgreSQL both run; every value is bound.
  std::vector<database::SqlValue> args;
  std::vector<std::string> conditions;
  // Upper case on both sides makes the match ignore case: "sw" is bound as %SW% and finds "Sw-01".
  // The column goes into the SQL text unbound, so it must be a fixed name, as in the calls below.
  auto contains = [&](const char* column, const std::string& value) {
    if (value.empty()) return;
    conditions.push_back(fmt::format("UPPER({}) LIKE ?", column));
    args.emplace_back("%" + schema::ToUpper(value) + "%");
  };
  contains("device_name", in.DeviceName);
  contains("serial_number", in.SerialNumber);
  contains("mac", in.MAC);
  contains("model_name", in.ModelName);
  contains("firmware_version", in.FirmwareVersion);
  auto protocols = schema::ProtocolNames(in.Protocol);
  if (!protocols.empty()) {
    std::string any;
    for (const auto& name : protocols) {
      if (!any.empty()) any += " OR ";
      any += "protocol LIKE ?";
      args.emplace_back("%" + name + "%");
    }
    // The parentheses keep the alternatives together, since AND binds tighter than OR. Two
    // protocols give (protocol LIKE ? OR protocol LIKE ?).
    conditions.push_back("(" + any + ")");
  }
  auto withData = schema::ProtocolNames(in.ProtocolData);

  // A column of the table and a direction, else the serial number ascending.
  const auto& columns = schema::DeviceColumns();
  std::string order = in.Order;
  std::string sort = schema::ToUpper(in.Sort);
  // A column name cannot be bound as a value, so only names from DeviceColumns reach the SQL text.
  // An unknown one resets the direction too: order=foo with sort=desc sorts by serial number
  // ascending.
  if (std::find(columns.begin(), columns.end(), order) == columns.end()) {
    order = "serial_number";
    sort = "ASC";
  }
  // Here a known column is kept and only the direction falls back.
  if (sort != "ASC" && sort != "DESC") sort = "ASC";

  auto orm = dbcli_->DBOrm();
  if (!orm) return std::vector<schema::DeviceBase>{};
  std::string sql =
      "SELECT device_id, device_name, serial_number, mac, model_name, firmware_version, ip, location, "
      "protocol, "
      "protocol_data FROM device";
  if (!conditions.empty()) {
    sql += " WHERE ";
    for (size_t i = 0; i < conditions.size(); ++i) sql += (i > 0 ? " AND " : "") + conditions[i];
  }
  // device_id settles ties, so rows with equal sort values keep one order and pages neither repeat
  // nor skip rows while the table is unchanged.
  sql += fmt::format(" ORDER BY {} {}, device_id ASC", database::QuoteIdentifier(order), sort);
  // A limit of 0 is bound and gives no rows; a negative one means no limit. SQLite takes an OFFSET
  // only after a LIMIT, so a clause that limits nothing is written in the form each database
  // accepts.
  if (in.Limit >= 0) {
    sql += " LIMIT ?";
    args.emplace_back(in.Limit);
  } else {
    sql += orm->Driver() == "postgres" ? " LIMIT ALL" : " LIMIT -1";
  }
  sql += " OFFSET ?";
  // PostgreSQL refuses a negative offset, so it is raised to 0.
  args.emplace_back(std::max<int64_t>(in.Offset, 0));

  std::vector<schema::DeviceBase> out;
  std::string decodeError;
  auto conn = orm->Acquire();
  if (!conn) return out;
  auto ran = conn->Run(sql, args, 10,
                       [&](std::span<const database::SqlText> row) -> std::expected<void, std::string> {
                         // The indexes follow the order of the SELECT list, from 0 for device_id
                         // to 9 for protocol_data, and must change with it. NULL is read as empty
                         // text.
                         auto text = [&](size_t i) { return row[i].value_or(""); };
                         schema::DeviceBase d{.deviceId = text(0),
                                              .deviceName = text(1),
                                              .serialNumber = text(2),
                                              .mac = text(3),
                                              .modelName = text(4),
                                              .firmwareVersion = text(5),
                                              .ip = text(6),
                                              .location = text(7)};
                         (void)d.protocol.Scan(utils::DBValue(text(8)));
                         // Protocol data is decoded only when asked for, and only the named parts
                         // are copied into the record.
                         if (!withData.empty() && row[9]) {
                           schema::ProtocolData all;
                           if (auto read = all.Scan(utils::DBValue(*row[9])); !read) {
                             decodeError = read.error();
                             return std::unexpected(read.error());
                           }
                           for (const auto& name : withData) {
                             if (name == "local") d.protocolData.local = all.local;
                             if (name == "sparkplugb") d.protocolData.sparkplugb = all.sparkplugb;
                             if (name == "lwm2m") d.protocolData.lwm2m = all.lwm2m;
                             if (name == "prax") d.protocolData.prax = all.prax;
                           }
                         }
                         out.push_back(std::move(d));
                         return {};
                       });
  // Must be tested before ran: stopping the rows with an error would otherwise end as an empty
  // list.
  if (!decodeError.empty()) return std::unexpected(decodeError);
  if (!ran) return std::vector<schema::DeviceBase>{};
  return out;
}

}  // namespace hub::device::sdk
