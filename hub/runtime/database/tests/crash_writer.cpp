// A service that writes to its database until it is killed; the crash tests
// kill it with SIGKILL and then look at what it left.
//
//   hub_database_crash_writer <root> <batch> [<hold txn> <hold after>]
//
// The database is opened the way a service opens its own (the SQLite
// manager, the service's handle, its shipped migrations under
// <root>/default/crash). Batch 1 writes one entry per Create; a larger batch
// writes that many entries per Transaction. Every commit is reported on
// standard output only after it returned, so each reported line is a promise
// the database must keep. With a hold, transaction <hold txn> stops after its
// <hold after>-th insert, says so, and waits to be killed.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "hub/runtime/database/dbclient/service_db.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/database/tests/crash_journal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hub::database;

// One write per line and no buffer in between: what the process reported
// before the kill is exactly what reached the file.
void Report(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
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
  std::exit(2);
}

std::optional<int64_t> Number(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s <root> <batch> [<hold txn> <hold after>]\n", argv[0]);
    return 64;
  }
  const fs::path root = argv[1];
  auto batch = Number(argv[2]);
  auto holdTxn = argc == 5 ? Number(argv[3]) : std::optional<int64_t>(0);
  auto holdAfter = argc == 5 ? Number(argv[4]) : std::optional<int64_t>(0);
  if (!batch || *batch < 1 || !holdTxn || !holdAfter) {
    std::fprintf(stderr,
                 "crash writer: batch, hold txn and hold after are whole numbers, batch at least 1\n");
    return 64;
  }

  auto sr =
      std::make_shared<scheduler::Scheduler>(hub::logging::NewForFile((root / "scheduler.log").string()));
  auto manager = std::make_shared<manager::SQLiteDb>((root / "sqlite").string(), sr);
  auto db = dbclient::NewServiceDB(std::string(crash::kModule), std::string(crash::kService), manager,
                                   (root / "default" / crash::kModule).string());
  if (auto created = db->CreateServiceDB(); !created) Fail("create the service database", created.error());

  crash::JournalRun run{.StartedAt = std::chrono::system_clock::now()};
  if (auto created = db->Create(run); !created) Fail("create the run", created.error());
  Report(fmt::format("ready run={}\n", run.ID));

  auto entry = [&](int64_t seq, int64_t txn) {
    return crash::JournalEntry{
        .RunID = run.ID, .Seq = seq, .Txn = txn, .Body = crash::ExpectedBody(run.ID, seq)};
  };

  if (*batch == 1) {
    for (int64_t seq = 1;; ++seq) {
      auto e = entry(seq, 0);
      if (auto created = db->Create(e); !created) Fail("create an entry", created.error());
      Report(fmt::format("committed run={} seq={} id={}\n", run.ID, seq, e.ID));
    }
  }

  for (int64_t txn = 1;; ++txn) {
    int64_t firstId = 0;
    int64_t lastId = 0;
    auto done = db->Transaction([&](DBTransaction& tx) -> std::expected<void, std::string> {
      for (int64_t k = 1; k <= *batch; ++k) {
        auto e = entry((txn - 1) * *batch + k, txn);
        if (auto created = tx.Create(e); !created) return created;
        if (k == 1) firstId = e.ID;
        lastId = e.ID;
        if (txn == *holdTxn && k == *holdAfter) {
          Report(fmt::format("holding run={} txn={} inserted={}\n", run.ID, txn, k));
          // The test kills the process here; should it not, this transaction
          // rolls back and the process fails.
          std::this_thread::sleep_for(std::chrono::seconds(60));
          return std::unexpected("held transaction was not killed");
        }
      }
      return {};
    });
    if (!done) Fail("run a transaction", done.error());
    Report(fmt::format("committed run={} txn={} ids={}-{}\n", run.ID, txn, firstId, lastId));
  }
}
