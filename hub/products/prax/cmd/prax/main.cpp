// The hub daemon's entry: one root command named after the executable, with
// the sub-command `daemon`.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/dotenv/dotenv.hpp"
#include "hub/products/prax/cmd/prax/config_texts.hpp"
#include "hub/products/prax/cmd/prax/modules.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace {

constexpr const char* kSystemName = "prax";
constexpr const char* kVersion = "todo";

// The name of the running executable as the system reports it, not argv[0].
std::string ExecutableName(const char* fallback) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.filename().string();
  return std::filesystem::path(fallback ? fallback : kSystemName).filename().string();
}

int RunDaemon() {
  hub::bootstrap::BootManager boot;
  boot.SetOverrideConfMap(hub::prax::kOverrideConfig);
  boot.SetLogo(kSystemName, "");
  boot.AddModules(hub::prax::Modules(boot));
  // A boot aborted by a fatal error still stops in order, but must not look
  // like success to whoever started the daemon.
  return boot.Boot() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Files and folders the hub makes (certificates, uploads, restored
  // databases, logs) must never be writable by other users, whatever umask
  // the hub was started with; a stricter umask is kept.
  ::umask(::umask(0) | 022);
  // Settings of the hub's services may come from a .env file in the working
  // directory; variables already set win. Read before anything reads one.
  auto envFile = common::dotenv::Load(".env");
  try {
    hub::env::Init();
    hub::logging::Init();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
    return 2;
  }
  // On standard error rather than through the log: the log's writer task,
  // started by a first entry here, would not have the stop signals blocked
  // that the boot blocks for every task it starts.
  if (!envFile && std::filesystem::exists(".env")) {
    std::fprintf(stderr, "warning: .env not loaded: %s\n", envFile.error().message.c_str());
  }

  const std::string name = ExecutableName(argc > 0 ? argv[0] : nullptr);
  CLI::App app(std::string(kSystemName) + " CLI", name);
  app.set_version_flag("-v,--version", kVersion);
  auto* daemon = app.add_subcommand("daemon", "Run daemon");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "Error: %s\nRun '%s --help' for usage.\n", e.what(), name.c_str());
    std::printf("%s\n", e.what());
    return 1;
  }
  if (daemon->parsed()) return RunDaemon();
  std::printf("%s", app.help().c_str());
  return 0;
}
