/*
 * Turns events into a CSV text, an export file name and Server-Sent Events messages. The CSV goes
 * row by row through one quoting helper, and both the rows and the file name take their time from
 * the same local-time conversion, so they depend on the process's TZ.
 */
#include "hub/runtime/eventlog/export.hpp"

#include <fmt/format.h>

#include <ctime>

namespace hub::eventlog {

namespace {

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // PostgreSQL's COPY reads a line of just \. as the end of the data.
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  char first = field.front();
  // Leading white space is quoted since some readers trim it.
  return first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == '\v' || first == '\f';
}

void AppendField(std::string& out, std::string_view field, bool first) {
  if (!first) out.push_back(',');
  if (!NeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char ch : field) {
    // A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""".
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
}

std::tm Local(events::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string EventsCSV(const std::vector<events::Log>& logs) {
  std::string out = "id,code,severity,message,source,sourceIp,timestamp\n";
  for (const auto& log : logs) {
    AppendField(out, std::to_string(log.ID), true);
    AppendField(out, std::to_string(log.Code), false);
    AppendField(out, log.Severity, false);
    AppendField(out, log.Message, false);
    AppendField(out, log.Source, false);
    AppendField(out, log.SourceIP, false);
    std::string stamp;
    // An event without a time gets an empty last field, so each row keeps seven columns.
    if (log.Timestamp) {
      std::tm tm = Local(*log.Timestamp);
      stamp = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    AppendField(out, stamp, false);
    out.push_back('\n');
  }
  return out;
}

std::string ExportFileName(events::TimePoint t) {
  std::tm tm = Local(t);
  return fmt::format("eventlog-{:d}-{:02d}-{:02d}T{:02d}{:02d}{:02d}.csv", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string SSEMessage(uint64_t id, const events::Log& log) { return SSEMessage(id, events::EncodeLog(log)); }

// `json` must hold no raw line feed: one would end the data line early, and the blank line ends
// the message.
std::string SSEMessage(uint64_t id, std::string_view json) {
  return fmt::format("id:{}\nevent:message\ndata:{}\n\n", id, json);
}

}  // namespace hub::eventlog
