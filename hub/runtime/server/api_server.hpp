#pragma once

// The service apiServer: serves the hub's REST engine over plain HTTP on the
// loopback interface. The front server and the engine's loopback requests
// reach every hub route through it. Every request passes its Gate (gate.hpp)
// as soon as its head is in: before any of its body is read, and before the
// engine sees it.
//
// Settings (section runtime.apiServer):
//   addr               host:port to listen on, a loopback address only;
//                      built in "127.0.0.1:59000"
//   loopback.password  the bearer token of the process's own requests to
//                      this server; built in "pobz", which is publicly
//                      known: left at it (or empty), the process makes a
//                      random token at start and uses that (masked in the
//                      configuration log line; the token made is never
//                      written anywhere)
//
// The namespace is hub::runtime::server, apart from hub::server (the HTTP
// error functions of hub/pkg/server) that every handler uses.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/bootstrap/service.hpp"

namespace common::http {
class Server;
}

namespace hub::runtime::server {

class Gate;

class Service final : public bootstrap::Service {
 public:
  Service(bootstrap::ServiceRootPtr root, logging::LoggerPtr log, std::string addr, std::string host,
          std::uint16_t port, std::shared_ptr<api::Engine> engine, std::string token,
          std::shared_ptr<const Gate> gate);
  ~Service() override;

  // Listens, then returns once the server has answered its own GET /_/ping
  // (asked every 100 ms), or with the last check's failure when the root
  // context ends first. An address that cannot be listened on raises a
  // fatal error: the hub would otherwise run without its API, or forward
  // to whatever holds the port.
  std::expected<void, std::string> Start() override;
  // Stops accepting and closes idle connections at once. Requests in progress
  // get up to 5 s to finish (Stop returns as soon as they are done); then
  // every connection ends and the server's threads are joined, which waits
  // for a handler still running: handlers that wait long watch the root
  // context, which has ended when the hub stops its services.
  std::expected<void, std::string> Stop() override;

  // The port listened on, once started.
  std::uint16_t Port() const;

 private:
  bootstrap::ServiceRootPtr root_;
  logging::LoggerPtr log_;
  const std::string addr_;
  const std::string host_;
  const std::string token_;
  std::unique_ptr<common::http::Server> server_;
  bool started_ = false;  // written and read by the boot task only
};

// The ServiceNewFunc of apiServer: registers GET /_/ping on the root's Route,
// settles the loopback token (the engine's and api::LoopbackToken) and makes
// the server for the engine found in the registry, its Gate over the
// process's sessions and one-shot tokens. A missing engine, an address that
// is not host:port on a loopback address and a random source that fails
// raise fatal errors.
bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::runtime::server
