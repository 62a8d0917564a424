#pragma once
// The device record of a found switch, the get-info exchange on TCP 4000 and
// the text parser that fills the record, and its ODSK_DEV XML form.
#include <cstddef>
#include <cstdint>

#include "plugins/platform/sockets.hpp"

namespace plugins::zorv {

#pragma pack(push, 1)
// Belongs to the C interface: 1240 bytes, little-endian.
struct zorv_odsk_dev {
  std::uint32_t ip;  // network byte order
  char modelname[40];
  char mac[20];
  std::uint32_t host;  // network byte order
  std::uint16_t serial;
  std::uint16_t status;
  std::uint32_t netmask;
  std::uint32_t gateway;
  std::uint32_t dns1;
  std::uint32_t dns2;
  std::uint8_t svrflag;
  std::uint8_t reserved1[3];
  std::uint32_t ipflag;
  char name[31];
  char location[81];
  char info_text[1024];
  std::uint8_t reserved2[8];
};
#pragma pack(pop)
static_assert(sizeof(zorv_odsk_dev) == 1240);
static_assert(offsetof(zorv_odsk_dev, svrflag) == 88 && offsetof(zorv_odsk_dev, name) == 96 &&
              offsetof(zorv_odsk_dev, location) == 127 && offsetof(zorv_odsk_dev, info_text) == 208);

inline constexpr std::uint16_t kConsolePort = 4000;
inline constexpr std::size_t kInfoTextMax = 1023;

int ConsoleOpen(std::uint32_t address, platform::Socket* out);
int ConsoleGetInfo(platform::Socket s, char* buffer, std::size_t max_length);
int getInfoProc(std::uint32_t address, char* buffer);
int tcp_get_info(zorv_odsk_dev* record, int timeout_ms);
int parse_unicast_search_dev(const char* text, zorv_odsk_dev* record);
void normalize_mac_text(char* mac);
void write_odsk_dev(const zorv_odsk_dev* record, std::size_t capacity, char* out, std::size_t* position);

// Leading "0"s skipped, decimal digits up to the first other character, low
// 16 bits; nothing left gives 0.
std::uint16_t ParseSerial(const char* text);

}  // namespace plugins::zorv
