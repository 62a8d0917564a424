// quarn-harness: the device broker on its own, with a static table of
// pre-shared keys, for tests and load runs.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "hub/pkg/quarn/broker/broker.hpp"
#include "hub/pkg/quarn/broker/harness/config_file.hpp"
#include "hub/pkg/quarn/broker/harness/psk_table.hpp"

// Sets up in a fixed order: keys, configuration, signal mask, configuration file, broker. It
// returns 2 for faulty keys or a faulty configuration file, 1 when the broker cannot be made, and
// 0 after a signal has stopped it.
int main(int argc, char** argv) {
  CLI::App app{"quarn-harness: the hub's device MQTT broker with a static PSK table"};
  std::string host = "0.0.0.0";
  std::string port = "1884";
  std::string tlsPort = "8884";
  std::string pskFile;
  std::vector<std::string> psks;
  std::size_t maxPacketSize = 1 << 20;
  std::string configFile;
  unsigned connectTimeoutMs = 10'000;
  app.add_option("--host", host, "address of the plain listener");
  app.add_option("--port", port, "port of the plain listener; empty: none");
  app.add_option("--tls-port", tlsPort, "port of the TLS-PSK listener; empty: none");
  app.add_option("--psk-file", pskFile, "file of identity=hexkey lines");
  app.add_option("--psk", psks, "one identity=hexkey entry (repeatable)");
  app.add_option("--max-packet-size", maxPacketSize, "largest packet taken from a client, in bytes")
      ->check(CLI::Range(std::size_t{16}, std::size_t{268'435'460}));
  app.add_option("--connect-timeout-ms", connectTimeoutMs,
                 "time from accept to a whole CONNECT, in milliseconds")
      ->check(CLI::Range(1u, 600'000u));
  app.add_option("--config", configFile,
                 "broker configuration (JSON); its members replace the options above, and its plugins "
                 "member names the plug-ins, whose files are read from the working directory");
  CLI11_PARSE(app, argc, argv);

  hub::quarn::harness::PskTable table;
  if (!pskFile.empty()) {
    auto loaded = hub::quarn::harness::LoadPskFile(pskFile);
    if (!loaded) {
      std::cerr << loaded.error() << "\n";
      return 2;
    }
    table = std::move(*loaded);
  }
  // These come after the file and replace entries of the same identity, so a key on the command
  // line wins.
  for (const auto& entry : psks) {
    if (auto ok = hub::quarn::harness::AddPskEntry(table, entry); !ok) {
      std::cerr << ok.error() << "\n";
      return 2;
    }
  }

  hub::quarn::broker::Config config;
  config.Host = host;
  config.Port = port;
  config.TlsPort = tlsPort;
  config.TlsInfo.PSK = true;
  // The callback takes the table over and owns it from here on; the local table must not be used
  // afterwards.
  config.TlsInfo.PSKGetKey =
      [table = std::move(table)](
          std::string_view identity) -> std::expected<std::vector<std::uint8_t>, std::string> {
    // The table's comparator is transparent, so the view is looked up without building a string.
    auto it = table.find(identity);
    if (it == table.end()) return std::unexpected("unknown PSK identity");
    return it->second;
  };
  config.Limits.MaxPacketSize = maxPacketSize;
  config.Limits.ConnectTimeout = std::chrono::milliseconds(connectTimeoutMs);

  // Signals are taken by this thread alone.
  sigset_t signals;
  // The same set is blocked below and waited for at the end; a signal in only one of the two
  // places would not stop the broker in order.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // New threads inherit the mask, so this must come before any are started. Otherwise one of them
  // could take a SIGTERM with its default action and end the process without Stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // After the mask: the plug-ins' threads must leave the signals to sigwait.
  if (!configFile.empty()) {
    // This runs after the options were copied into config, which is why a "port" in the file
    // replaces the one from --port.
    if (auto applied = hub::quarn::harness::ApplyConfigFile(configFile, config); !applied) {
      std::cerr << applied.error() << "\n";
      return 2;
    }
  }
  auto broker = hub::quarn::broker::NewBroker(std::move(config));
  if (!broker) {
    std::cerr << broker.error().message << "\n";
    return 1;
  }
  (*broker)->Start();
  std::printf("quarn-harness ready\n");
  // Output to a pipe is buffered, so without the flush a script waiting for this line would not
  // see it.
  std::fflush(stdout);
  int sig = 0;
  // A signal that came during startup is still pending, as it was blocked, and ends the wait at
  // once.
  sigwait(&signals, &sig);
  (*broker)->Stop();
  return 0;
}
