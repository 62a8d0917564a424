#pragma once
// Identity texts, clock, factory defaults and restart of a gateway, and the
// date-time and service settings of secure gateways.
#include <cstdint>
#include <functional>
#include <string>

#include "plugins/ulvat/operations.hpp"

namespace plugins::ulvat {

struct SystemTexts {
  const char* name = "";
  const char* contact = "";
  const char* location = "";
  const char* description = "";
  int name_flag = 0, contact_flag = 0, location_flag = 0;
  int description_flag = 1;  // the JNI form only
};

struct ServiceSwitches {
  std::int32_t https = 0, snmp_agent = 0, utility = 0, beeper = 0, reset_button = 0;
  std::int32_t max_login_user = 0, auto_logout_time = 0;
};

int GetSystemSetting(char* ip_out, const char* mac, const char* user, const char* password, bool c_form,
                     const DeliverText& deliver);
// `name_buffer` (C form, may be null) receives the kept current name.
int SetSystemSetting(const char* mac, char* name_buffer, const SystemTexts& texts, const char* user,
                     const char* password, bool c_form);
int SetTime(const char* mac, const char* time, const char* user, const char* password);
int GetTime(const char* mac);
int SetDefault(const char* mac, const char* user, const char* password, std::int32_t keep_ip);
int Reboot(const char* mac, const char* user, const char* password);
int SetDateTimeG2(const char* mac, const char* user, const char* password, const char* date_time,
                  const char* zone_id, const char* server);
int GetDateTimeG2(const char* mac, const char* user, const char* password,
                  const std::function<void(const std::string& date_time, int zone_index, const std::string& server)>&
                      deliver);
int SetServicesG2(const char* mac, const char* user, const char* password, const ServiceSwitches& switches);
int GetServicesG2(const char* mac, const char* user, const char* password,
                  const std::function<void(const ServiceSwitches&)>& deliver);

}  // namespace plugins::ulvat
