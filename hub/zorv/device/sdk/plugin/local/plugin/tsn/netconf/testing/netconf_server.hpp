#pragma once

// A device's NETCONF server for tests: SSH on 127.0.0.1 with a host key of
// its own, password logins, the netconf subsystem, and answers as the test
// says. It remembers what the client did.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub/zorv/device/sdk/plugin/local/network/trust.hpp"

namespace hub::device::tsn::netconf::testing {

struct Reply {
  std::string bytes;  // written as they are (already framed)
  bool hang = false;   // write nothing and keep the session open
  bool close = false;  // end the session right after writing
};

struct Behaviour {
  std::string user = "admin";
  std::string password = "secret";
  // Sent first, as it is (framed).
  std::string hello;
  // The framing of the client's rpc after the hellos.
  bool chunked = true;
  // The answer to the rpc text (unframed).
  std::function<Reply(const std::string& rpc)> reply;
};

// A hello of the server offering base 1.1 (and 1.0 when `base10`), framed
// with end-of-message.
std::string ServerHello(bool base11, bool base10 = true);
// <rpc-reply message-id="..."> around `inner`, with the id of `rpc`.
std::string ReplyTo(const std::string& rpc, const std::string& inner);
// The message-id of an rpc, or empty.
std::string MessageId(const std::string& rpc);

class NetconfServer {
 public:
  NetconfServer(std::uint16_t port, Behaviour behaviour);
  ~NetconfServer();
  NetconfServer(const NetconfServer&) = delete;
  NetconfServer& operator=(const NetconfServer&) = delete;

  network::Sha256 HostKey() const;

  int Sessions() const;                                        // connections accepted
  std::vector<std::pair<std::string, std::string>> Logins() const;  // (user, password) tried
  std::vector<std::string> Subsystems() const;
  std::vector<std::string> ClientHellos() const;
  std::vector<std::string> Rpcs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub::device::tsn::netconf::testing
