/*
 * Checks the CSV rows, the export file name and the event stream message against exact texts. TZ
 * is set to UTC first, because the export code formats local time.
 */
#include "hub/runtime/eventlog/export.hpp"

#include <gtest/gtest.h>

namespace hub::eventlog {
namespace {

using namespace std::chrono;

TEST(ExportTest, CsvQuotesWhereNeeded) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The half second must vanish: both outputs stop at whole seconds.
  auto t = sys_days{2024y / 3 / 5} + 7h + 15min + 9s + 500ms;
  std::vector<events::Log> logs{
      {.ID = 1,
       .Timestamp = t,
       .Message = "a, b",
       .Severity = "inform",
       .Code = 10004,
       .Source = " lead",
       .SourceIP = "1.2.3.4"},
      {.ID = 2,
       .Timestamp = t,
       .Message = R"(say "hi")",
       .Severity = "critical",
       .Code = 10009,
       .Source = "x\ny"},
  };
  // The second event has no SourceIP, hence the two commas in a row before its time.
  EXPECT_EQ(EventsCSV(logs),
            "id,code,severity,message,source,sourceIp,timestamp\n"
            "1,10004,inform,\"a, b\",\" lead\",1.2.3.4,2024-03-05T07:15:09Z\n"
            "2,10009,critical,\"say \"\"hi\"\"\",\"x\ny\",,2024-03-05T07:15:09Z\n");
  EXPECT_EQ(ExportFileName(t), "eventlog-2024-03-05T071509.csv");
}

TEST(ExportTest, ServerSentEventsMessage) {
  events::Log log{.ID = 40, .Message = "m", .Severity = "inform", .Code = 1};
  // The message id (42) is the caller's and independent of the event's own ID (40).
  EXPECT_EQ(SSEMessage(42, log),
            "id:42\nevent:message\ndata:{\"id\":40,\"message\":\"m\",\"severity\":\"inform\",\"code\":1,"
            "\"source\":\"\",\"sourceIp\":\"\",\"variables\":null}\n\n");
}

}  // namespace
}  // namespace hub::eventlog
