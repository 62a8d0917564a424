#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hub::quarn::broker {

// The key lookup of TLS-PSK: the identity a device presents in, its key out.
// Called from connection tasks, several at a time. An error or an empty key
// fails that one handshake.
using PSKLookup =
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::string_view identity)>;

struct RouteInfo {
  std::string Host;
  std::string Port;
};

struct TLSInfo {
  bool Verify = false;
  std::string CaFile;
  std::string CertFile;
  std::string KeyFile;
  bool PSK = false;
  PSKLookup PSKGetKey;
};

// One event of a client as a bridge plug-in sees it; `Timestamp` in Unix seconds.
struct Elements {
  std::string ClientID;
  std::string Username;
  std::string Action;
  std::int64_t Timestamp = 0;
  std::string Payload;
  std::string Topic;
};

// Hook points for the authentication plug-ins; none is built yet. Called from
// connection tasks concurrently, never under a broker lock.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual bool CheckConnect(std::string_view clientID, std::string_view username,
                            std::string_view password) = 0;
  // `action` is "1" for subscribe, "2" for publish.
  virtual bool CheckACL(std::string_view action, std::string_view clientID, std::string_view username,
                        std::string_view ip, std::string_view topic) = 0;
  // True when a check may wait (for a service over the network): the broker
  // then lets another thread serve the other clients meanwhile.
  virtual bool MayBlock() const { return false; }
};

// Hook point for bridge plug-ins: true takes a published message over.
class BridgeMQ {
 public:
  virtual ~BridgeMQ() = default;
  virtual std::expected<bool, std::string> Publish(const Elements& e) = 0;
};

struct Plugins {
  std::shared_ptr<broker::Auth> Auth;
  std::shared_ptr<broker::BridgeMQ> Bridge;
};

// Bounds this broker puts on its clients; the defaults suit devices.
struct Limits {
  // From accept to the end of the TLS handshake.
  std::chrono::milliseconds HandshakeTimeout{10'000};
  // From accept (or the end of the handshake) to a whole CONNECT.
  std::chrono::milliseconds ConnectTimeout{10'000};
  // Largest packet taken from a client, fixed header included.
  std::size_t MaxPacketSize = 1 << 20;
  // Bytes held for one client: packets not yet written to it and QoS 1/2
  // messages it has not acknowledged. A client that lets more pile up has
  // stopped reading and is dropped.
  std::size_t MaxQueuedBytes = 8 << 20;
  // Unacknowledged QoS 1/2 messages go out again after this long.
  std::chrono::milliseconds RetryInterval{20'000};
  // A QoS 2 identifier not released by PUBREL within this time counts as new.
  std::chrono::milliseconds AwaitRelTimeout{20'000};
  // Threads serving connections; 0: one per processor, at most `Worker`.
  unsigned IoThreads = 0;
};

struct Config {
  int Worker = 4096;
  std::string HTTPPort;
  std::string Host = "0.0.0.0";
  std::string Port = "1883";
  RouteInfo Cluster;
  std::string Router;
  std::string TlsHost;
  std::string TlsPort;
  std::string WsPath;
  std::string WsPort;
  bool WsTLS = false;
  TLSInfo TlsInfo;
  bool Debug = false;
  Plugins Plugin;
  std::string UnixFilePath;
  std::string WindowsPipeName;

  broker::Limits Limits;
  // Where the broker's log lines go (one JSON object per line, LF included);
  // empty: standard error. Called from any thread, never under a broker lock.
  std::function<void(std::string_view line)> LogSink;
};

// The package default: 4096 workers, plain listener on 0.0.0.0:1883.
const Config& DefaultConfig();

}  // namespace hub::quarn::broker
