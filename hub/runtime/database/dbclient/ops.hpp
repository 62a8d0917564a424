#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "hub/runtime/database/database.hpp"

// The record operations as statements on one held connection, shared by the
// client (which holds the connection for one operation) and the transaction
// (which holds it from begin to end). Every value is bound; every name is
// checked as an identifier and quoted.
namespace hub::database::dbclient::ops {

using Status = std::expected<void, std::string>;
using Count = std::expected<int64_t, std::string>;

Status Create(Orm::Conn& c, const RecordRef& value, bool updateAll);
Status Save(Orm::Conn& c, const RecordRef& value);
Status Updates(Orm::Conn& c, const RecordRef& value);
Status Delete(Orm::Conn& c, const RecordRef& value);
Status HardDelete(Orm::Conn& c, std::string_view table);
Status FindFirst(Orm::Conn& c, const RecordRef& dest, const Conditions& conditions);
Count FindIn(Orm::Conn& c, const RecordRef& dest, const RecordSchema& model, std::string_view column,
             std::span<const SqlArg> values, int64_t limit, int64_t offset);
Count FindbyFilter(Orm::Conn& c, const RecordRef& dest, const RecordSchema& model, const Conditions& filter,
                   int64_t limit, int64_t offset);
Count FindRaw(Orm::Conn& c, const RecordRef& dest, const RecordSchema& model, std::string_view orderField,
              std::string_view orderDirection, int64_t limit, int64_t offset, std::string_view condition,
              std::span<const SqlArg> args);
Status FirstOrCreate(Orm::Conn& c, const RecordRef& value);

}  // namespace hub::database::dbclient::ops
