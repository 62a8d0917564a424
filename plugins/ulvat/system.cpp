// Identity texts, clock, factory defaults, restart, and the date-time and
// service settings of secure gateways.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/writes.hpp"
#include "plugins/platform/cdata.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/login_settings.hpp"
#include "plugins/secure-client/services.hpp"
#include "plugins/secure-client/system.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/record.hpp"
#include "plugins/ulvat/state.hpp"
#include "plugins/ulvat/system.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;

// Reads and writes names, clock, factory defaults, restart and service settings of gateways.
// Functions look the device up by MAC address, legacy first where both generations are served, and
// do their device calls in a LegacyFrame or SecureFrame callback. Settings that are changed only
// in part are read first in the same session, altered and written back, so that untouched fields
// survive. Values needed after the session live outside the callback, and deliver runs only once
// the frame has succeeded. The two SNMP texts lie side by side: contact fills bytes 44 to 83,
// location starts at 84.
constexpr std::size_t kContactAt = 44, kLocationAt = 84, kSnmpText = 40;

// Reads up to the first zero byte or the field's end, so it also takes a text that fills all its
// bytes, as PutField may write one.
std::string Field(const std::uint8_t* at, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), size));
}

// Clears the field so that no tail of a longer old text remains. A text of full length is stored
// without a terminator, and longer ones are cut; `text` must not be null.
void PutField(std::uint8_t* at, std::size_t size, const char* text) {
  std::memset(at, 0, size);
  std::memcpy(at, text, strnlen(text, size));
}

// The decimal digits at the start of a text, cut to 16 bits.
int Leading(const std::string& text) { return static_cast<std::uint16_t>(std::atoi(text.c_str())); }

// Gives one part more than there are separators, keeping empty ones, so even an empty text yields
// one empty part. On the last part `end` is npos, and substr cuts the oversized length at the end
// of the text.
std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(at, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// A part that is missing or does not start with a number counts as 0, so a date without a clock
// becomes midnight. Text after the digits is ignored: "30Z" gives 30.
int Part(const std::vector<std::string>& parts, std::size_t i) { return i < parts.size() ? Leading(parts[i]) : 0; }

}  // namespace

int GetSystemSetting(char* ip_out, const char* mac, const char* user, const char* password, bool c_form,
                     const DeliverText& deliver) {
  using platform::CdataText;
  char text[2048];
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    if (!c_form) debug_print("get system setting");
    // Filled from the device list before the session is opened, so the address is set even if the
    // reads then fail. The buffer must hold 16 bytes, enough for a dotted IPv4 address and its
    // terminator. The secure branch leaves it untouched.
    if (ip_out != nullptr) std::snprintf(ip_out, 16, "%s", address_text(e->device.address).c_str());
    std::uint8_t snmp[gw::kSnmpRecordSize] = {};
    char name[40] = {};
    if (LegacyFrame(*e, user, password, false, [&](int session) {
          if (check_result(gw::dsc_GetSNMP(session, snmp)) != 0) return -1;
          return check_result(gw::dsc_GetName(session, name));
        }) != 0) {
      return -1;
    }
    // A CDATA section ends at the first closing mark inside its text, so device texts go through
    // CdataText before they are placed here. The two generations deliver different elements:
    // contact and location here, description for a secure device.
    std::snprintf(text, sizeof text,
                  "<Ulvat_DEV><name><![CDATA[%s]]></name><contact><![CDATA[%s]]></contact>"
                  "<location><![CDATA[%s]]></location></Ulvat_DEV>",
                  CdataText(name, sizeof name).c_str(), CdataText(Field(snmp + kContactAt, kSnmpText)).c_str(),
                  CdataText(Field(snmp + kLocationAt, kSnmpText)).c_str());
    deliver(text);
    return 0;
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  debug_print("get system setting");
  // Declared outside the callback because the text is put together after the session has ended.
  sc::sdsc_general_setting general{};
  if (SecureFrame(*se, user, password,
                  [&](int session) { return check_result(sc::sdsc_GetGeneralSetting(session, &general)); }) != 0) {
    return -1;
  }
  std::snprintf(text, sizeof text,
                "<Ulvat_DEV><name><![CDATA[%s]]></name><description><![CDATA[%s]]></description></Ulvat_DEV>",
                CdataText(general.name, sizeof general.name).c_str(),
                CdataText(general.description, sizeof general.description).c_str());
  deliver(text);
  return 0;
}

int SetSystemSetting(const char* mac, char* name_buffer, const SystemTexts& t, const char* user,
                     const char* password, bool c_form) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    return LegacyFrame(*e, user, password, true, [&](int session) {
      char current[41] = {};
      std::string name = t.name;
      // The current name is read whatever the flag says, since the call stands first in the
      // condition. With a flag of 0 that name is written back, and the C caller gets it in
      // name_buffer, which must hold 41 bytes.
      if (check_result(gw::dsc_GetName(session, current)) == 0 && t.name_flag == 0) {
        name = current;
        if (c_form && name_buffer != nullptr) std::snprintf(name_buffer, 41, "%s", current);
      }
      std::uint8_t snmp[gw::kSnmpRecordSize] = {};
      // The whole record is fetched because it is also written whole; only the contact and
      // location fields with a positive flag are replaced, and the other bytes go back as they
      // came.
      bool have_snmp = check_result(gw::dsc_GetSNMP(session, snmp)) == 0;
      if (have_snmp && t.contact_flag > 0) PutField(snmp + kContactAt, kSnmpText, t.contact);
      if (have_snmp && t.location_flag > 0) PutField(snmp + kLocationAt, kSnmpText, t.location);
      if (c_form) {
        debug_print("name:%s", name.c_str());
        debug_print("contact:%s", Field(snmp + kContactAt, kSnmpText).c_str());
        debug_print("location:%s", Field(snmp + kLocationAt, kSnmpText).c_str());
      }
      // The name is written before the SNMP record, so a failure here leaves contact and location
      // as they were.
      if (check_result(gw::dsc_SetName(session, name.c_str())) != 0) {
        if (c_form) debug_print("fail name:%s", name.c_str());
        return -1;
      }
      // Without a successful read the record would be all zeros, and writing it would wipe the
      // device's SNMP settings. The name has already been written at this point, so -1 does not
      // mean that nothing changed.
      if (!have_snmp || check_result(gw::dsc_SetSNMP(session, snmp)) != 0) return -1;
      if (c_form) debug_print("name:%s", name.c_str());
      return 0;
    });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_general_setting input{};
    std::snprintf(input.name, sizeof input.name, "%s", t.name);
    std::snprintf(input.description, sizeof input.description, "%s", t.description);
    // The C form writes both given texts as they are and ignores the flags. The JNI form reads the
    // current setting and keeps each text whose flag is 0 or negative; if that read fails, nothing
    // is written.
    if (!c_form) {
      sc::sdsc_general_setting current{};
      if (check_result(sc::sdsc_GetGeneralSetting(session, &current)) != 0) return -1;
      // Both structures have the same type, so the complete field can be copied, terminator
      // included.
      if (t.name_flag <= 0) std::memcpy(input.name, current.name, sizeof input.name);
      if (t.description_flag <= 0) std::memcpy(input.description, current.description, sizeof input.description);
    }
    sc::sdsc_general_setting reply{};
    return check_result(sc::sdsc_SetGeneralSetting(session, &input, &reply));
  });
}

int SetTime(const char* mac, const char* time, const char* user, const char* password) {
  // The values start at 0, and those sscanf does not reach stay 0. For "2024-5-17,13:45:30,(5)"
  // the first six become date and time; the number in brackets is printed but not sent to the
  // device.
  int v[7] = {};
  std::sscanf(time, "%d-%d-%d,%d:%d:%d,(%d)", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
  console_print("%d-%d-%d,%d:%d:%d,(%d)", v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  LegacyDeviceEntry* e = find_device_by_mac(mac);
  if (e == nullptr) return -1;
  // Year, month, day of week (left 0), day, hour, minute, second, ms.
  const std::uint16_t fields[8] = {static_cast<std::uint16_t>(v[0]), static_cast<std::uint16_t>(v[1]), 0,
                                   static_cast<std::uint16_t>(v[2]), static_cast<std::uint16_t>(v[3]),
                                   static_cast<std::uint16_t>(v[4]), static_cast<std::uint16_t>(v[5]), 0};
  std::uint8_t record[16];
  for (int i = 0; i < 8; ++i) {
    // Each value takes two bytes, low byte first, whatever the host's byte order: the year 2024 is
    // 0x07E8 and is stored as E8 07.
    record[2 * i] = static_cast<std::uint8_t>(fields[i]);
    record[2 * i + 1] = static_cast<std::uint8_t>(fields[i] >> 8);
  }
  return LegacyFrame(*e, user, password, true, [&](int session) {
    if (check_result(gw::dsc_SetTime(session, record)) != 0) {
      console_print("error11");
      return -1;
    }
    // Setting the clock ends with a save and restart of the gateway, so callers must expect it to
    // drop out for a while. The restart is not requested when the time was refused.
    return check_result(gw::dsc_SaveAndRestart(session));
  });
}

int GetTime(const char* mac) {
  LegacyDeviceEntry* e = find_device_by_mac(mac);
  if (e == nullptr) return -1;
  return LegacyFrame(*e, nullptr, nullptr, false, [&](int session) {
    std::uint32_t first = 0, second = 0;
    if (check_result(gw::dsc_GetTimeZone(session, &first, &second)) == 0) return 0;
    console_print("error");
    return -1;
  });
}

// A legacy device is reset first and then saved and restarted, and the second step is left out if
// the first fails; keep_ip has no effect there. A secure device gets keep_ip unchanged in a single
// call.
int SetDefault(const char* mac, const char* user, const char* password, std::int32_t keep_ip) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    return LegacyFrame(*e, user, password, true, [&](int session) {
      if (check_result(gw::dsc_SetToFactoryDefault(session)) != 0) return -1;
      return check_result(gw::dsc_SaveAndRestart(session));
    });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_factory_default_result reply{};
    return check_result(sc::sdsc_LoadFactoryDefault(session, keep_ip, &reply));
  });
}

// On a legacy device this is the same save-and-restart call that ends SetTime and SetDefault;
// secure devices have a restart call of their own.
int Reboot(const char* mac, const char* user, const char* password) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    return LegacyFrame(*e, user, password, true,
                       [&](int session) { return check_result(gw::dsc_SaveAndRestart(session)); });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_restart_result reply{};
    return check_result(sc::sdsc_RestartDevice(session, &reply));
  });
}

int SetDateTimeG2(const char* mac, const char* user, const char* password, const char* date_time, const char* zone_id,
                  const char* server) {
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  std::string text = date_time;
  std::size_t space = text.find(' ');
  // Without a space the whole text is the date and the clock is empty. The space itself belongs to
  // neither half.
  std::string date = text.substr(0, space), clock = space == std::string::npos ? "" : text.substr(space + 1);
  int result = SecureFrame(*se, user, password, [&](int session) {
    // Read before the write because the new parameters take the zone index and the interval from
    // it; the caller supplies neither. If the read fails, the clock is left alone.
    auto current = std::make_unique<sc::sdsc_time_setting>();
    if (check_result(sc::sdsc_GetTimeSetting(session, current.get())) != 0) return -1;
    console_print("sys_date: %s\n", date.c_str());
    console_print("sys_time: %s\n", clock.c_str());
    auto d = Split(date, '/'), t = Split(clock, ':');
    console_print("y: %d, m: %d, d: %d\n", Part(d, 0), Part(d, 1), Part(d, 2));
    console_print("h: %d, m: %d, s: %d\n", Part(t, 0), Part(t, 1), Part(t, 2));
    sc::sdsc_time_setting_param param{};
    // Pads the parts to a fixed width: "2024/5/17 9:05:30" becomes "2024-05-17T09:05:30".
    std::snprintf(param.datetime, sizeof param.datetime, "%04d-%02d-%02dT%02d:%02d:%02d", Part(d, 0), Part(d, 1),
                  Part(d, 2), Part(t, 0), Part(t, 1), Part(t, 2));
    param.zone_index = current->zone_index;
    param.interval = current->interval;
    std::snprintf(param.zone_id, sizeof param.zone_id, "%.33s", zone_id);
    // The whole server name, as far as its field reaches.
    std::snprintf(param.server, sizeof param.server, "%s", server);
    // The time server is switched on exactly when a name is given; an empty one turns it off.
    // `server` must therefore point to a text, never be null.
    param.active = server[0] != '\0' ? 1 : 0;
    auto reply = std::make_unique<sc::sdsc_time_setting>();
    return check_result(sc::sdsc_SetTimeSetting(session, &param, reply.get()));
  });
  std::fflush(stdout);
  return result;
}

int GetDateTimeG2(const char* mac, const char* user, const char* password,
                  const std::function<void(const std::string&, int, const std::string&)>& deliver) {
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  // Kept outside the callback since the zone index and the server are taken from it after the
  // session.
  auto current = std::make_unique<sc::sdsc_time_setting>();
  std::string text;
  int result = SecureFrame(*se, user, password, [&](int session) {
    if (sc::sdsc_GetTimeSetting(session, current.get()) != sc::kOk) {
      console_print("sdsc_GetTimeSetting fail = %d\n", -1);
      return check_result(-1);
    }
    std::string value(current->datetime, strnlen(current->datetime, sizeof current->datetime));
    std::size_t at = value.find('T');
    // Splits at the T between date and time. A value without one is treated as a date alone, and
    // its time parts become 0.
    std::string date = value.substr(0, at), clock = at == std::string::npos ? "" : value.substr(at + 1);
    console_print("sys_date: %s\n", date.c_str());
    console_print("sys_time: %s\n", clock.c_str());
    auto d = Split(date, '-'), t = Split(clock, ':');
    console_print("y: %d, m: %d, d: %d\n", Part(d, 0), Part(d, 1), Part(d, 2));
    console_print("h: %d, m: %d, s: %d\n", Part(t, 0), Part(t, 1), Part(t, 2));
    char formed[64];
    // "2024-05-17T09:05:30" is delivered as "2024/05/17 09:05:30:", with the closing colon as part
    // of the text. A zone suffix such as "+08:00" is dropped, because only the leading digits of
    // the third clock part are used.
    std::snprintf(formed, sizeof formed, "%d/%02d/%02d %02d:%02d:%02d:", Part(d, 0), Part(d, 1), Part(d, 2),
                  Part(t, 0), Part(t, 1), Part(t, 2));
    text = formed;
    console_print("sdsc_GetTime = %s\n", formed);
    return 0;
  });
  if (result != 0) return -1;
  // At most 16 characters of the server name are delivered, even if the device's field holds more.
  // strnlen also bounds the read when no terminator lies within them.
  deliver(text, current->zone_index, std::string(current->server, strnlen(current->server, 16)));
  std::fflush(stdout);
  return 0;
}

int SetServicesG2(const char* mac, const char* user, const char* password, const ServiceSwitches& s) {
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  int result = SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_system_service current{};
    if (check_result(sc::sdsc_GetSystemService(session, &current)) != 0) return -1;
    // Starts from the device's present services so that switches not named in ServiceSwitches keep
    // their values. The caller's `utility` goes to the field zorv_command.
    sc::sdsc_system_service desired = current;
    desired.https = s.https;
    desired.snmp_agent = s.snmp_agent;
    desired.zorv_command = s.utility;
    desired.beeper = s.beeper;
    desired.reset_button = s.reset_button;
    sc::sdsc_system_service reply{};
    int status = check_result(sc::sdsc_SetSystemService(session, desired, &reply));
    sc::sdsc_login_session login{};
    login.max_login_user = s.max_login_user;
    login.auto_logout_time = s.auto_logout_time;
    sc::sdsc_login_session echoed{};
    // The login limits are a separate setting and are written even if the service switches were
    // refused. A failure of either write makes the result nonzero, so one of the two may have
    // taken effect.
    if (check_result(sc::sdsc_SetLoginSession(session, login, &echoed)) != 0) status = -1;
    return status;
  });
  std::fflush(stdout);
  return result;
}

int GetServicesG2(const char* mac, const char* user, const char* password,
                  const std::function<void(const ServiceSwitches&)>& deliver) {
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  ServiceSwitches s;
  int result = SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_system_service current{};
    if (sc::sdsc_GetSystemService(session, &current) != sc::kOk) {
      console_print("sdsc_GetSystemService fail = %d\n", -1);
      return check_result(-1);
    }
    sc::sdsc_login_session login{};
    if (check_result(sc::sdsc_GetLoginSession(session, &login)) != 0) return -1;
    // The values are matched by position, so this list must follow the member order of
    // ServiceSwitches; the members share one type, and a swapped pair would compile unnoticed. It
    // is filled only after both reads have succeeded.
    s = ServiceSwitches{current.https, current.snmp_agent, current.zorv_command, current.beeper,
                        current.reset_button, login.max_login_user, login.auto_logout_time};
    return 0;
  });
  if (result != 0) return -1;
  // Runs after the session has ended, so the caller's function gets a finished copy and does not
  // hold the device session open.
  deliver(s);
  std::fflush(stdout);
  return 0;
}

}  // namespace plugins::ulvat
