// The broker's HTTP monitor: lists the connected clients and closes one on
// request. It asks for no login; a broker that serves it keeps its port to
// trusted networks.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/json/encode.hpp"
#include "hub/pkg/quarn/broker/broker_impl.hpp"

namespace hub::quarn::broker {

nlohmann::ordered_json ClientInfo(const Client& client);

void BrokerImpl::InitHTTPMoniter() {
  std::uint16_t port = 0;
  try {
    std::size_t used = 0;
    unsigned long value = std::stoul(config.HTTPPort, &used);
    if (used != config.HTTPPort.size() || value > 65535) throw std::invalid_argument("port");
    port = static_cast<std::uint16_t>(value);
  } catch (const std::exception&) {
    log.Log(Level::kError, "http monitor: bad port", {{"httpPort", config.HTTPPort}});
    return;
  }
  auto router = std::make_shared<common::http::Router>();
  router->GET("/api/v1/connections", [this](common::http::Context& c) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& client : ConnectedClients()) {
      nlohmann::ordered_json entry;
      entry["info"] = ClientInfo(*client);
      entry["lastMsg"] = client->lastMsgTime();
      list.push_back(std::move(entry));
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (!list.empty()) body["clients"] = std::move(list);
    c.Data(200, "application/json; charset=utf-8", common::json::Encode(body));
  });
  // An identifier holding "/" comes percent-encoded ("%2F"); decoded, it
  // spans several segments of the path, all of them the identifier (the
  // catch-all's value, which starts with the '/').
  auto closeClient = [this](common::http::Context& c) {
    std::string_view id = c.Param("clientid");
    if (id.starts_with('/')) id.remove_prefix(1);
    if (auto client = FindClient(id)) client->Close();
    c.Data(200, "application/json; charset=utf-8", "{}");
  };
  router->DELETE("/api/v1/connections/:clientid", closeClient);
  router->DELETE("/api/v1/connections/*clientid", closeClient);
  common::http::ServerOptions options;
  options.address = "0.0.0.0";
  options.port = port;
  options.threads = 2;
  // Neither route reads a body: one is refused before it is held in memory.
  options.bodyLimit = 1024;
  options.errorLog = [this](std::string_view what) {
    log.Log(Level::kError, "http monitor", {{"error", what}});
  };
  monitor_ = std::make_shared<common::http::Server>(options, [this, router](common::http::Context& c) {
    router->Dispatch(c);
    log.Log(Level::kInfo, "http monitor request",
            {{"method", common::http::MethodName(c.request().method())},
             {"path", c.request().path()},
             {"status", std::to_string(c.ResponseStatus())}});
  });
  // A port that cannot be served leaves the broker without its monitor.
  if (auto started = monitor_->Start(); !started) {
    log.Log(Level::kError, "http monitor", {{"error", started.error().message}});
  }
}

void BrokerImpl::StopHTTPMoniter() {
  if (monitor_) monitor_->Stop();
  monitor_.reset();
}

std::vector<std::shared_ptr<Client>> BrokerImpl::ConnectedClients() {
  std::lock_guard lock(clientsMu_);
  std::vector<std::shared_ptr<Client>> out;
  out.reserve(clients_.size());
  for (const auto& [id, client] : clients_) out.push_back(client);
  return out;
}

std::shared_ptr<Client> BrokerImpl::FindClient(std::string_view clientID) {
  std::lock_guard lock(clientsMu_);
  auto it = clients_.find(std::string(clientID));
  return it == clients_.end() ? nullptr : it->second;
}

}  // namespace hub::quarn::broker
