#pragma once

// A device's HTTPS API for tests: answers each request on 127.0.0.1 with
// what the test's handler says, and remembers what it received.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub/zorv/device/sdk/plugin/local/network/testing/certs.hpp"

namespace hub::device::network::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string authorization;
  std::string contentType;
  bool hasAuthorization = false;
};

struct Answer {
  enum class Kind {
    Normal,     // status and body
    Hang,       // nothing until the server stops
    Truncated,  // headers announcing more body than is sent, then close
    Raw,        // the body's bytes instead of an HTTP response, then close
  };
  int status = 200;
  std::string body;
  Kind kind = Kind::Normal;
};

using Handler = std::function<Answer(const SeenRequest&)>;

class HttpsServer {
 public:
  // Listens on 127.0.0.1:`port` with `identity` as its certificate.
  HttpsServer(const KeyPair& identity, Handler handler, std::uint16_t port = 443);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::vector<SeenRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub::device::network::testing
