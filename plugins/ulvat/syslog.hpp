#pragma once
// Where a gateway sends its log messages and which kinds of events it logs,
// on both gateway generations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace plugins::ulvat {

// The arguments of a syslog write in the host's order. A legacy device
// takes L, S and server 1; a secure one S, T and both servers.
struct SyslogWrite {
  std::int32_t legacy_flags = 0;  // L
  std::int32_t syslog_mask = 0;   // S
  const char* server1 = "";
  std::int32_t port1 = 0;
  std::int32_t trap_mask = 0;  // T
  const char* server2 = "";
  std::int32_t port2 = 0;
  std::int32_t enable1 = 0, tls1 = 0, enable2 = 0, tls2 = 0;
};
int SetSyslog(const char* mac, const char* user, const char* password, const SyslogWrite& w);

// The 24 result texts in the order of the JNI callback; an empty place is
// one the device's generation does not have.
inline constexpr std::size_t kSyslogTexts = 24;
using SyslogTexts = std::array<std::optional<std::string>, kSyslogTexts>;
// The C form of a legacy read still delivers when a server row or the event
// words are missing (what was not read counts as off, empty and port 0);
// the JNI form then fails. A failed read fails both.
int GetSyslog(const char* mac, const char* user, const char* password, bool c_form,
              const std::function<void(const SyslogTexts&)>& deliver);
// The C result's 20 texts from the 24: flags "Disable", addresses empty and
// ports "0" in the places the device does not have.
std::array<std::string, 20> SyslogCTexts(const SyslogTexts& texts);

// The secure-only form: one switch per category (System, Network, Security,
// Maintenance, Serial) and two servers.
struct SyslogG2 {
  std::int32_t categories[5] = {};
  std::string server1;
  std::int32_t port1 = 0;
  std::string server2;
  std::int32_t port2 = 0;
};
int SetSyslogG2(const char* mac, const char* user, const char* password, const SyslogG2& w);
// Addresses delivered hold at most 15 characters.
int GetSyslogG2(const char* mac, const char* user, const char* password,
                const std::function<void(const SyslogG2&)>& deliver);

}  // namespace plugins::ulvat
