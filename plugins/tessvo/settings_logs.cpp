/*
 * Moves syslog server settings, per-port log masks and event policies between the host and
 * devices. Legacy devices use a packed byte entry and two mask words; secure devices use a remote
 * log record plus a policy tree of groups, events and jobs, which is reduced to one flag per
 * category. Arguments are checked before a device is contacted, and setters that change part of a
 * stored value read it first. Policies obtained from the secure client must be released on every
 * path.
 */
#include "plugins/tessvo/settings_logs.hpp"

#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/logging.hpp"
#include "plugins/tessvo/frame.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/settings_kinds.hpp"

namespace plugins::tessvo {
namespace {

// A legacy syslog entry: two 16-bit values, the UDP port, the server text.
constexpr std::size_t kEntrySize = 134;
// The three 16-bit values sit at offsets 0, 2 and 4, so the server text starts at 6.
constexpr std::size_t kEntryServerAt = 6;

// Stores the low byte first whatever the host's endianness: 0x1234 becomes 0x34, 0x12, and Get16
// reverses it.
void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
std::uint16_t Get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// The position of a word is its index in the host's flags array, so the order is part of the
// interface: flags[1] is Network.
constexpr const char* kCategories[kEventCategories] = {"System", "Network", "Security", "Maintenance",
                                                       "Serial"};

// The category whose word begins the group's name (case-sensitive), or -1.
int Category(const char* name) {
  for (int c = 0; c < kEventCategories; ++c) {
    // Compares only the length of the category word, so a name may continue after it: "Network
    // Events" gives 1, while "network" gives -1.
    if (std::strncmp(name, kCategories[c], std::strlen(kCategories[c])) == 0) return c;
  }
  return -1;
}

void Release(secure::sdsc_event_policy* policy) { secure::sdsc_FreeEventPolicy(policy); }

}  // namespace

// Rejects a count above 1 or a text that is too long before any device call. A null server is
// treated as an empty text.
int setSyslogServer(const DeviceKey& key, const char* user, const char* password, std::uint16_t count,
                    std::uint16_t first, std::uint16_t second, std::uint16_t port, const char* server) {
  // One entry is all the operation holds; a cut server text would name
  // another server.
  const char* text = server ? server : "";
  if (count > 1 || std::strlen(text) > kSyslogServerLength) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    std::uint8_t entry[kEntrySize] = {};
    std::uint16_t held = 0;
    int rc = legacy::dsc_GetSyslogServer(handle, 1, &held, entry);
    if (rc != legacy::kOk) {
      Log("dsc_GetSyslogServer fail = %d\n", rc);
      return -1;
    }
    // Clears the whole text field first, so a shorter new name is not followed by the end of the
    // old one.
    std::memset(entry + kEntryServerAt, 0, kSyslogServerSize);
    std::memcpy(entry + kEntryServerAt, text, std::strlen(text));
    Put16(entry, first);
    Put16(entry + 2, second);
    Put16(entry + 4, port);
    // A count of 0 is allowed; the filled entry is still passed along with it.
    rc = legacy::dsc_SetSyslogServer(handle, count, entry);
    if (rc != legacy::kOk) {
      Log("dsc_SetSyslogServer fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

// Returns the first two values and the server text; the stored port at offset 4 is not reported.
// Outputs stay untouched if the read fails.
int getSyslogServer(const DeviceKey& key, const char* user, const char* password, std::uint16_t* first,
                    std::uint16_t* second, char* server) {
  if (!first || !second || !server) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kNone, [&](int handle) {
    std::uint8_t entry[kEntrySize] = {};
    std::uint16_t held = 0;
    int rc = legacy::dsc_GetSyslogServer(handle, 1, &held, entry);
    if (rc != legacy::kOk) {
      Log("dsc_GetSyslogServer = %d\n", rc);
      return -1;
    }
    *first = Get16(entry);
    *second = Get16(entry + 2);
    CopyText(server, kSyslogServerSize, reinterpret_cast<const char*>(entry + kEntryServerAt));
    return 0;
  });
}

// Combines the host's words with bits the device already holds, so a failed read prevents the
// write.
int setSystemLog(const DeviceKey& key, const char* user, const char* password,
                 const std::uint32_t words[kSystemLogWords]) {
  if (!words) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    std::uint32_t device[kSystemLogWords] = {};
    std::uint16_t count = 0;
    int rc = legacy::dsc_GetSystemLog(handle, kSystemLogWords, &count, device);
    if (rc != legacy::kOk) {
      Log("dsc_GetSystemLog fail = %d\n", rc);
      return -1;
    }
    std::uint32_t sent[kSystemLogWords];
    // Keeps bits 4 to 7 of the device's word and takes the rest from the host: words 0x5 with
    // device 0xA3 gives 0xA5. The host's word is not masked, so any high bits it carries are sent
    // as well.
    for (int k = 0; k < kSystemLogWords; ++k) sent[k] = words[k] | (device[k] & 0xF0u);
    // Sends back the count the device reported in the read, not the fixed array size.
    rc = legacy::dsc_SetSystemLog(handle, count, sent);
    if (rc != legacy::kOk) {
      Log("dsc_SetSystemLog fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getSystemLog(const DeviceKey& key, const char* user, const char* password,
                 std::uint32_t words[kSystemLogWords]) {
  if (!words) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kNone, [&](int handle) {
    std::uint32_t device[kSystemLogWords] = {};
    std::uint16_t count = 0;
    int rc = legacy::dsc_GetSystemLog(handle, kSystemLogWords, &count, device);
    // Logged before the result is checked; the zeroed array gives the line defined values even if
    // the read stored nothing.
    Log("dsc items[0]: %d, items[1]: %d\n", static_cast<int>(device[0]), static_cast<int>(device[1]));
    if (rc != legacy::kOk) {
      Log("dsc_GetSystemLog = %d\n", rc);
      return -1;
    }
    words[0] = device[0];
    words[1] = device[1];
    return 0;
  });
}

// Works in two stages: the server record is sent first, then the event policy is read, edited and
// sent. A -1 from the policy stage can therefore follow a server change that already succeeded.
int setSyslogG2(const DeviceKey& key, const char* user, const char* password,
                const std::int32_t flags[kEventCategories], const char* server1, std::int32_t port1,
                const char* server2, std::int32_t port2) {
  if (!flags) return -1;
  const char* first = server1 ? server1 : "";
  const char* second = server2 ? server2 : "";
  if (std::strlen(first) > kRemoteServerLength || std::strlen(second) > kRemoteServerLength) return -1;
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_remote_log request{};
    // The second server counts only when the first is given. With just the first, entry 1 goes out
    // zeroed, since this request is built from scratch rather than from the device's record.
    if (first[0] != '\0') {
      request.servers[0].id = 0;
      request.servers[0].enable = 1;
      CopyText(request.servers[0].ip_address, first);
      request.servers[0].port = port1;
      if (second[0] != '\0') {
        request.servers[1].id = 1;
        request.servers[1].enable = 1;
        CopyText(request.servers[1].ip_address, second);
        request.servers[1].port = port2;
      }
    }
    request.syslog_enable = 1;
    // With no first server the remote log setting is not sent at all, and only the event policy
    // changes.
    if (first[0] != '\0') {
      secure::sdsc_remote_log reply{};
      int rc = secure::sdsc_SetRemoteLogSetting(session, request, &reply);
      if (rc != secure::kOk) {
        Log("sdsc_SetRemoteLogSetting fail = %d\n", rc);
        return -1;
      }
    }
    secure::sdsc_event_policy policy{};
    int rc = secure::sdsc_GetEventPolicy(session, &policy);
    if (rc != secure::kOk) {
      // Released even after a failed read, since the client may have left allocations in it.
      Release(&policy);
      Log("sdsc_GetEventPolicy fail = %d\n", rc);
      return -1;
    }
    for (std::int32_t g = 0; g < policy.group_count; ++g) {
      secure::sdsc_event_group& group = policy.groups[g];
      int c = Category(group.name);
      // Groups outside the five categories keep the settings just read and are sent back with the
      // others.
      if (c < 0) continue;
      std::uint8_t on = flags[c] != 0 ? 1 : 0;
      for (std::int32_t e = 0; e < group.event_count; ++e) {
        secure::sdsc_event& event = group.events[e];
        // The event itself is switched on even when the category is off; the category's flag is
        // carried by the event's jobs.
        event.enable = 1;
        for (std::int32_t j = 0; j < event.job_count; ++j) event.jobs[j].enable = on;
      }
    }
    secure::sdsc_event_policy reply{};
    rc = secure::sdsc_SetEventPolicy(session, policy.group_count, policy.groups, &reply);
    // Both policies are released before the result is checked, so success and failure share one
    // cleanup. The request's groups belong to policy and must stay alive until the set call
    // returns.
    Release(&policy);
    Release(&reply);
    if (rc != secure::kOk) {
      Log("sdsc_SetEventPolicy fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

// Fills the servers and ports first and the flags only after the policy read, so a failure in the
// second read leaves the server outputs already written.
int getSyslogG2(const DeviceKey& key, const char* user, const char* password,
                std::int32_t flags[kEventCategories], char server1[kRemoteServerTextSize],
                std::int32_t* port1, char server2[kRemoteServerTextSize], std::int32_t* port2) {
  if (!flags || !server1 || !port1 || !server2 || !port2) return -1;
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_remote_log log{};
    int rc = secure::sdsc_GetRemoteLogSetting(session, &log);
    if (rc != secure::kOk) {
      Log("sdsc_GetRemoteLogSetting fail = %d\n", rc);
      return -1;
    }
    CopyText(server1, kRemoteServerTextSize, log.servers[0].ip_address);
    CopyText(server2, kRemoteServerTextSize, log.servers[1].ip_address);
    *port1 = log.servers[0].port;
    *port2 = log.servers[1].port;
    secure::sdsc_event_policy policy{};
    rc = secure::sdsc_GetEventPolicy(session, &policy);
    if (rc != secure::kOk) {
      // What a failed read left is the caller's to release.
      Release(&policy);
      Log("sdsc_GetEventPolicy fail = %d\n", rc);
      return -1;
    }
    // Cleared only now, because the loops below set flags and never reset them.
    for (int c = 0; c < kEventCategories; ++c) flags[c] = 0;
    for (std::int32_t g = 0; g < policy.group_count; ++g) {
      const secure::sdsc_event_group& group = policy.groups[g];
      int c = Category(group.name);
      if (c < 0) continue;
      for (std::int32_t e = 0; e < group.event_count; ++e) {
        const secure::sdsc_event& event = group.events[e];
        for (std::int32_t j = 0; j < event.job_count; ++j) {
          // One enabled job anywhere in a category's groups is enough for a flag of 1; the event's
          // own enable field is not consulted, which matches how the setter encodes the category.
          if (event.jobs[j].enable) flags[c] = 1;
        }
      }
    }
    Release(&policy);
    return 0;
  });
}

}  // namespace plugins::tessvo
