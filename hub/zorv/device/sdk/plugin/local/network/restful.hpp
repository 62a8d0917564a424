#pragma once

// One request to a device's HTTPS REST API.

#include <optional>
#include <string>

#include "hub/zorv/device/sdk/plugin/local/network/trust.hpp"

namespace hub::device::network {

struct RestfulReply {
  long status = 0;
  std::string body;
  std::optional<std::string> error;  // set when the request counts as failed
};

struct RequestOptions {
  // Authorities to verify device certificates against instead of the
  // system's (tests).
  std::string caFile;
  // The trust in force when unset.
  std::shared_ptr<const Trust> trust;
  // Largest reply body read; a longer one fails like an unreadable body.
  size_t maxBody = 1 << 20;
};

// Sends `body` with `method` to https://<address><path> on a connection of
// its own, the whole exchange limited to `seconds`. The device's certificate
// must verify against the trusted authorities and name `address`, or be one
// of the trusted device certificates. `token` goes as the Authorization
// header, as stored.
//
// Outcomes: 400 and the error text when the request cannot be made or the
// exchange fails; 408 "Request Timeout" with "request timed out" when it
// runs out of time; 500 with an empty body when the reply body cannot be
// read; 504 "Gateway Timeout" with "gateway timed out"; a 2xx status with
// the body and no error; any other status with the body, which is also the
// error (or, when empty, a text naming the status).
RestfulReply restfulApiRequest(int seconds, const std::string& method, const std::string& path,
                               const std::string& body, const std::string& address, const std::string& token,
                               const RequestOptions& options = {});

}  // namespace hub::device::network
