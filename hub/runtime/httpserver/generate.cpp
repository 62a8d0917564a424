/*
 * Turns lists of handles into the front server's configuration text and runs a server on such a
 * text. GenerateServerConfig fills the placeholders of the template; FrontServer::start adapts the
 * result, adds the options that the text does not carry, and blocks its thread until the stop
 * token fires. Progress and errors go to standard error through Log, and a text or a start that
 * fails ends the whole process through Die.
 */
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/front/server.hpp"
#include "common/front/syntax.hpp"
#include "hub/runtime/httpserver/httpserver.hpp"
#include "hub/runtime/httpserver/proof.hpp"

namespace hub::httpserver {

namespace {

constexpr std::string_view kAdapter = "frontconf";

// The text sought must not be empty: find would match at every position and the loop would not
// end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Goes on behind the inserted text, so a value that contains the placeholder itself is not
    // expanded again.
    at += to.size();
  }
}

// The five fields the API server reads, set by the proxy on the proxied request.
constexpr std::string_view kForwardedFields =
    "\t\t\tset X-Real-IP {client_ip}\n"
    "\t\t\tset X-Real-Method {method}\n"
    "\t\t\tset X-Original-URI {uri}\n"
    "\t\t\tset X-Host {host}\n"
    "\t\t\tset X-Scheme {scheme}\n";

// One handle's block, without a line break after its last line; empty for
// a mode that produces nothing.
std::string HandleText(const conf::Handle& h) {
  using common::front::QuoteWord;
  std::string out;
  if (h.Mode == "route") {
    out += "\troute " + QuoteWord(h.Route.Path) + " {\n";
    if (h.Route.AuthRequired) out += "\t\timport auth_required\n";
    out += "\t\tproxy " + QuoteWord(h.Route.Target) + " {\n";
    out += kForwardedFields;
    if (h.Route.IgnoreTls) out += "\t\t\timport ignore_tls\n";
    out += "\t\t}\n\t}";
  } else if (h.Mode == "static") {
    out += "\tfiles " + QuoteWord(h.Static.Path + "/*") + " {\n";
    out += "\t\tstrip_prefix " + QuoteWord(h.Static.Path) + "\n";
    out += "\t\troot " + QuoteWord(h.Static.StaticDir) + "\n";
    out += "\t}";
  }
  return out;
}

std::string Now() {
  std::timespec ts;
  std::timespec_get(&ts, TIME_UTC);
  std::tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &tm);
  // Appends the milliseconds right behind the seconds: 7000000 ns gives ".007".
  std::snprintf(text + n, sizeof(text) - n, ".%03ld", ts.tv_nsec / 1000000);
  return text;
}

// The proxy's own leveled log on standard error.
void Log(std::string_view level, std::string_view message) {
  std::string line = Now() + "\t" + std::string(level) + "\tfront\t" + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void Die(std::string_view message) {
  Log("FATAL", message);
  // _Exit does not flush stdio buffers, so pending standard output would be lost without this.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

std::string GenerateServerConfig(const std::vector<conf::ModuleConf>& moduleConfs, bool, const std::string&, int port,
                                 const std::string& cert, const std::string& key,
                                 const std::vector<conf::Handle>&) {
  std::string handles;
  for (std::size_t i = 0; i < moduleConfs.size(); ++i) {
    const auto& list = moduleConfs[i].Handles;
    for (std::size_t j = 0; j < list.size(); ++j) {
      handles += HandleText(list[j]);
      // Blank lines go between handles, not after the last: lists {a, b} and {c} get a break after
      // a and after b, none after c.
      bool veryLast = i + 1 == moduleConfs.size() && j + 1 == list.size();
      if (!veryLast) handles += "\n\n";
    }
  }
  std::string text(kServerConfigTemplate);
  // The placeholder is replaced together with its leading tab because HandleText indents its own
  // lines.
  ReplaceAll(text, "\t##handles##", handles);
  ReplaceAll(text, "##server.addr##", "");
  ReplaceAll(text, "##server.port##", std::to_string(port));
  // Quoted where the path needs it, so that any path reads back as itself.
  ReplaceAll(text, "##server.certificate.cert##", common::front::QuoteWord(cert));
  ReplaceAll(text, "##server.certificate.key##", common::front::QuoteWord(key));
  return text;
}

std::expected<common::front::Config, std::string> loadConfigWithLogger(std::string_view text) {
  auto adapted = common::front::Adapt(text);
  if (!adapted) return std::unexpected(adapted.error());
  Log("INFO", "adapted config to the front server's form\tadapter=" + std::string(kAdapter));
  for (const auto& w : adapted->warnings) {
    std::string message = w.directive.empty() ? w.text : w.directive + ": " + w.text;
    Log("WARN", message + "\tadapter=" + std::string(kAdapter) + " file=" + std::string(kDebugConfigName));
  }
  // The config is a member of the local result, so it would be copied without the explicit move.
  return std::move(adapted->config);
}

void FrontServer::start(std::stop_token stop) const {
  auto config = loadConfigWithLogger(text);
  if (!config) Die("failed to load config: " + config.error());
  common::front::ServerOptions options;
  options.errorLog = [](std::string_view line) { Log("ERROR", line); };
  // The proof travels in the options, not in the text, which keeps it out of the debug copy that
  // PostStart writes.
  options.proofField = std::string(kFrontProofField);
  options.proofValue = FrontProof();
  // HTTP/3 on UDP beside HTTPS on TCP, same port and certificate.
  options.http3 = true;
  common::front::Server server(std::move(*config), std::move(options));
  if (auto started = server.Start(); !started) Die("front server failed to start: " + started.error());
  Log("INFO", "serving HTTPS on :" + std::to_string(server.Port()));
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so spurious wake-ups go back to waiting and a stop request
  // alone ends the wait, even one made before it began.
  wake.wait(lock, stop, [] { return false; });
  lock.unlock();
  server.Stop();
}

}  // namespace hub::httpserver
