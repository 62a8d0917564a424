/*
 * Uploads firmware or a configuration to a device over HTTPS and downloads its configuration to a
 * local file. The two upload entry points share Upload, and all transfers run inside Frame, which
 * prepares the route and hands the finished URL to a callback. The callback's number says whether
 * the exchange took place; the HTTP status is then judged separately and mapped to a result code.
 */
#include "plugins/secure-client/transfer.hpp"

#include <cstring>
#include <string>

#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/endpoint.hpp"
#include "plugins/secure-client/http.hpp"
#include "plugins/secure-client/json.hpp"

namespace plugins::secure {
namespace {

// The frame of every transfer: path resolution and the temporary path
// around the exchange, which `send` makes on the URL.
template <typename Send>
int Frame(sdsc_session& session, const char* endpoint, Send send) {
  sdsc_device& device = *session.device;
  CookieOwner owner(&session);
  // Resolution comes first because the URL below reads device.api_path.
  sdsc_ResolveApiPath(&device);
  if ((device.flags & kDirectlyReachable) == 0) sdsc_AddTemporaryPath(device);
  std::string url = sdsc_DeviceAddress(device) + device.api_path + endpoint;
  int result = send(url);
  // Reached whatever send returned, and also when the flag above meant no path was added.
  sdsc_RemoveTemporaryPath(device);
  return result;
}

int Upload(int session, const char* path, bool config, std::int32_t value, sdsc_transfer_result* result) {
  sdsc_session* s = sdsc_Session(session);
  if (result == nullptr || s == nullptr || path == nullptr) return kBadArgument;
  // Clearing the result first leaves fields the reply lacks at zero or empty. After kBadArgument
  // the caller's struct is untouched.
  std::memset(result, 0, sizeof *result);
  std::string reply(4096, '\0');
  std::int32_t status = 0;
  int sent = Frame(*s, config ? "/system/config-file" : "/system/upgrade", [&](const std::string& url) {
    std::string token;
    // The string must outlive the upload call because header2 points into it. Without a token
    // header2 stays null.
    if (s->token[0] != '\0') token = std::string("X-XSRF-TOKEN: ") + s->token;
    const char* header2 = token.empty() ? nullptr : token.c_str();
    if (!config) {
      return sdsc_HttpUploadFile(url.c_str(), 1, "https", "Content-Type: application/json", header2, path,
                                 reply.data(), reply.size(), &status);
    }
    int form = IsVersioned(*s->device) ? 2 : 1;
    return sdsc_HttpUploadConfig(url.c_str(), 1, "https", "Content-Type: application/json", header2, path, value,
                                 reply.data(), reply.size(), &status, form);
  });
  // Only 1 means there is a status worth reading; -2 is a failed transfer and other values count
  // as refused.
  if (sent == -2) return kTransferFailed;
  if (sent != 1) return kRefused;
  const char* text = reply.c_str();
  // Success is exactly 201, so even a 200 ends as kUnexpectedStatus, with any error details copied
  // first.
  if (status != 201) {
    sdsc_JsonGetInt(text, "error.code", &result->error_code);
    sdsc_JsonGetString(text, "error.message", sizeof result->error_message, result->error_message);
    return status == 400 ? kBadRequest : status == 401 ? kUnauthorized : kUnexpectedStatus;
  }
  sdsc_JsonGetString(text, "data.response", sizeof result->response, result->response);
  sdsc_JsonGetInt(text, "data.total_time", &result->total_time);
  // On other devices the redirect fields keep their zeros.
  if (IsVersioned(*s->device)) {
    sdsc_JsonGetString(text, "data.redirect.ipAddress", sizeof result->redirect_address, result->redirect_address);
    sdsc_JsonGetInt(text, "data.redirect.estimatedRestartTime", &result->estimated_restart_time);
  }
  return kOk;
}

}  // namespace

int sdsc_FirmwareUpgrade(int session, const char* path, sdsc_transfer_result* result) {
  return Upload(session, path, false, 0, result);
}

int sdsc_ImportConfig(int session, const char* path, std::int32_t update_network_setting,
                      sdsc_transfer_result* result) {
  return Upload(session, path, true, update_network_setting, result);
}

int sdsc_ExportConfig(int session, const char* path) {
  sdsc_session* s = sdsc_Session(session);
  if (path == nullptr || s == nullptr) return kBadArgument;
  std::int32_t status = 0;
  int sent = Frame(*s, "/system/config-file", [&](const std::string& url) {
    return sdsc_HttpDownload(url.c_str(), 1, "https", path, &status);
  });
  if (sent == -2) return kTransferFailed;
  if (sent != 1) return kRefused;
  // Here 200 is success and 403 has its own code, unlike in Upload.
  switch (status) {
    case 200: return kOk;
    case 400: return kBadRequest;
    case 401: return kUnauthorized;
    case 403: return kForbidden;
    default: return kUnexpectedStatus;
  }
}

}  // namespace plugins::secure
