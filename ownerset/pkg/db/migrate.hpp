#pragma once

#include <expected>
#include <string_view>

#include "ownerset/pkg/db/database.hpp"
#include "ownerset/pkg/model/schema.hpp"

namespace ownerset::db {

std::expected<bool, Error> HasTable(Database& db, std::string_view table);

// Brings one table up to its declaration: creates it with its indexes when it
// is missing; otherwise adds missing columns (with their foreign keys) and
// missing indexes. Existing columns and constraints are left as they are, so
// no row is ever rewritten here.
std::expected<void, Error> AutoMigrate(Database& db, const model::TableDef& table);

}  // namespace ownerset::db
