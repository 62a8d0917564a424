#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/eventlog/events/events.hpp"

namespace hub::eventlog {

// The CSV of the events: a header row, then id, code, severity, message,
// source, sourceIp and the local time ("2024-03-05T07:15:09Z"), each row
// ended by a line feed, fields quoted where needed.
std::string EventsCSV(const std::vector<events::Log>& logs);
// "eventlog-2024-03-05T071509.csv" for the local time of `t`.
std::string ExportFileName(events::TimePoint t);

// One Server-Sent Events message: "id:<id>\nevent:message\ndata:<json>\n\n".
std::string SSEMessage(uint64_t id, const events::Log& log);
// The same with the event's JSON encoded already.
std::string SSEMessage(uint64_t id, std::string_view json);

}  // namespace hub::eventlog
