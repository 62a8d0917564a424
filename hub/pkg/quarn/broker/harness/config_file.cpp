/*
 * Reads a whole JSON file and copies the members it finds into a broker configuration, checking
 * the type of each. It stops at the first fault with a text that begins with the path or names it.
 * Members applied before a fault stay applied, so a caller should drop the configuration on
 * failure.
 */
#include "hub/pkg/quarn/broker/harness/config_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hub/pkg/quarn/plugins/plugins.hpp"

namespace hub::quarn::harness {

std::expected<void, std::string> ApplyConfigFile(const std::string& path, broker::Config& config) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off: bad JSON, an empty file included, comes back as a
  // discarded value.
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected(path + ": not a JSON object");
  // A missing key counts as success and leaves the field as it was; a key with another type, such
  // as a port written as the number 1884, is an error.
  auto text_of = [&](const nlohmann::json& object, const char* key,
                     std::string& field) -> std::expected<void, std::string> {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_string()) return std::unexpected(fmt::format("{}: {} is not a text", path, key));
    field = it->get<std::string>();
    return {};
  };
  const std::pair<const char*, std::string*> texts[] = {
      {"httpPort", &config.HTTPPort}, {"host", &config.Host},       {"port", &config.Port},
      {"router", &config.Router},     {"tlsHost", &config.TlsHost}, {"tlsPort", &config.TlsPort}};
  for (const auto& [key, field] : texts) {
    if (auto ok = text_of(json, key, *field); !ok) return ok;
  }
  if (auto it = json.find("cluster"); it != json.end()) {
    if (!it->is_object()) return std::unexpected(path + ": cluster is not an object");
    if (auto ok = text_of(*it, "host", config.Cluster.Host); !ok) return ok;
    if (auto ok = text_of(*it, "port", config.Cluster.Port); !ok) return ok;
  }
  if (auto it = json.find("workerNum"); it != json.end()) {
    // 4 passes; 4.0 and "4" do not.
    if (!it->is_number_integer()) return std::unexpected(path + ": workerNum is not a whole number");
    config.Worker = it->get<int>();
  }
  if (auto it = json.find("plugins"); it != json.end()) {
    // Plug-ins come last, so none are built when another member is faulty.
    if (auto ok = plugins::UnmarshalJSON(it->dump(), config.Plugin); !ok) return ok;
  }
  return {};
}

}  // namespace hub::quarn::harness
