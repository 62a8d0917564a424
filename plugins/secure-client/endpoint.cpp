/*
 * Turns one API call on an attached session into an HTTPS request through sdsc_HttpRequest, and
 * its outcome into one result code. The reply text doubles as the receive buffer: it is sized
 * first, filled by the request, then cut to its real length, or emptied when the transfer failed
 * or was refused. No branch returns early, so the path removal at the end follows each outcome.
 */
#include "plugins/secure-client/endpoint.hpp"

#include <cstdio>
#include <cstring>

#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/json.hpp"

namespace plugins::secure {

int sdsc_RunEndpoint(sdsc_session& session, const Endpoint& endpoint, EndpointReply& reply,
                     std::size_t reply_size, std::int32_t* error_code, char* error_message) {
  sdsc_device& device = *session.device;
  CookieOwner owner(&session);
  sdsc_ResolveApiPath(&device);
  if ((device.flags & kDirectlyReachable) == 0) sdsc_AddTemporaryPath(device);

  std::string url = sdsc_DeviceAddress(device) + device.api_path + endpoint.path;
  std::string token;
  if (endpoint.token && session.token[0] != '\0') token = std::string("X-XSRF-TOKEN: ") + session.token;
  reply.text.assign(reply_size, '\0');
  int sent = sdsc_HttpRequest(endpoint.method, url.c_str(), 1, "https", "Content-Type: application/json",
                              token.empty() ? nullptr : token.c_str(), endpoint.body, reply.text.data(),
                              reply.text.size(), &reply.status, endpoint.clear_cookies, 0);
  // The request is over, so this copy of the session token is wiped before its memory is given
  // back.
  std::fill(token.begin(), token.end(), '\0');
  int code = kOk;
  if (sent == -2) {
    code = kTransferFailed;
  } else if (sent != 1) {
    code = kRefused;
  } else {
    reply.text.resize(std::strlen(reply.text.c_str()));
    if (reply.status != endpoint.success) {
      switch (reply.status) {
        case 400: code = kBadRequest; break;
        case 401: code = kUnauthorized; break;
        case 403: code = endpoint.status_403; break;
        default: code = kUnexpectedStatus;
      }
      // On the expected status neither output is touched, so a caller that reads them must set
      // them beforehand.
      if (error_code != nullptr) sdsc_JsonGetInt(reply.text.c_str(), "error.code", error_code);
      if (error_message != nullptr) sdsc_JsonGetString(reply.text.c_str(), "error.message", 257, error_message);
    }
  }
  if (code == kTransferFailed || code == kRefused) reply.text.clear();
  sdsc_RemoveTemporaryPath(device);
  return code;
}

}  // namespace plugins::secure
