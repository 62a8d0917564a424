// The plain C exports of the short device operations: locate, console and
// SSL switches, restart, name, clock, and the reset to factory settings.
#include <cstdint>
#include <cstdio>

#include "plugins/tessvo/device_utilities.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/tessvo_exports.h"

using namespace plugins::tessvo;

namespace {

// Setters pass their result through here, so a failure code such as -1 reaches the caller as 1 and
// success stays 0. The getters below return the operation's code unchanged, so a caller must test
// both kinds against 0 and not against one fixed failure value.
int32_t Flag(int rc) { return rc != 0 ? 1 : 0; }

}  // namespace

int32_t dll_device_locate(const char* ip, const char* mac, const char* user, const char* password,
                          int32_t option, int32_t duration) {
  int rc = device_locate(MakeKey(ip, mac), user, password, option, duration);
  if (rc != 0) Log("locate error ret = %d\n", rc);
  return Flag(rc);
}

int32_t dll_setConsoleEx(const char* ip, const char* mac, const char* user, const char* password,
                         int32_t value) {
  int rc = setConsoleEx(MakeKey(ip, mac), user, password, value);
  if (rc != 0) Log("set ConsoleEx error\n");
  return Flag(rc);
}

// The callback runs before this function returns and also after a failed read, when both values
// are still 0 unless the operation wrote them. The return code is what tells a real pair of zeros
// from a failure.
int32_t dll_getConsoleEx(tessvo_two_values_cb callback, const char* ip, const char* mac) {
  int32_t first = 0;
  int32_t second = 0;
  int rc = getConsoleEx(MakeKey(ip, mac), &first, &second);
  if (rc != 0) Log("get console ex error\n");
  if (callback) callback(first, second);
  return rc;
}

int32_t dll_setSSLConfig(const char* ip, const char* mac, const char* user, const char* password,
                         int32_t value) {
  int rc = setSSLConfig(MakeKey(ip, mac), user, password, value);
  if (rc != 0) Log("set SSL Config error\n");
  return Flag(rc);
}

// A null callback is accepted: the device is still asked, and the return code is then the whole
// answer.
int32_t dll_getSSLConfig(tessvo_ssl_config_cb callback, const char* ip, const char* mac) {
  int32_t value = 0;
  int rc = getSSLConfig(MakeKey(ip, mac), &value);
  if (rc != 0) Log("get SSL Config error\n");
  if (callback) callback(value);
  return rc;
}

int32_t dll_saveAndRestart(const char* ip, const char* mac, const char* user, const char* password,
                           int32_t mode) {
  int rc = saveAndRestart(MakeKey(ip, mac), user, password, mode);
  if (rc != 0) Log("saveAndRestart error\n");
  return Flag(rc);
}

int32_t dll_setSystemName(const char* ip, const char* mac, const char* user, const char* password,
                          const char* name) {
  int rc = setSystemName(MakeKey(ip, mac), user, password, name);
  if (rc != 0) Log("setSystemInfo error\n");
  return Flag(rc);
}

int32_t dll_getSystemName(tessvo_text_cb callback, const char* ip, const char* mac) {
  // Zero-filled so that a failed read still hands the callback a terminated, empty text. The
  // buffer lives on this stack frame, so the pointer is valid only during the callback; a host
  // that wants to keep the name must copy it there.
  char name[kSystemNameSize] = {};
  int rc = getSystemName(MakeKey(ip, mac), name);
  if (rc != 0) Log("getSystemName error\n");
  if (callback) callback(name);
  return rc;
}

int32_t dll_setSystemDateTime(const char* ip, const char* mac, const char* user, const char* password,
                              const char* text) {
  int rc = setSystemDateTime(MakeKey(ip, mac), user, password, text);
  if (rc != 0) Log("setSystemDateTime error\n");
  return Flag(rc);
}

// The reset_all value goes to the operation as it came, with no range check here.
int32_t dll_setToFactoryDefault(const char* ip, const char* mac, const char* user, const char* password,
                                int32_t reset_all) {
  int rc = setToFactoryDefault(MakeKey(ip, mac), user, password, reset_all);
  if (rc != 0) Log("setToFactoryDefault error\n");
  return Flag(rc);
}
