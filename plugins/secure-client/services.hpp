/*
 * Declares the service, locate and factory-reset calls with their plain, fixed-size records. The
 * caller owns the output record; the sdsc_ calls clear it before they send, while the steps
 * declared last add to it. The service record is both wish and answer, so a caller can read it,
 * change a member and hand it back.
 */
#pragma once
// Locate, the on/off switches of a secure device's services, and the reset
// to factory settings.
#include <cstdint>

namespace plugins::secure {

struct sdsc_locate_param {
  std::int32_t locate_option;
  std::int32_t duration;
};

struct sdsc_action_result {
  // Room for 256 characters and the terminator.
  char response[257];
  std::int32_t error_code;
  char error_message[257];
};

struct sdsc_factory_default_result {
  char response[257];
  std::int32_t error_code;
  char error_message[257];
  char redirect_address[41];
  std::int32_t estimated_restart_time;
};

// A 0 means off or not reported, since the record starts zeroed. http, ping and sd_card_enable are
// filled only for the empty-path form; serial_console, wins, gratuitous_arp and beeper only for
// the versioned one.
struct sdsc_system_service {
  std::int32_t http;
  std::int32_t https;
  std::int32_t ping;
  std::int32_t sd_card_enable;
  std::int32_t zorv_command;
  std::int32_t reset_button;
  std::int32_t snmp_agent;
  std::int32_t lldp;
  std::int32_t serial_console;
  std::int32_t wins;
  std::int32_t gratuitous_arp;
  std::int32_t beeper;
  std::int32_t error_code;
  char error_message[257];
};

int sdsc_SetLocate(int session, sdsc_locate_param param, sdsc_action_result* result);
int sdsc_GetSystemService(int session, sdsc_system_service* service);
// Each switch that is sent takes its value from `desired`, so a member left at 0 goes out as off;
// start from a record just read.
int sdsc_SetSystemService(int session, sdsc_system_service desired, sdsc_system_service* service);
int sdsc_LoadFactoryDefault(int session, std::int32_t keep_ip_setting, sdsc_factory_default_result* result);

// The steps of the service operations; each writes into the record without
// clearing it.
int GetServiceList(int session, sdsc_system_service* service);
int SetServiceList(int session, const sdsc_system_service& desired, sdsc_system_service* service);
int GetConsoleService(int session, sdsc_system_service* service);
int SetConsoleService(int session, const sdsc_system_service& desired, sdsc_system_service* service);
int GetSDcardService(int session, sdsc_system_service* service);
int SetSDcardService(int session, const sdsc_system_service& desired, sdsc_system_service* service);
int GetZorvCommandService(int session, sdsc_system_service* service);
int SetZorvCommandService(int session, const sdsc_system_service& desired, sdsc_system_service* service);
int GetSNMPService(int session, sdsc_system_service* service);
int SetSNMPService(int session, const sdsc_system_service& desired, sdsc_system_service* service);
int GetLLDPService(int session, sdsc_system_service* service);
int SetLLDPService(int session, const sdsc_system_service& desired, sdsc_system_service* service);

}  // namespace plugins::secure
