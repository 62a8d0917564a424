#pragma once
// The shape every endpoint operation of the secure client shares: resolve
// the API path, make the temporary path, build the URL, send, map the status
// and read the error members; the temporary path is removed in every case.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/http.hpp"
#include "plugins/secure-client/json.hpp"
#include "plugins/secure-client/session.hpp"

namespace plugins::secure {

struct Endpoint {
  int method = kGet;
  const char* path = "";       // appended to address and API path
  const char* body = nullptr;  // null or empty: no body
  int success = 200;
  bool token = false;  // send the XSRF token (writes and logout)
  int status_403 = -8;
  int clear_cookies = 0;
};

struct EndpointReply {
  std::string text;  // the reply, on results other than -3 and -4
  std::int32_t status = 0;
};

// Runs one exchange on an attached session; `reply_size` bounds the reply.
// Returns 1, -1, -2, -3, -4, -7 or -8 as the pattern maps them; on a status
// other than success, the error members go to `error_code` and
// `error_message` (257 bytes) when given.
int sdsc_RunEndpoint(sdsc_session& session, const Endpoint& endpoint, EndpointReply& reply,
                     std::size_t reply_size = 4096, std::int32_t* error_code = nullptr,
                     char* error_message = nullptr);

// The dotted address the record is reached at (LAN 2 when the selector says so).
std::string sdsc_DeviceAddress(const sdsc_device& device);

// True for a record of the versioned API form.
inline bool IsVersioned(const sdsc_device& device) { return device.api_path[0] != '\0'; }

// A POST after which the device restarts (restart, factory default): 201
// expected; the answer's text and, in the versioned form, the address the
// device comes back at and the time it takes. `Result` has the members
// response, error_code, error_message, redirect_address and
// estimated_restart_time.
template <typename Result>
int RunRestarting(sdsc_session& session, const char* path, const char* body, Result& result) {
  Endpoint endpoint;
  endpoint.method = kPost;
  endpoint.path = path;
  endpoint.body = body;
  endpoint.token = true;
  endpoint.success = 201;
  EndpointReply reply;
  int code = sdsc_RunEndpoint(session, endpoint, reply, 4096, &result.error_code, result.error_message);
  if (code != kOk) return code;
  const char* text = reply.text.c_str();
  sdsc_JsonGetString(text, "data.response", sizeof result.response, result.response);
  if (IsVersioned(*session.device)) {
    sdsc_JsonGetString(text, "data.redirect.ipAddress", sizeof result.redirect_address,
                       result.redirect_address);
    sdsc_JsonGetInt(text, "data.redirect.estimatedRestartTime", &result.estimated_restart_time);
  }
  return kOk;
}

}  // namespace plugins::secure
