/*
 * Keeps the table of sessions and carries each one through its life. sdsc_Init empties the table
 * and has to come first; sdsc_Attach copies a device into a free slot and adds a temporary network
 * path if the device needs one; sdsc_login stores the token for later requests; sdsc_Detach
 * removes path, token and cookies and frees the slot. The other calls reach a session through
 * sdsc_Session, which gives null for a slot not in use. A device may start with the placeholder
 * API path "mdns", which sdsc_ResolveApiPath replaces before code asks which API form it has.
 */
#include "plugins/secure-client/session.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "plugins/platform/crypto.hpp"
#include "plugins/platform/sinks.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/platform/temporary_path.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/discovery.hpp"
#include "plugins/secure-client/endpoint.hpp"
#include "plugins/secure-client/http.hpp"
#include "plugins/secure-client/json.hpp"

namespace plugins::secure {
namespace {

// The secure client's own ARP and route locks: its edits never wait for
// the legacy client's.
platform::PathEditor& PathEditor() {
  static platform::PathEditor editor;
  return editor;
}

constexpr std::uint32_t kAllOnes = 0xffffffffu;

std::mutex session_lock;  // the choice of a free slot only
sdsc_session sessions[kSessionCount];
// True means that messages are silenced. Atomic, so that it can be set while another thread is
// about to show a message.
std::atomic<bool> message_box_switch{false};

// Cuts the text to size - 1 characters and always ends it with a terminator. `text` itself must be
// terminated and not null.
void Copy(char* out, std::size_t size, const char* text) {
  std::snprintf(out, size, "%s", text);
}

// Only the first two characters count: "ro" gives 1, "rw" gives 2, anything else 0. A missing
// member also gives 0, because `text` starts out empty.
int Permission(const char* reply, const char* path) {
  char text[33] = {};
  sdsc_JsonGetString(reply, path, sizeof text, text);
  if (std::strncmp(text, "ro", 2) == 0) return 1;
  if (std::strncmp(text, "rw", 2) == 0) return 2;
  return 0;
}

}  // namespace

// Returns 0 only when the sockets do not start. The table is emptied without session_lock, and
// open sessions lose their devices, so no other session call may run at the same time.
int sdsc_Init() {
  if (!platform::StartSockets(1, 1)) return 0;
  // Called just to build the static editor now and not at the first attach.
  PathEditor();
  for (auto& slot : sessions) {
    slot.in_use = 0;
    slot.device.reset();
    slot.token[0] = '\0';
  }
  sdsc_HttpInit();
  message_box_switch = !platform::InteractiveDesktop();
  // After the switch, so that a cut list's message follows it. An empty list
  // is no start-up failure: the searches load it again and say so.
  sdsc_LoadLocalAddresses();
  return 1;
}

// The first argument is ignored. The answer is 1 whether the box was shown or silenced, so a
// caller cannot tell the two apart.
int sdsc_ShowMessage(void*, const char* text, const char* caption, unsigned box_type) {
  if (message_box_switch) return 1;
  platform::MessageIcon icon = platform::MessageIcon::kInformation;
  // Bits 4 to 7 of the type choose the icon: 0x31 & 0xf0 is 0x30 and gives a warning, 0x10 gives
  // an error, and every other value, such as 0x40, stays information.
  if ((box_type & 0xf0) == 0x10) icon = platform::MessageIcon::kError;
  if ((box_type & 0xf0) == 0x30) icon = platform::MessageIcon::kWarning;
  platform::ShowMessageBox(text != nullptr ? text : "", caption != nullptr ? caption : "", icon);
  return 1;  // OK: the sink has no buttons to answer with
}

bool sdsc_MessageBoxSwitch() { return message_box_switch; }
void sdsc_SetMessageBoxSwitch(bool on) { message_box_switch = on; }

// Takes the lowest free slot and stores its own copy of the device, so the caller's may go away
// afterwards. After the argument check *slot is -1 unless a slot was taken.
int sdsc_Attach(const sdsc_device* device, int* slot) {
  if (device == nullptr || slot == nullptr) return kBadArgument;
  *slot = -1;
  sdsc_session* taken = nullptr;
  {
    std::lock_guard lock(session_lock);
    for (int i = 0; i < kSessionCount; ++i) {
      if (sessions[i].in_use != 0) continue;
      // Allocated before the slot is touched, so that running out of memory leaves the slot free.
      // The nothrow form turns that case into a return code instead of an exception.
      auto* copy = new (std::nothrow) sdsc_device(*device);
      if (copy == nullptr) return kNoMemory;
      sessions[i].device.reset(copy);
      sessions[i].token[0] = '\0';
      sessions[i].in_use = 1;
      taken = &sessions[i];
      *slot = i;
      break;
    }
  }
  if (taken == nullptr) return kNoFreeSession;
  sdsc_HttpDropSessionCookies(taken);  // nothing of the slot's last session carries over
  // Without the ARP entry and host route, requests to a device not marked as directly reachable
  // would have no path to it.
  if ((taken->device->flags & kDirectlyReachable) == 0) sdsc_AddTemporaryPath(*taken->device);
  return kOk;
}

// Turns a slot number into a session; the range is tested before the table is indexed, so -1 and
// kSessionCount both give null. The table keeps ownership, and sdsc_Detach frees the device, so
// the pointer must not be used after that.
sdsc_session* sdsc_Session(int slot) {
  if (slot < 0 || slot >= kSessionCount || sessions[slot].in_use == 0 || !sessions[slot].device) return nullptr;
  return &sessions[slot];
}

int sdsc_Detach(int slot) {
  sdsc_session* session = sdsc_Session(slot);
  if (session == nullptr) return kBadArgument;
  // Has to come before the device is released, because the addresses of the route and the ARP
  // entry are read from it.
  sdsc_RemoveTemporaryPath(*session->device);
  platform::Wipe(session->token, sizeof session->token);
  sdsc_HttpDropSessionCookies(session);
  // The slot is given back last: an attach running at the same time cannot take it while the old
  // token and cookies are still being removed.
  std::lock_guard lock(session_lock);
  session->device.reset();
  session->in_use = 0;
  return kOk;
}

// Ties the first LAN address to its MAC address on the local interface, then routes that single
// host there; the mask of all ones matches just this one address. The second LAN gets no entry.
void sdsc_AddTemporaryPath(const sdsc_device& device) {
  PathEditor().AddArpEntry(device.lan1, device.lan1_mac, device.local);
  PathEditor().AddHostRoute(device.lan1, kAllOnes, device.local, device.local);
}

// Takes the two entries away in the reverse order of adding them.
void sdsc_RemoveTemporaryPath(const sdsc_device& device) {
  PathEditor().DeleteHostRoute(device.lan1);
  PathEditor().DeleteArpEntry(device.lan1, device.local);
}

// 0 stands for null, empty and malformed text alike, and also for the all-zero address, so the
// result cannot tell these apart.
std::uint32_t ParseAddress(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  std::uint32_t address = 0;
  return platform::ParseIpv4(text, &address) ? address : 0;
}

std::string AddressText(std::uint32_t address) { return platform::Ipv4Text(address); }

// Only a selector of 2 picks the second LAN; any other value, 0 included, means the first.
std::string sdsc_DeviceAddress(const sdsc_device& device) {
  return AddressText(device.lan_selector == 2 ? device.lan2 : device.lan1);
}

// `info` may be null when only the device's answer matters. It is cleared only after status 200,
// so on a failure it keeps its old content. `full` adds the device's type, model and addresses,
// which resolving the API path does not need.
int sdsc_GetApiInfo(const char* address, sdsc_api_info* info, int no_lock, bool full) {
  if (address == nullptr) return kRefused;
  std::string url = std::string(address) + "/api/v1/sdsci/api-info";
  std::string reply(4096, '\0');
  std::int32_t status = 0;
  int sent = sdsc_HttpRequest(kGet, url.c_str(), 1, "https", "Content-Type: application/json", nullptr, nullptr,
                              reply.data(), reply.size(), &status, 0, no_lock);
  if (sent == -2) return kTransferFailed;
  if (sent != 1) return kRefused;
  if (status != 200) return kUnexpectedStatus;
  if (info == nullptr) return kOk;
  std::memset(info, 0, sizeof *info);
  const char* text = reply.c_str();
  sdsc_JsonGetString(text, "data.apiInfo.currentVersion", sizeof info->current_version, info->current_version);
  std::int32_t count = 0;
  if (sdsc_JsonGetArrayCount(text, "data.apiInfo.availableVersion", &count) == 1) {
    // The count comes from the device, so the loop also stops at 64: a list of 200 versions gives
    // the first 64.
    for (int i = 0; i < count && i < 64; ++i) {
      sdsc_JsonGetArrayString(text, "data.apiInfo.availableVersion", i, 40, info->available_versions[i]);
    }
  }
  count = 0;
  if (sdsc_JsonGetArrayCount(text, "data.apiInfo.deprecatedVersion", &count) == 1) {
    for (int i = 0; i < count && i < 64; ++i) {
      sdsc_JsonGetArrayString(text, "data.apiInfo.deprecatedVersion", i, 40, info->deprecated_versions[i]);
    }
  }
  sdsc_JsonGetString(text, "data.deviceInfo.configProtocol", 40, info->config_protocol);
  if (full) {
    sdsc_JsonGetString(text, "data.deviceInfo.productType", 40, info->product_type);
    sdsc_JsonGetString(text, "data.deviceInfo.modelName", 40, info->model_name);
    sdsc_JsonGetString(text, "data.deviceInfo.ipv4Address_Lan1", 40, info->lan1_ipv4);
    sdsc_JsonGetString(text, "data.deviceInfo.macAddress_Lan1", 40, info->lan1_mac);
    sdsc_JsonGetString(text, "data.deviceInfo.ipv4Address_Lan2", 40, info->lan2_ipv4);
    sdsc_JsonGetString(text, "data.deviceInfo.macAddress_Lan2", 40, info->lan2_mac);
    sdsc_JsonGetString(text, "data.deviceInfo.ipv6Address_Lan1", 40, info->lan1_ipv6);
    sdsc_JsonGetString(text, "data.deviceInfo.ipv6Address_Lan2", 40, info->lan2_ipv6);
  }
  return kOk;
}

// Sends a request only while the path is still "mdns"; any other path, the empty one included,
// returns kOk at once. Version "/api/v1" and protocol "x" give "/api/v1/x". On a failure the
// placeholder stays, so the next call tries again.
int sdsc_ResolveApiPath(sdsc_device* device) {
  if (device == nullptr) return kBadArgument;
  if (std::strcmp(device->api_path, "mdns") != 0) return kOk;
  auto info = std::make_unique<sdsc_api_info>();
  int result = sdsc_GetApiInfo(sdsc_DeviceAddress(*device).c_str(), info.get());
  if (result != kOk) return result;
  // Put together in a local buffer, so that a path that fails the check never replaces the one in
  // the device.
  char path[sizeof device->api_path];
  std::snprintf(path, sizeof path, "%s/%s", info->current_version, info->config_protocol);
  if (!sdsc_ApiPathUsable(path)) return kUnexpectedStatus;
  std::memcpy(device->api_path, path, sizeof path);
  return kOk;
}

// The path is built from the device's own reply, so it is held to a leading '/', no "..", and
// letters, digits and the marks / - . _ ~. "/v1/a" passes; "v1/a", "/a/../b" and "/a?b" do not.
bool sdsc_ApiPathUsable(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  if (std::strstr(path, "..") != nullptr) return false;
  for (const char* c = path; *c != '\0'; ++c) {
    // strchr would also find the terminating zero of its list; the loop condition keeps *c from
    // being zero here.
    bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                 std::strchr("/-._~", *c) != nullptr;
    if (!plain) return false;
  }
  return true;
}

// Writes the SHA-256 of the password as 64 uppercase hex digits and a terminator, so `out` needs
// all 65 bytes. At most 256 bytes of the password count, and null is hashed as empty input.
void sdsc_PasswordDigest(const char* password, char out[65]) {
  std::uint8_t digest[32];
  std::size_t length = password == nullptr ? 0 : strnlen(password, 256);
  platform::Sha256 sha;
  sha.Update({reinterpret_cast<const std::uint8_t*>(password), length});
  sha.Final(digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 32; ++i) {
    // High four bits first: the byte 0xAF becomes 'A', then 'F'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  out[64] = '\0';
  platform::Wipe(digest, sizeof digest);
}

// Logs in and, on success, fills the result and stores the session's token. The versioned form is
// sent the password itself, the empty-path form its hex digest, so the API path is resolved before
// the body is built.
int sdsc_login(int slot, const sdsc_credentials* credentials, sdsc_login_result* result) {
  sdsc_session* session = sdsc_Session(slot);
  if (result == nullptr || session == nullptr || credentials == nullptr) return kBadArgument;
  std::memset(result, 0, sizeof *result);
  sdsc_device& device = *session->device;
  sdsc_ResolveApiPath(&device);

  std::string body(4096, '\0');
  char account[33] = {};
  Copy(account, sizeof account, credentials->account_name);
  sdsc_JsonSetString(body.data(), body.size(), "account_name", 32, account);
  if (IsVersioned(device)) {
    char password[257] = {};
    // At most 256 bytes go into a zeroed buffer of 257, so the copy is terminated even if the
    // credential field is full to its end.
    std::memcpy(password, credentials->account_password, strnlen(credentials->account_password, 256));
    sdsc_JsonSetString(body.data(), body.size(), "account_password", 256, password);
    platform::Wipe(password, sizeof password);
  } else {
    char digest[65];
    sdsc_PasswordDigest(credentials->account_password, digest);
    sdsc_JsonSetString(body.data(), body.size(), "account_password", 64, digest);
    platform::Wipe(digest, sizeof digest);
  }
  Endpoint endpoint;
  endpoint.method = kPost;
  endpoint.path = "/rest-server/login";
  endpoint.body = body.c_str();
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*session, endpoint, reply, 4096, &result->error_code, result->error_message);
  // The body holds the password or its digest, so it is wiped as soon as the request is over,
  // whatever the outcome.
  platform::Wipe(body.data(), body.size());
  const char* text = reply.text.c_str();
  if (code == kOk) {
    sdsc_JsonGetInt(text, "data.account_id", &result->account_id);
    sdsc_JsonGetString(text, "data.account_name", 33, result->account_name);
    sdsc_JsonGetBool(text, "data.is_lifetime_expired", &result->lifetime_expired);
    sdsc_JsonGetBool(text, "data.is_password_changed_by_me", &result->password_changed_by_me);
    sdsc_JsonGetBool(text, "data.is_authenticated_by_remote", &result->authenticated_by_remote);
    sdsc_JsonGetString(text, "data.changed_password_time", 33, result->changed_password_time);
    sdsc_JsonGetString(text, "data.successful_login_time", 33, result->successful_login_time);
    for (int i = 0; i < 3; ++i) {
      sdsc_JsonGetArrayString(text, "data.failure_login_time", i, 33, result->failure_login_times[i]);
      sdsc_JsonGetArrayItemString(text, "data.failure_login", "time", i, 33, result->failed_logins[i].time);
      sdsc_JsonGetArrayItemString(text, "data.failure_login", "ip", i, 41, result->failed_logins[i].address);
    }
    sdsc_JsonGetString(text, "data.successful_login.time", 33, result->last_login_time);
    sdsc_JsonGetString(text, "data.successful_login.ip", 41, result->last_login_address);
    result->op_mode_permission = Permission(text, "data.product_permissions.OP_MODE");
    // The order fixes the meaning of result->permissions: index 0 is OVERVIEW, index 6 RESTART. A
    // change here would give callers the rights of another area.
    static constexpr const char* kPermissions[7] = {
        "data.permissions.OVERVIEW",   "data.permissions.SYSTEM_CONFIGURATION", "data.permissions.PROTOCOL_SETTING",
        "data.permissions.DIAGNOSTIC", "data.permissions.SECURITY",             "data.permissions.MAINTENANCE",
        "data.permissions.RESTART"};
    for (int i = 0; i < 7; ++i) result->permissions[i] = Permission(text, kPermissions[i]);
    sdsc_JsonGetInt(text, "data.groups.id", &result->group_id);
    sdsc_JsonGetString(text, "data.groups.name", 33, result->group_name);
    // Emptied first, so that a reply without a token does not leave the one from an earlier login
    // in use.
    session->token[0] = '\0';
    sdsc_JsonGetString(text, "data.x_xsrf_token", sizeof session->token, session->token);
    // The token goes back in a header line: a line break or other control
    // character in it would add header lines of the device's choosing.
    for (const char* c = session->token; *c != '\0'; ++c) {
      // Accepts 0x21 to 0x7e, printable ASCII without the space; the cast keeps bytes above 0x7f
      // from comparing as negative numbers. One character outside the range drops the whole token,
      // while the login still returns its code.
      if (static_cast<unsigned char>(*c) < 0x21 || static_cast<unsigned char>(*c) > 0x7e) {
        platform::Wipe(session->token, sizeof session->token);
        break;
      }
    }
  } else if (code != kTransferFailed && code != kRefused) {
    sdsc_JsonGetString(text, "error.login_failure_message", 257, result->login_failure_message);
    sdsc_JsonGetBool(text, "error.reach_max_session", &result->max_sessions_reached);
  }
  return code;
}

int sdsc_logout(int slot, sdsc_logout_result* result) {
  sdsc_session* session = sdsc_Session(slot);
  if (session == nullptr) return kBadArgument;
  if (result != nullptr) std::memset(result, 0, sizeof *result);
  sdsc_ResolveApiPath(session->device.get());
  Endpoint endpoint;
  endpoint.method = kPost;
  endpoint.path = "/rest-server/logout";
  endpoint.token = true;
  endpoint.clear_cookies = 1;
  EndpointReply reply;
  // Errors go to locals first because `result` may be null, while the endpoint run is given
  // somewhere to write in either case.
  std::int32_t error_code = 0;
  char error_message[257] = {};
  int code = sdsc_RunEndpoint(*session, endpoint, reply, 4096, &error_code, error_message);
  if (result != nullptr) {
    if (code == kOk) {
      sdsc_JsonGetString(reply.text.c_str(), "data.message", sizeof result->message, result->message);
      platform::Wipe(session->token, sizeof session->token);
    } else if (code != kTransferFailed && code != kRefused) {
      result->error_code = error_code;
      std::memcpy(result->error_message, error_message, sizeof error_message);
    }
  }
  return code;
}

// Asks for what a login page shows, so it needs a session but sets no token. The login failure
// message and the password policy are read only for the versioned form; otherwise those members
// stay zero.
int sdsc_GetLoginInfo(int slot, sdsc_login_page* page) {
  sdsc_session* session = sdsc_Session(slot);
  if (page == nullptr || session == nullptr) return kBadArgument;
  std::memset(page, 0, sizeof *page);
  sdsc_ResolveApiPath(session->device.get());
  Endpoint endpoint;
  endpoint.path = "/rest-server/login-page";
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*session, endpoint, reply);
  // Every status other than success is one failure here.
  if (code == kBadRequest || code == kUnauthorized || code == kForbidden) return kUnexpectedStatus;
  if (code != kOk) return code;
  const char* text = reply.text.c_str();
  sdsc_JsonGetBool(text, "data.should_set_default_account", &page->set_default_account);
  sdsc_JsonGetString(text, "data.login_message", sizeof page->login_message, page->login_message);
  sdsc_JsonGetString(text, "data.server_name", sizeof page->server_name, page->server_name);
  sdsc_JsonGetBool(text, "data.reach_max_session", &page->max_sessions_reached);
  if (IsVersioned(*session->device)) {
    sdsc_JsonGetString(text, "data.login_failure_message", sizeof page->login_failure_message,
                       page->login_failure_message);
    sdsc_JsonGetInt(text, "data.password_policy.strength.password_min_len", &page->password_min_length);
    sdsc_JsonGetBool(text, "data.password_policy.strength.enable_one_digit", &page->one_digit);
    sdsc_JsonGetBool(text, "data.password_policy.strength.enable_mixed_case_letters", &page->mixed_case);
    sdsc_JsonGetBool(text, "data.password_policy.strength.enable_special_character", &page->special_character);
    sdsc_JsonGetBool(text, "data.password_policy.lifetime.enable_lifetime", &page->lifetime_enabled);
    sdsc_JsonGetInt(text, "data.password_policy.lifetime.lifetime_timeout", &page->lifetime_timeout);
  }
  return kOk;
}

}  // namespace plugins::secure
