#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/log/log.hpp"
#include "ownerset/pkg/db/database.hpp"

namespace ownerset::db {

// True when the process environment held DEBUG="true" when the program
// started (before .env is read).
extern const bool DEBUG;

// One group of the jobs that share a batch id, with the smallest of each
// column. Values are kept as stored (NULL as nullopt).
struct BatchJobRow {
  std::optional<std::string> BatchID;
  std::optional<std::string> ProjectID;
  std::optional<std::string> Type;
  std::optional<std::string> Status;
  std::optional<std::string> ScheduledStartedAt;
};

// One row of PRAGMA foreign_key_list.
struct ForeignKey {
  std::int64_t ID = 0;
  std::int64_t Seq = 0;
  std::string Table;
  std::string From;
  std::string To;
  std::string OnUpdate;
  std::string OnDelete;
  std::string Match;
};

// The statement log: every statement with DEBUG, else slow and failed ones.
StatementLog GetLoggerByDEBUG();

// Opens the database named by DB_PATH, migrates its tables, converts older
// layouts and writes the seed rows. Every failure is logged at panic level
// (field package=main) and thrown as common::log::PanicError; the steps that
// finished before stay committed.
std::unique_ptr<Database> CreateDB();

// The steps of CreateDB after the schema migration, each panicking on failure.
namespace steps {
void MigrateBatchJobs(Database& db, const ::common::log::Logger& log);
void SeedRolesAndAdmin(Database& db, const ::common::log::Logger& log);
void RebuildEventNotifications(Database& db, const ::common::log::Logger& log);
void UpsertEventTemplates(Database& db, const ::common::log::Logger& log);
void SeedSystemSettings(Database& db, const ::common::log::Logger& log);
}  // namespace steps

// The stored form of a schedule text taken from a job: RFC 3339 or the
// database's own time form, else the zero time.
std::string BatchScheduleFromJobs(const std::optional<std::string>& text);

}  // namespace ownerset::db
