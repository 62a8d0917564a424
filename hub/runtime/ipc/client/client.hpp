#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/mqtt/packet.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace common::mqtt {
class Broker;
}

namespace hub::ipc {

using Payload = common::mqtt::Payload;
// Receives the concrete topic of a delivered message and its bytes, which are
// shared with every other subscriber: read them, keep the Payload, never change them.
using SubscribeCallback = std::function<void(std::string_view topic, const Payload& payload)>;

// How a service talks to the others over the hub's message bus. Nothing is
// reported back: failures go to the client's logger.
class Client {
 public:
  virtual ~Client() = default;
  // QoS 0, not retained.
  virtual void Publish(std::string_view topic, Payload payload) = 0;
  virtual void Subscribe(std::string_view filter, SubscribeCallback callback) = 0;
  // `filter` as given to Subscribe.
  virtual void UnSubscribe(std::string_view filter) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Where a client reaches the bus: the broker of this process when InlineServer
// is set, else the bus's TCP listener.
struct Conf {
  std::shared_ptr<common::mqtt::Broker> InlineServer;
  std::string Server;
  int Port = 0;
  int KeepAliveSec = 0;
  std::string UserName;
  std::string Password;
};

// The built-in value of the bus password (runtime.ipcServer.password). Every
// install ships it, so the bus never accepts it: left at this value, or
// empty, the bus takes a random password made at the process's start.
inline constexpr std::string_view kDefaultBusPassword = "prax-ipc-pass";

// What the bus of this process accepts at CONNECT.
struct BusCredentials {
  std::string UserName;
  std::string Password;
};

// The bus service sets these at its start (both empty before); a client this
// process connects over TCP with the built-in or no password takes them from
// here. Never logged.
BusCredentials ProcessBusCredentials();
void SetProcessBusCredentials(BusCredentials credentials);

// An in-process client over Conf::InlineServer, or else a client connected
// over TCP; nullptr when that first connection fails (the failure is logged).
ClientPtr New(const logging::LoggerPtr& logger, const Conf& conf);

}  // namespace hub::ipc
