// The device broker as the hub runs it for the handshake figure: each full
// TLS-PSK handshake looks its key up with one SQLite query, as the hub's
// provisioning lookup does against its own database, rather than in the
// static table of quarn-harness. The table holds --devices rows; the bench
// identity is one of them.
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "hub/pkg/quarn/broker/broker.hpp"

namespace {

// Fills a new SQLite file with keys, then runs a broker whose key callback reads from it until
// SIGINT or SIGTERM arrives. Exec runs the set-up statements and turns SQLite's error text, which
// it must free, into a string. The same connection serves set-up and lookups, so it stays open
// until the broker has stopped.
std::expected<void, std::string> Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "sqlite error";
    sqlite3_free(error);
    return std::unexpected(text);
  }
  return {};
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"the device broker with one SQLite query per TLS-PSK handshake"};
  std::string host = "127.0.0.1";
  std::string port = "1884";
  std::string tlsPort = "8884";
  std::string database;
  std::string identity = "bench";
  std::string key;
  int devices = 10000;
  app.add_option("--host", host, "address of both listeners");
  app.add_option("--port", port, "port of the plain listener");
  app.add_option("--tls-port", tlsPort, "port of the TLS-PSK listener");
  app.add_option("--db", database, "SQLite file to create")->required();
  app.add_option("--identity", identity, "the identity whose key is --key");
  app.add_option("--key", key, "hex key of --identity")->required();
  app.add_option("--devices", devices, "rows of the key table");
  CLI11_PARSE(app, argc, argv);

  // A file left from an earlier run would already contain the table, and CREATE TABLE would fail.
  std::filesystem::remove(database);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", database.c_str(), sqlite3_errmsg(db));
    return 1;
  }
  // BEGIN opens one transaction for all the rows, closed by the COMMIT after the bench identity,
  // so the inserts do not each pay for a commit.
  auto made = Exec(db,
                   "PRAGMA journal_mode=WAL; CREATE TABLE enrollment_psk (id TEXT PRIMARY KEY, "
                   "enabled INTEGER NOT NULL, psk TEXT NOT NULL); BEGIN;");
  for (int i = 0; made && i < devices; ++i) {
    // Row 42 gets an id that starts with 0000002a and a key of 64 hex digits ending in 2a. The
    // first failed insert ends the loop through made.
    made = Exec(db, fmt::format("INSERT INTO enrollment_psk VALUES ('{:08x}-0000-4000-8000-000000000000', 1, "
                                "'{:064x}')",
                                i, i));
  }
  if (made)
    made = Exec(db, fmt::format("INSERT INTO enrollment_psk VALUES ('{}', 1, '{}'); COMMIT;", identity, key));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }

  hub::quarn::broker::Config config;
  config.Host = host;
  config.Port = port;
  config.TlsHost = host;
  config.TlsPort = tlsPort;
  config.TlsInfo.PSK = true;
  // One prepared, bound and finished query per lookup, on the one shared
  // connection (SQLite serialises it).
  config.TlsInfo.PSKGetKey =
      [db](std::string_view id) -> std::expected<std::vector<std::uint8_t>, std::string> {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT psk FROM enrollment_psk WHERE id = ? AND enabled = 1 LIMIT 1", -1,
                           &stmt, nullptr) != SQLITE_OK) {
      return std::unexpected(sqlite3_errmsg(db));
    }
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    std::vector<std::uint8_t> out;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      std::string_view hex = text ? text : "";
      // Two digits make a byte: "1f" gives 1 << 4 | 15 = 31. The bytes are copied out here because
      // the text belongs to the statement and is gone after sqlite3_finalize.
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(Hex(hex[i]) << 4 | Hex(hex[i + 1])));
      }
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW) return std::unexpected("record not found");
    return out;
  };

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the broker is created, because new threads inherit the mask. Otherwise a signal
  // could end the process through one of them instead of waiting for sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto broker = hub::quarn::broker::NewBroker(std::move(config));
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().message.c_str());
    return 1;
  }
  (*broker)->Start();
  std::printf("sqlite harness ready\n");
  // Output to a file is buffered in full, so without the flush the line would not show up until
  // exit.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (*broker)->Stop();
  sqlite3_close(db);
  return 0;
}
