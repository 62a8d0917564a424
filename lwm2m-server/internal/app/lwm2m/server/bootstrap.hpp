#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lwm2m-server/internal/app/db/db.hpp"
#include "lwm2m-server/internal/app/lwm2m/client.hpp"
#include "lwm2m-server/internal/app/lwm2m/server/listener.hpp"
#include "lwm2m-server/internal/app/lwm2m/server/tasks.hpp"

// The bootstrap server: a device that knows only this listener and the
// shared key is enrolled with the cloud web service, given its own key and
// provisioned with the LwM2M server's address.
namespace lwm2m::server {

// The device being bootstrapped, for one Bootstrap-Request.
class BootstrapClient {
 public:
  BootstrapClient(std::shared_ptr<app::Conn> conn, std::uint16_t pct) : Conn(std::move(conn)), PCT(pct) {}

  // Bootstrap-Read: a new map from the pack; no value cache is touched.
  std::expected<app::InfoMap, std::string> GetByPath(app::Deadline deadline, const std::string& path,
                                                     std::uint16_t format);
  // Bootstrap-Write; the content carries keys and is never logged.
  std::expected<void, std::string> PutByPath(app::Deadline deadline, const std::string& path,
                                             const std::string& content, std::uint16_t format);
  // Bootstrap-Delete; an answer of class 4 or 5 is a failure.
  std::expected<void, std::string> DeleteByPath(app::Deadline deadline, const std::string& path);
  // Bootstrap-Finish: POST /bs; the code of the answer.
  std::expected<std::uint8_t, std::string> Finish(app::Deadline deadline);

  std::shared_ptr<app::Conn> Conn;
  std::uint16_t PCT;
};

// The map of a Bootstrap-Read answer: base name in force + name → "v", else
// "vd", else "vs"; a record with none of them fails.
std::expected<app::InfoMap, std::string> BootstrapReadMap(std::string_view payload);
// A read value as text: a number in plain decimal notation.
std::optional<std::string> ValueAsText(const app::InfoMap& map, const std::string& key);

// What the provisioning packs carry.
struct BootstrapAddresses {
  std::string bootstrapHost, bootstrapPort;
  std::string serverHost, serverPort;
  int lifetime = 20;
};
// Security instance 0 (this bootstrap server, the shared key).
std::string BootstrapSecurityPack(const BootstrapAddresses& a, std::string_view identity,
                                  std::string_view key);
// Security instance 1 (the LwM2M server, the device's id and key).
std::string ServerSecurityPack(const BootstrapAddresses& a, std::string_view deviceHex, std::string_view psk);
// Server instance 0.
std::string ServerPack(const BootstrapAddresses& a);

struct BootstrapServices {
  // The handles the router puts in each request's context; the handler and
  // its flow use the one in the context.
  db::ReadWrite* rwdb = nullptr;
  db::ReadOnly* rodb = nullptr;
  Tasks* tasks = nullptr;
  std::string key;  // the shared bootstrap key; never logged
  BootstrapAddresses addresses;
  std::chrono::seconds deadline{30};  // for every request of one flow
  // Flows running at once. Every device of a project knows the shared key,
  // and each flow holds a thread for up to `deadline`: past this bound a
  // request is answered 5.03 and the device tries again later.
  std::size_t maxFlows = 128;
};

// Reads LWM2M_BOOTSTRAP_SERVER_KEY once.
std::string BootstrapKeyFromEnv();

// The key for any identity; an empty key refuses every handshake.
std::expected<std::string, std::string> CheckBootstrapPSK(const std::string& key, std::string_view identity);
// The connection's project id: the identity as the device sent it.
std::optional<std::string> OnNewConnSetProjectID(std::string_view identity);
// Passes on requests with a project id and an ep query; others get nothing.
Answer CheckClientProjectID(const IncomingRequest& request,
                            const std::function<Answer(const IncomingRequest&)>& next);
// POST /bs: answers 2.04 at once and runs the flow off the CoAP thread,
// with the read-write handle of the request's context.
Answer Bootstrap(const IncomingRequest& request, const BootstrapServices& services);
// The flow after the 2.04, on its own task. `identity`: the PSK identity as
// the device sent it; `projectID`: its canonical form.
void RunBootstrap(BootstrapClient client, const std::string& identity, const std::string& projectID,
                  const std::string& imei, const BootstrapServices& services);

ListenerOptions BootstrapListenerOptions(const std::string& host, const std::string& port,
                                         const BootstrapServices& services);

}  // namespace lwm2m::server
