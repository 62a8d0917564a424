// An event log flooded until it is killed; the crash test kills it with
// SIGKILL and then looks at what it left.
//
//   hub_eventlog_crash_writer <root> <module dir> <run>
//
// The database is the service's own (the SQLite manager under <root>/sqlite,
// the shipped migrations under <module dir>). Four in-process callers post
// numbered events ("r<run>-post<k>", the number as the one variable) and
// report each one only after their post returned it stored; two publishers
// put numbered events ("r<run>-bus<k>") on the bus and report every 16th
// once its publish returned, that is, once the event log had taken it in.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mqtt/broker.hpp"
#include "hub/runtime/database/dbclient/service_db.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/eventlog/eventlog.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hub;

// Where the reports go: standard output as it was at the start. The loggers
// echo every line to standard output, which then goes nowhere.
int reports = -1;

// One write per line and no buffer in between: what the process reported
// before the kill is exactly what reached the file.
void Report(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(reports, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void Fail(std::string_view what, std::string_view error) {
  std::fprintf(stderr, "crash writer: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(error.size()), error.data());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <root> <module dir> <run>\n", argv[0]);
    return 64;
  }
  const fs::path root = argv[1];
  const std::string moduleDir = argv[2];
  int run = 0;
  std::string_view runText = argv[3];
  auto [end, ec] = std::from_chars(runText.data(), runText.data() + runText.size(), run);
  if (ec != std::errc() || end != runText.data() + runText.size() || run < 1) {
    std::fprintf(stderr, "crash writer: the run is a whole number from 1\n");
    return 64;
  }

  reports = ::dup(STDOUT_FILENO);
  int nowhere = ::open("/dev/null", O_WRONLY);
  if (reports < 0 || nowhere < 0 || ::dup2(nowhere, STDOUT_FILENO) < 0) {
    std::perror("crash writer: standard output");
    return 2;
  }
  ::close(nowhere);
  ::setenv("KELDPATH", root.c_str(), 1);
  env::Init();
  logging::Init();
  auto log = logging::NewForFile((root / fmt::format("writer-{}.log", run)).string());
  auto sr = std::make_shared<database::scheduler::Scheduler>(log);
  auto manager = std::make_shared<database::manager::SQLiteDb>((root / "sqlite").string(), sr);
  auto db = database::dbclient::NewServiceDB("runtime", "eventMgr", manager, moduleDir);
  if (auto created = db->CreateServiceDB(); !created) Fail("create the service database", created.error());

  auto settings = std::make_shared<eventlog::Settings>(root / "eventlog.json", root, log);
  auto core = std::make_shared<eventlog::EventLog>(
      eventlog::EventLog::Deps{.logger = log, .confLogger = log, .settings = settings, .now = {}});
  core->SetDB(db);
  auto broker = std::make_shared<common::mqtt::Broker>(common::mqtt::BrokerOptions{.listen_address = ""});
  auto bus = ipc::New(log, ipc::Conf{.InlineServer = broker});
  bus->Subscribe("events/raw/#", [core](std::string_view t, const ipc::Payload& p) { core->OnRaw(t, p); });
  Report("ready\n");

  std::vector<std::jthread> tasks;
  for (int k = 0; k < 4; ++k) {
    tasks.emplace_back([&, k] {
      const std::string source = fmt::format("r{}-post{}", run, k);
      for (int64_t seq = 1;; ++seq) {
        auto added = core->AddEventlog(10004, source, "", std::vector<std::string>{std::to_string(seq)});
        if (!added) Fail("post an event", added.error());
        Report(fmt::format("stored post={} seq={} id={}\n", k, seq, (*added)->ID));
      }
    });
  }
  for (int k = 0; k < 2; ++k) {
    tasks.emplace_back([&, k] {
      auto publisher = ipc::New(log, ipc::Conf{.InlineServer = broker});
      const std::string source = fmt::format("r{}-bus{}", run, k);
      for (int64_t seq = 1;; ++seq) {
        publisher->Publish(
            "events/raw/10004",
            ipc::Payload(fmt::format(R"({{"code":10004,"source":"{}","variables":["{}"]}})", source, seq)));
        if (seq % 16 == 0) Report(fmt::format("published bus={} seq={}\n", k, seq));
      }
    });
  }
  // The test kills the process; the tasks never end on their own.
  tasks.clear();
  return 1;
}
