#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/testing/tempdir.hpp"

namespace hub::database::pgtest {

// A PostgreSQL 15 server of a test process's own: data directory and unix
// socket in a private temporary folder, no TCP listener, run as the postgres
// user when the test runs as root (the server refuses root).
class Server {
 public:
  // Whether the server programs are installed; tests skip without them.
  static bool ProgramsPresent();
  static std::expected<std::unique_ptr<Server>, std::string> Start();
  // The one server of this process, started on first use.
  static std::expected<Server*, std::string> Shared();
  ~Server();

  // A libpq connection string for a database of the server, as superuser.
  std::string ConnInfo(const std::string& dbname = "postgres") const;
  // Creates an empty database and gives its connection string.
  std::expected<std::string, std::string> FreshDatabase();

 private:
  Server() = default;
  common::testing::TempDir dir_;
  std::filesystem::path data_;
  std::filesystem::path socket_;
  bool running_ = false;
  int databases_ = 0;
};

// An empty database for a test of the engine: a file in `dir` for "sqlite",
// a fresh database of the shared server for "postgres". Gives the target
// that Orm::Open takes.
std::expected<std::string, std::string> EmptyDatabase(const std::string& engine,
                                                      const std::filesystem::path& dir);

}  // namespace hub::database::pgtest
