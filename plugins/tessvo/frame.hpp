#pragma once
// The frame of every device operation: find the device by IP and MAC text
// (legacy list first), refresh a legacy summary, attach, log in as the
// device or operation demands, run the operation's calls, log out, detach.
#include <functional>

namespace plugins::tessvo {

// How the legacy path logs in.
enum class LegacyLogin {
  kByLevel,  // levels 0, 1, 3: account login; level 2: password login
  kNone,
  kPassword,  // dsc_Login always
  kAccount,   // dsc_SetLogin_Ex always
};

// The key of the host: the IP text (at most 15 characters, compared whole)
// and the MAC text (at most 19 characters, compared in its first 12).
struct DeviceKey {
  char ip[16] = {};
  char mac[20] = {};
};
DeviceKey MakeKey(const char* ip, const char* mac);

// The operation's client calls on an attached (and logged-in) session;
// 0 for success. An empty secure function means no secure path.
struct OperationCalls {
  LegacyLogin legacy_login = LegacyLogin::kByLevel;
  std::function<int(int handle)> legacy;
  std::function<int(int session)> secure;
};

// Where the key's device sits in the legacy or secure list; -1 when absent.
int LegacyIndex(const DeviceKey& key);
int SecureIndex(const DeviceKey& key);

// The operation's time-out, recorded and used by no exchange.
void RecordOperationTimeout(int timeout_ms);
int OperationTimeout();

// 0 or -1 (or what the calls return when not 0).
int RunOperation(const DeviceKey& key, const char* user, const char* password, const OperationCalls& calls);
// The secure path only: the device is taken from the secure list even when
// the legacy list holds it too; -1 when the secure list does not.
int RunSecureOperation(const DeviceKey& key, const char* user, const char* password,
                       const std::function<int(int session)>& call);

}  // namespace plugins::tessvo
