// The login notification: the message shown at login and the one shown
// after a failed login, on both gateway generations.
#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/family.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/login_settings.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;


}  // namespace

// Cuts each message to what the device kind can hold instead of rejecting a long one. Both
// pointers must be non-null, since their text is read without a check.
int SetNotification(const char* mac, const char* user, const char* password, const char* login,
                    const char* failure) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    const std::size_t limit = kNotificationBuffer - 1;
    // strnlen never looks past 240 bytes, and the copies give the record writable text. They must
    // outlive the frame, because n only points into them.
    std::string first(login, strnlen(login, limit)), second(failure, strnlen(failure, limit));
    gw::dsc_notification n;
    n.login_length = static_cast<std::uint16_t>(first.size());
    n.login = first.data();
    n.failure_length = static_cast<std::uint16_t>(second.size());
    n.failure = second.data();
    return LegacyFrame(*e, user, password, true,
                       [&](int session) { return check_result(gw::dsc_SetLoginNotification(session, &n)); });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_login_message in{}, out{};
    // snprintf cuts the message to the field and always ends it with a zero.
    std::snprintf(in.login_message, sizeof in.login_message, "%s", login);
    std::snprintf(in.login_failure_message, sizeof in.login_failure_message, "%s", failure);
    return check_result(sc::sdsc_SetLoginMsgSetting(session, in, &out));
  });
}

// Collects both messages in zeroed local buffers, whichever generation answers, and delivers them
// only after a successful read.
int GetNotification(const char* mac, const char* user, const char* password, const DeliverNotification& deliver) {
  char login[kNotificationBuffer] = {}, failure[kNotificationBuffer] = {};
  constexpr std::uint16_t kRoom = kNotificationBuffer - 1;
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    // The record points at the local buffers, so the call writes the messages straight into them.
    // Each is announced as 240 bytes, which keeps the last byte free.
    gw::dsc_notification n;
    n.login = login;
    n.failure = failure;
    if (LegacyFrame(*e, user, password, false, [&](int session) {
          return check_result(gw::dsc_GetLoginNotification(session, kRoom, kRoom, &n));
        }) != 0) {
      return -1;
    }
    // The buffers keep a terminator whatever the device announced.
    login[kRoom] = failure[kRoom] = '\0';
  } else if (SecureDeviceEntry* se = find_secure_device_by_mac(mac)) {
    sc::sdsc_login_message m{};
    if (SecureFrame(*se, user, password, [&](int session) {
          return check_result(sc::sdsc_GetLoginMsgSetting(session, &m));
        }) != 0) {
      return -1;
    }
    // A secure device may hold a longer message than the buffer: one of 256 characters is
    // delivered as its first 240. The untouched zeros behind the copy end the text.
    std::memcpy(login, m.login_message, strnlen(m.login_message, kRoom));
    std::memcpy(failure, m.login_failure_message, strnlen(m.login_failure_message, kRoom));
  } else {
    return -1;
  }
  // The pointers are valid only during this call, so a receiver that keeps the messages must copy
  // them.
  deliver(login, failure);
  return 0;
}

}  // namespace plugins::ulvat
