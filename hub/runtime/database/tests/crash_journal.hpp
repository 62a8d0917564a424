#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hub/runtime/database/record.hpp"

// What the crash writer writes and the crash tests read back: runs of the
// writer (one per start) and the entries each run wrote, whose bodies follow
// from (run, seq) so that a reader can tell an intact entry from a torn one.
namespace hub::database::crash {

inline constexpr std::string_view kModule = "crash";
inline constexpr std::string_view kService = "journal";

// The service's shipped migration. Entries point at their run, so the
// foreign key check has something to check after a crash.
inline constexpr std::string_view kMigration =
    "CREATE TABLE journal_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL);\n"
    "CREATE TABLE journal_entries (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  run_id INTEGER NOT NULL REFERENCES journal_runs (id),\n"
    "  seq INTEGER NOT NULL,\n"
    "  txn INTEGER NOT NULL,\n"
    "  body TEXT NOT NULL,\n"
    "  UNIQUE (run_id, seq));\n";

struct JournalRun {
  int64_t ID = 0;
  TimePoint StartedAt{};
};

inline void DescribeRecord(RecordDesc<JournalRun>& d) {
  d.Table("journal_runs");
  d.Column("id", &JournalRun::ID, kPrimaryKey | kAutoIncrement);
  d.Column("started_at", &JournalRun::StartedAt);
}

struct JournalEntry {
  int64_t ID = 0;
  int64_t RunID = 0;
  int64_t Seq = 0;
  int64_t Txn = 0;  // 0: written on its own, outside a transaction
  std::string Body;
};

inline void DescribeRecord(RecordDesc<JournalEntry>& d) {
  d.Table("journal_entries");
  d.Column("id", &JournalEntry::ID, kPrimaryKey | kAutoIncrement);
  d.Column("run_id", &JournalEntry::RunID);
  d.Column("seq", &JournalEntry::Seq);
  d.Column("txn", &JournalEntry::Txn);
  d.Column("body", &JournalEntry::Body);
}

// Between about 20 bytes and 5 KB: the longer bodies span SQLite's overflow
// pages, where a torn write would show first.
inline std::string ExpectedBody(int64_t run, int64_t seq) {
  std::uint64_t state = static_cast<std::uint64_t>(run) * 0x9E3779B97F4A7C15ull ^
                        static_cast<std::uint64_t>(seq) * 0xC2B2AE3D27D4EB4Full;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string body = "run " + std::to_string(run) + " seq " + std::to_string(seq) + ":";
  const std::size_t length = next() % 5000;
  body.reserve(body.size() + length);
  for (std::size_t i = 0; i < length; ++i) body.push_back(static_cast<char>('a' + next() % 26));
  return body;
}

}  // namespace hub::database::crash
