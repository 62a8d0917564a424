// Syslog servers and the logged event categories: the server row and the
// two system-log words of a legacy gateway, the remote-log servers and the
// event policy's remote-log and SNMP-trap jobs of a secure one.
#include "plugins/ulvat/syslog.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/family.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/logging.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;

// Reads and writes remote-log servers and logged event categories on two gateway generations.
// SetSyslog and GetSyslog look the MAC address up among legacy devices first and secure ones
// second, then hand over to the helper for that generation; the G2 pair looks only among secure
// devices. Device calls run inside the callback given to LegacyFrame or SecureFrame, which
// supplies the session number. Changes are read-modify-write: the event words or the event policy
// must be read in the same session before they are altered and sent back. Reads call the caller's
// deliver function only after the frame has succeeded.
constexpr std::size_t kRowPortAt = 4, kRowAddressAt = 6, kRowAddressSize = 128;
// The part of each system-log word that a legacy write may change and a read reports; the bits
// above it belong to the device and are carried over.
constexpr std::uint32_t kLegacyBits = 0x7;

// Event groups of a category: the group name begins with the category's.
struct Category {
  const char* name;
  std::uint32_t bit;  // of the write's masks
};
// The bits are not consecutive: 0x04 selects none of these categories, so setting it in a secure
// write changes nothing, while a legacy write does pass it on through kLegacyBits.
constexpr Category kSystem{"System", 0x01}, kNetwork{"Network", 0x02}, kSecurity{"Security", 0x08},
    kMaintenance{"Maintenance", 0x10};

// Compares as many characters as the category has, case included. A group name shorter than the
// category cannot match, because its terminating zero already differs.
bool InCategory(const sc::sdsc_event_group& g, const char* category) {
  return std::strncmp(g.name, category, std::strlen(category)) == 0;
}

const char* Flag(bool on) { return on ? "Enable" : "Disable"; }

// Stops at the first zero byte or after `size` bytes, so a field that is filled to its end without
// a terminator is still read within its bounds.
std::string Field(const char* at, std::size_t size) { return std::string(at, strnlen(at, size)); }

// A zero-filled text field of `size` bytes holds at most size - 1
// characters.
void CopyText(char* field, std::size_t size, const char* text) {
  // Clearing the field first supplies the terminator and leaves no old bytes after a short text. A
  // null text gives an empty field, and `size` must be at least 1, since size - 1 would wrap at 0.
  std::memset(field, 0, size);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, size - 1));
}

// The policy read for a change, released however the change ends.
struct Policy {
  // Both start zeroed, so the destructor may run before either was filled. Do not copy a Policy:
  // the copy would hold the same group pointers and release them a second time.
  sc::sdsc_event_policy read{};
  sc::sdsc_event_policy written{};
  ~Policy() {
    sc::sdsc_FreeEventPolicy(&read);
    sc::sdsc_FreeEventPolicy(&written);
  }
};

// Visits the events of all groups that match the category, in device order, and hands them over by
// reference so that the callback can change the policy in place. A null groups or events pointer
// counts as an empty list whatever its count says.
template <typename F>
void ForEachEvent(sc::sdsc_event_policy& p, const char* category, F&& f) {
  for (int g = 0; g < p.group_count && p.groups != nullptr; ++g) {
    sc::sdsc_event_group& group = p.groups[g];
    if (!InCategory(group, category)) continue;
    for (int e = 0; e < group.event_count && group.events != nullptr; ++e) f(group.events[e]);
  }
}

// A job the event does not have counts as off; the count and the pointer are tested before the
// element is touched.
bool JobOn(const sc::sdsc_event& e, int job) {
  return e.job_count > job && e.jobs != nullptr && e.jobs[job].enable;
}

int SetLegacySyslog(LegacyDeviceEntry& e, const char* user, const char* password, const SyslogWrite& w) {
  std::uint8_t row[gw::kSyslogRowSize] = {};
  const auto port = static_cast<std::uint16_t>(w.port1);
  // The port goes in low byte first, independent of the host's byte order: 1514 is 0x05EA and is
  // stored as EA 05. GetLegacySyslog puts it together again the same way.
  row[kRowPortAt] = static_cast<std::uint8_t>(port);
  row[kRowPortAt + 1] = static_cast<std::uint8_t>(port >> 8);
  CopyText(reinterpret_cast<char*>(row + kRowAddressAt), kRowAddressSize, w.server1);
  return LegacyFrame(e, user, password, true, [&](int session) {
    int result = 0;
    // The server row is written only when a legacy flag is given; otherwise the device keeps its
    // present server. A failed row write is remembered in the result but does not stop the update
    // of the words.
    if (w.legacy_flags > 0 && check_result(gw::dsc_SetSyslogServer(session, 1, row)) != 0) result = -1;
    std::uint16_t count = 0;
    std::uint32_t words[2] = {};
    // Both words are needed, because each is merged with what the device already holds. With fewer
    // than two there is nothing to merge into, so nothing is written.
    if (check_result(gw::dsc_GetSystemLog(session, 2, &count, words)) != 0 || count < 2) return -1;
    // Replaces the low three bits and keeps the rest. A word of 0x1D with a mask of 0x02 becomes
    // 0x18 after clearing and 0x1A after merging. The first word takes the syslog mask, the second
    // the legacy flags.
    words[0] = (words[0] & ~kLegacyBits) | (static_cast<std::uint32_t>(w.syslog_mask) & kLegacyBits);
    words[1] = (words[1] & ~kLegacyBits) | (static_cast<std::uint32_t>(w.legacy_flags) & kLegacyBits);
    if (check_result(gw::dsc_SetSystemLog(session, count, words)) != 0) result = -1;
    return result;
  });
}

void FillServer(sc::sdsc_syslog_server& s, std::int32_t id, bool enable, bool tls, const char* address,
                std::int32_t port) {
  s.id = id;
  s.enable = enable ? 1 : 0;
  s.tls_enable = tls ? 1 : 0;
  CopyText(s.ip_address, sizeof s.ip_address, address);
  s.port = port;
}

int SetSecureSyslog(SecureDeviceEntry& e, const char* user, const char* password, const SyslogWrite& w) {
  sc::sdsc_remote_log record{};
  FillServer(record.servers[0], 0, w.enable1 != 0, w.tls1 != 0, w.server1, w.port1);
  FillServer(record.servers[1], 1, w.enable2 != 0, w.tls2 != 0, w.server2, w.port2);
  // Devices that reset their remote logging before the write would
  // otherwise keep it off with a server enabled.
  record.syslog_enable = (w.enable1 != 0 || w.enable2 != 0) ? 1 : 0;
  return SecureFrame(e, user, password, [&](int session) {
    sc::sdsc_remote_log reply{};
    // The result is kept rather than returned at once, so the event policy is still updated after
    // a failed server write and the failure is reported at the end.
    int result = check_result(sc::sdsc_SetRemoteLogSetting(session, record, &reply));
    Policy policy;
    if (check_result(sc::sdsc_GetEventPolicy(session, &policy.read)) != 0) return -1;
    for (const Category& c : {kSystem, kNetwork, kSecurity, kMaintenance}) {
      const auto s = static_cast<std::uint32_t>(w.syslog_mask), t = static_cast<std::uint32_t>(w.trap_mask);
      ForEachEvent(policy.read, c.name, [&](sc::sdsc_event& event) {
        // Events of the four categories are enabled even when both masks leave their category out;
        // the masks decide only about the jobs. With a syslog mask of 0x09, System and Security
        // get job 0 switched on, Network and Maintenance get it switched off.
        event.enable = 1;
        // Only the remote-log and SNMP-trap jobs; the others stay.
        if (event.jobs == nullptr) return;
        if (event.job_count > 0) event.jobs[0].enable = (s & c.bit) != 0 ? 1 : 0;
        if (event.job_count > 1) event.jobs[1].enable = (t & c.bit) != 0 ? 1 : 0;
      });
    }
    // Sends back the complete group list as read, so groups outside the four categories return to
    // the device unchanged.
    if (check_result(sc::sdsc_SetEventPolicy(session, policy.read.group_count, policy.read.groups,
                                             &policy.written)) != 0) {
      result = -1;
    }
    return result;
  });
}

int GetLegacySyslog(LegacyDeviceEntry& e, bool c_form,
                    const std::function<void(const SyslogTexts&)>& deliver) {
  std::uint8_t row[gw::kSyslogRowSize] = {};
  std::uint16_t rows = 0, count = 0;
  std::uint32_t words[2] = {};
  if (LegacyFrame(e, nullptr, nullptr, false, [&](int session) {
        if (check_result(gw::dsc_GetSyslogServer(session, 1, &rows, row)) != 0) return -1;
        return check_result(gw::dsc_GetSystemLog(session, 2, &count, words));
      }) != 0) {
    return -1;
  }
  if (!c_form && (rows < 1 || count < 2)) return -1;
  // What the device did not give counts as off, empty and port 0.
  const bool have_row = rows >= 1;
  // The first word counts only together with a server row: without a row, places 3 to 5 read as
  // off even if both words arrived. The second word depends on the word count alone.
  const std::uint32_t word0 = have_row && count >= 2 ? words[0] : 0;
  const std::uint32_t word1 = count >= 2 ? words[1] : 0;
  SyslogTexts t;
  for (std::size_t bit = 0; bit < 3; ++bit) {
    // The second word fills places 0 to 2 and the first word places 3 to 5. A second word of 0x5
    // gives Enable, Disable, Enable.
    t[bit] = Flag((word1 >> bit) & 1);
    t[3 + bit] = Flag((word0 >> bit) & 1);
  }
  t[6] = have_row ? Field(reinterpret_cast<const char*>(row + kRowAddressAt), kRowAddressSize) : "";
  t[7] = std::to_string(have_row ? (row[kRowPortAt] | row[kRowPortAt + 1] << 8) : 0);
  deliver(t);
  return 0;
}

int GetSecureSyslog(SecureDeviceEntry& e, const char* user, const char* password,
                    const std::function<void(const SyslogTexts&)>& deliver) {
  sc::sdsc_remote_log record{};
  Policy policy;
  if (SecureFrame(e, user, password, [&](int session) {
        if (check_result(sc::sdsc_GetRemoteLogSetting(session, &record)) != 0) return -1;
        return check_result(sc::sdsc_GetEventPolicy(session, &policy.read));
      }) != 0) {
    return -1;
  }
  // A category's flags are those of the first event of its groups.
  struct Place {
    const char* category;
    std::size_t remote, trap;
  };
  // Gives the place of each category's remote-log and trap flag in the 24 texts. The numbers are
  // not in sequence because they follow the callback's order. Places 0 to 2 are left empty for a
  // secure device.
  constexpr Place kPlaces[] = {{"System", 3, 8},        {"Network", 4, 9},  {"Security", 14, 10},
                               {"Maintenance", 15, 11}, {"Modbus", 16, 12}, {"EtherNet/IP", 17, 13}};
  SyslogTexts t;
  for (const Place& p : kPlaces) {
    bool remote = false, trap = false;
    for (int g = 0; g < policy.read.group_count && policy.read.groups != nullptr; ++g) {
      const sc::sdsc_event_group& group = policy.read.groups[g];
      if (!InCategory(group, p.category) || group.event_count < 1 || group.events == nullptr) continue;
      const sc::sdsc_event& first = group.events[0];
      // A disabled event contributes nothing, even if its jobs are switched on. Where several
      // groups share the category's prefix, one group with the job on is enough.
      if (!first.enable) continue;
      remote = remote || JobOn(first, 0);
      trap = trap || JobOn(first, 1);
    }
    t[p.remote] = Flag(remote);
    t[p.trap] = Flag(trap);
  }
  const sc::sdsc_syslog_server& s1 = record.servers[0];
  const sc::sdsc_syslog_server& s2 = record.servers[1];
  t[6] = Field(s1.ip_address, sizeof s1.ip_address);
  t[7] = std::to_string(s1.port);
  t[18] = Field(s2.ip_address, sizeof s2.ip_address);
  t[19] = std::to_string(s2.port);
  t[20] = Flag(s1.enable);
  t[21] = Flag(s1.tls_enable);
  t[22] = Flag(s2.enable);
  t[23] = Flag(s2.tls_enable);
  deliver(t);
  return 0;
}

constexpr const char* kG2Categories[5] = {"System", "Network", "Security", "Maintenance", "Serial"};

}  // namespace

// Legacy devices are searched first, so a MAC address known in both lists is handled as legacy. An
// address in neither gives -1 without contacting a device.
int SetSyslog(const char* mac, const char* user, const char* password, const SyslogWrite& w) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) return SetLegacySyslog(*e, user, password, w);
  if (SecureDeviceEntry* se = find_secure_device_by_mac(mac)) return SetSecureSyslog(*se, user, password, w);
  return -1;
}

int GetSyslog(const char* mac, const char* user, const char* password, bool c_form,
              const std::function<void(const SyslogTexts&)>& deliver) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) return GetLegacySyslog(*e, c_form, deliver);
  if (SecureDeviceEntry* se = find_secure_device_by_mac(mac))
    return GetSecureSyslog(*se, user, password, deliver);
  return -1;
}

// Skips places 12, 13, 16 and 17, the Modbus and EtherNet/IP flags. The defaults are chosen by the
// source place, not by the output place: the second address is place 18 and lands in output 14.
std::array<std::string, 20> SyslogCTexts(const SyslogTexts& t) {
  // The C places, by their JNI place (numbered from 0).
  constexpr std::size_t kFrom[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 18, 19, 20, 21, 22, 23};
  std::array<std::string, 20> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t from = kFrom[i];
    if (t[from]) {
      out[i] = *t[from];
    } else if (from == 6 || from == 18) {
      out[i] = "";
    } else if (from == 7 || from == 19) {
      out[i] = "0";
    } else {
      out[i] = "Disable";
    }
  }
  return out;
}

int SetSyslogG2(const char* mac, const char* user, const char* password, const SyslogG2& w) {
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  sc::sdsc_remote_log record{};
  const bool first = !w.server1.empty();
  // Without a first server no server setting is sent at all, and a second one is ignored. With
  // only a first server, the second entry goes out zeroed and therefore disabled.
  if (first) {
    FillServer(record.servers[0], 0, true, false, w.server1.c_str(), w.port1);
    if (!w.server2.empty()) FillServer(record.servers[1], 1, true, false, w.server2.c_str(), w.port2);
  }
  record.syslog_enable = 1;
  return SecureFrame(*se, user, password, [&](int session) {
    if (first) {
      sc::sdsc_remote_log reply{};
      const int code = sc::sdsc_SetRemoteLogSetting(session, record, &reply);
      // A failed server write is only printed; the value returned depends on the event policy
      // steps below.
      if (code != sc::kOk) console_print("sdsc_SetRemoteLogSetting fail = %d\n", code);
    }
    Policy policy;
    int code = sc::sdsc_GetEventPolicy(session, &policy.read);
    if (code != sc::kOk) {
      console_print("sdsc_GetEventPolicy fail = %d\n", code);
      return -1;
    }
    for (std::size_t c = 0; c < 5; ++c) {
      const std::uint8_t on = w.categories[c] != 0 ? 1 : 0;
      ForEachEvent(policy.read, kG2Categories[c], [&](sc::sdsc_event& event) {
        event.enable = 1;
        // Switches all jobs of the event, not just the remote-log and trap jobs that
        // SetSecureSyslog touches. Any nonzero category value counts as on.
        for (int j = 0; j < event.job_count && event.jobs != nullptr; ++j) event.jobs[j].enable = on;
      });
    }
    code = sc::sdsc_SetEventPolicy(session, policy.read.group_count, policy.read.groups, &policy.written);
    if (code != sc::kOk) {
      console_print("sdsc_SetEventPolicy fail = %d\n", code);
      return -1;
    }
    return 0;
  });
}

int GetSyslogG2(const char* mac, const char* user, const char* password,
                const std::function<void(const SyslogG2&)>& deliver) {
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  SyslogG2 out;
  if (SecureFrame(*se, user, password, [&](int session) {
        sc::sdsc_remote_log record{};
        int code = sc::sdsc_GetRemoteLogSetting(session, &record);
        if (code != sc::kOk) {
          console_print("sdsc_GetRemoteLogSetting fail = %d\n", code);
          return -1;
        }
        // The host's fields hold 15 characters.
        out.server1 = Field(record.servers[0].ip_address, 15);
        out.port1 = record.servers[0].port;
        out.server2 = Field(record.servers[1].ip_address, 15);
        out.port2 = record.servers[1].port;
        Policy policy;
        code = sc::sdsc_GetEventPolicy(session, &policy.read);
        if (code != sc::kOk) {
          console_print("sdsc_GetEventPolicy fail = %d\n", code);
          return -1;
        }
        for (std::size_t c = 0; c < 5; ++c) {
          ForEachEvent(policy.read, kG2Categories[c], [&](const sc::sdsc_event& event) {
            for (int j = 0; j < event.job_count && event.jobs != nullptr; ++j) {
              // A category is on as soon as one job of one of its events is on; the event's own
              // enable flag is not consulted. Categories start at 0, so one without matching
              // groups stays off.
              if (event.jobs[j].enable) out.categories[c] = 1;
            }
          });
        }
        return 0;
      }) != 0) {
    return -1;
  }
  deliver(out);
  std::fflush(stdout);
  return 0;
}

}  // namespace plugins::ulvat
