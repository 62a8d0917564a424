#pragma once
// The frame of every device operation: the device by MAC text, a legacy or
// secure session, the login, the operation's calls, the logout and the
// release; 0 or -1 with the reason in the last-error text.
#include <functional>

#include "plugins/ulvat/lists.hpp"

namespace plugins::ulvat {

// The operation's calls on an open session: 0, or -1 after writing the
// reason.
using SessionCalls = std::function<int(int session)>;

int login_device(int session, const LegacyDeviceEntry& e, const char* user, const char* password);
int login_secure_device(int session, const char* user, const char* password);

// Attach; login when asked; the calls (skipped after a failed login);
// logout after a login attempt; detach. -1 when any step failed.
int LegacyFrame(LegacyDeviceEntry& e, const char* user, const char* password, bool login, const SessionCalls& calls);
// Attach, login, the calls, detach.
int SecureFrame(SecureDeviceEntry& e, const char* user, const char* password, const SessionCalls& calls);

// Attaches a legacy device with the session timing of the settings.
int AttachLegacy(LegacyDeviceEntry& e, int* session);

}  // namespace plugins::ulvat
