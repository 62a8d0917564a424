#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lwm2m-server/internal/app/db/db.hpp"
#include "lwm2m-server/internal/app/lwm2m/client.hpp"
#include "lwm2m-server/internal/app/lwm2m/server/listener.hpp"
#include "lwm2m-server/internal/app/lwm2m/server/tasks.hpp"
#include "lwm2m-server/internal/app/lwm2m/status.hpp"

// The LwM2M side of the device server: key lookup by PSK identity, Register,
// Update and De-register, and the close of a device's connection.
namespace lwm2m::server {

struct Services {
  db::ReadOnly* rodb = nullptr;
  app::ReportFunc report;  // the device webhook
  Tasks* tasks = nullptr;
  // Pauses of the status sender; unset: real time, cut short at stop.
  std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
};

// The package logger ("package" = "LWM2M_SERVER").
void SetUp();

std::expected<std::string, std::string> CheckLwM2MPSK(db::ReadOnly& rodb, std::string_view identity);
// The canonical client id of a connection's PSK identity.
std::optional<std::string> OnNewConnSetClientID(std::string_view identity);
Answer RegisterDevice(const IncomingRequest& request);
Answer ConfirmMessage(const IncomingRequest& request, const Services& services);
void OnClose(const std::string& clientId, const std::shared_ptr<app::Conn>& conn, const Services& services);

// One access-log entry around `handle` (package "LWM2M").
Answer LoggingMiddleware(const IncomingRequest& request, const std::function<Answer(const IncomingRequest&)>& handle);
// A duration as Go prints one: "1.5ms", "250µs", "2s".
std::string DurationText(std::chrono::nanoseconds d);

// The LwM2M listener with the router above.
ListenerOptions LwM2MListenerOptions(const std::string& host, const std::string& port, int lifetimeSeconds,
                                     const Services& services);

}  // namespace lwm2m::server
