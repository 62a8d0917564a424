/*
 * Runs a caller's function inside a device session that is opened and closed around it.
 * RunOperation looks the key up in the legacy list first and hands the index to LegacyPath; only a
 * key absent there goes on to SecurePath, so a failed legacy attempt is not repeated on the secure
 * side. Both paths go through attach, login, call, logout and detach in that order and return -1
 * when attach or login fails. The device lists are shared state, read through Lists() by index.
 */
#include "plugins/tessvo/frame.hpp"

#include <cstdio>
#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/login.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo {

namespace {

int operation_timeout = 0;

// The first match wins. Only 12 MAC characters count, so 001122334455 also finds a node whose text
// goes on after those digits, while a shorter key matches only a node text that ends at the same
// place.
template <typename Node>
int FindNode(const std::vector<Node>& nodes, const DeviceKey& key) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (std::strcmp(nodes[i].ip, key.ip) == 0 && std::strncmp(nodes[i].mac, key.mac, 12) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

int LegacyPath(std::size_t i, const char* user, const char* password, const OperationCalls& calls) {
  // A failed refresh is only logged; the attach then works with what the lists already hold.
  if (update_zorv_device(i) == -1) Log("Something wrong with update_zorv_device\n");
  DeviceLists& l = Lists();
  int handle = -1;
  // The index was found in zorv_device_list but is used on dsc_device_list, so the two must keep
  // the same order and length. SecurePath relies on the same pairing of sds_device_list and
  // sds_info_list.
  int rc = legacy::dsc_Attach(&l.dsc_device_list[i], &handle);
  if (rc != legacy::kOk) {
    Log("dsc_Attach fail = %d\n", rc);
    return -1;
  }
  LegacyLogin login = calls.legacy_login;
  if (login == LegacyLogin::kByLevel) {
    // Read after the refresh, so a changed level counts at once. Level 2 gives the password login,
    // level 3 the account login, and a level such as 4 no login at all: the call then runs on a
    // session that is only attached.
    int level = l.zorv_device_list[i].security_level;
    login = level == 2 ? LegacyLogin::kPassword
            : (level == 0 || level == 1 || level == 3) ? LegacyLogin::kAccount
                                                       : LegacyLogin::kNone;
  }
  // strlen below cannot take a null pointer, so missing credentials become empty texts.
  const char* u = user ? user : "";
  const char* p = password ? password : "";
  bool logged_in = false;
  int result = 0;
  if (login == LegacyLogin::kAccount) {
    rc = legacy::dsc_SetLogin_Ex(handle, static_cast<std::uint16_t>(std::strlen(u)), u, 0, 0, p);
    if (rc != legacy::kOk) {
      Log("dsc_SetLogin_Ex fail = %d\n", rc);
      result = -1;
    }
    logged_in = rc == legacy::kOk;
  } else if (login == LegacyLogin::kPassword) {
    rc = legacy::dsc_Login(handle, p);
    if (rc != legacy::kOk) {
      Log("dsc_Login fail = %d\n", rc);
      result = -1;
    }
    logged_in = rc == legacy::kOk;
  }
  // A failed login has set result to -1, which skips the call. With no legacy function the result
  // stays 0, so attaching and logging in count as success.
  if (result == 0 && calls.legacy) result = calls.legacy(handle);
  // Logout needs the handle, so it comes before the detach, and only after a login that succeeded.
  if (logged_in) legacy::dsc_Logout(handle);
  legacy::dsc_Detach(handle);
  return result;
}

int SecurePath(std::size_t i, const char* user, const char* password,
               const std::function<int(int session)>& call) {
  int session = -1;
  int rc = secure::sdsc_Attach(&Lists().sds_info_list[i], &session);
  // The secure client reports success as 1, unlike the 0 of the operation's own calls.
  if (rc != 1) {
    Log("sdsc_Attach fail = %d\n", rc);
    return -1;
  }
  int result = -1;
  rc = sds_login(session, user, password);
  if (rc != 1) {
    Log("sdsc_login fail = %d\n", rc);
  } else {
    result = call(session);
    secure::sdsc_logout_result out{};
    secure::sdsc_logout(session, &out);
  }
  secure::sdsc_Detach(session);
  return result;
}

}  // namespace

DeviceKey MakeKey(const char* ip, const char* mac) {
  DeviceKey key;
  CopyText(key.ip, ip);
  CopyText(key.mac, mac);
  return key;
}

int LegacyIndex(const DeviceKey& key) { return FindNode(Lists().zorv_device_list, key); }
int SecureIndex(const DeviceKey& key) { return FindNode(Lists().sds_device_list, key); }

void RecordOperationTimeout(int timeout_ms) { operation_timeout = timeout_ms; }
int OperationTimeout() { return operation_timeout; }

int RunOperation(const DeviceKey& key, const char* user, const char* password, const OperationCalls& calls) {
  DeviceLists& l = Lists();
  int result = -1;
  if (int i = FindNode(l.zorv_device_list, key); i >= 0) {
    result = LegacyPath(static_cast<std::size_t>(i), user, password, calls);
  } else if (calls.secure) {
    if (int k = FindNode(l.sds_device_list, key); k >= 0)
      result = SecurePath(static_cast<std::size_t>(k), user, password, calls.secure);
  }
  std::fflush(stdout);
  return result;
}

int RunSecureOperation(const DeviceKey& key, const char* user, const char* password,
                       const std::function<int(int session)>& call) {
  int result = -1;
  if (int k = FindNode(Lists().sds_device_list, key); k >= 0)
    result = SecurePath(static_cast<std::size_t>(k), user, password, call);
  std::fflush(stdout);
  return result;
}

}  // namespace plugins::tessvo
