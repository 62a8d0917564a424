/*
 * Builds the event catalogue from a list of names and looks for ids used twice in it. A name's
 * 1-based position in kNames is its row number, and Row derives the id, severity, category, source
 * and subscribable flag from that number alone. Build collects the rows into a map by name during
 * static initialization, so static initializers in other source files cannot count on the map
 * being filled. The order of kNames is therefore data: moving a name changes its id and its
 * attributes.
 */
#include "ownerset/pkg/model/event_templates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace ownerset::model {

namespace {

// Add names at the end and raise the size with them. A name inserted in the middle would shift the
// rows after it, giving those events other ids and attributes.
constexpr std::array<std::string_view, 64> kNames = {
    "Request device reboot",
    "Request device install package",
    "Request device firmware upgrade",
    "Request device run script",
    "Request device import configuration",
    "Request device export configuration",
    "Request device delete",
    "Cancel scheduled task",
    "Device project transfer",
    "New device enrolled",
    "Device retired",
    "Device online",
    "Device offline",
    "Create notification",
    "Notification modified",
    "Notification deleted",
    "Notification disabled",
    "Notification enabled",
    "Request device remote connect",
    "Remote connect established",
    "Remote connect terminated",
    "Remote connect establish fail",
    "Remote connect terminate fail",
    "Install package success",
    "Install package failed",
    "VPN tunnel connected",
    "VPN tunnel disconnected",
    "Firmware upgrade success",
    "Firmware upgrade failed",
    "Import configuration success",
    "Import configuration failed",
    "Export configuration suceess",
    "Export configuration failed",
    "Reboot success",
    "Reboot failed",
    "Script execute success",
    "Script execute failed",
    "Cellular connection established",
    "Cellular connection lost",
    "Cellular bad signal detected",
    "Unexpected system reboot detected",
    "System reboot",
    "eMMC near end-of-life",
    "eMMC end-of-life reached",
    "Device login failed",
    "SIM card change",
    "Initiated scheduled task reboot",
    "Initiated scheduled task install package",
    "Initiated scheduled task firmware upgrade",
    "Initiated scheduled task run script",
    "Request device export report",
    "Failed to send notification",
    "Ethernet connection established",
    "Ethernet connection lost",
    "WiFi connection established",
    "WiFi connection lost",
    "Device login success",
    "Storage near end-of-life (90-100% used)",
    "Storage end-of-life reached (100%+ lifetime used)",
    "Storage usage alarm (85% used)",
    "Storage usage alarm (95% used)",
    "Remote access connect",
    "Remote access disconnect",
    "Remote access established failed",
};

// Row numbers (1-based, in the order of kNames) by attribute.
bool In(int row, std::initializer_list<int> rows) {
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}
bool Between(int row, int first, int last) { return row >= first && row <= last; }

// Row 13, "Device offline", for example, gets id 0x10000A + 4 = 0x10000E, severity Warning,
// category Connectivity and source SORQ, and is subscribable. A row outside all the lists gets
// Info, Operation, Device and not subscribable.
EventTemplates Row(int row) {
  EventTemplates t;
  // Ids 0x100008, 0x100009 and 0x100030 belong to retired events.
  if (row <= 8) {
    // Rows 1 to 8 give 0x100000 to 0x100007.
    t.id = 0x100000 + (row - 1);
  } else if (row <= 46) {
    // Rows 9 to 46 give 0x10000A to 0x10002F.
    t.id = 0x10000A + (row - 9);
  } else {
    // Rows 47 to 64 give 0x100031 to 0x100042, and further rows would continue from there.
    t.id = 0x100031 + (row - 47);
  }
  if (In(row, {13, 39, 40, 42, 43, 52, 54, 56, 58, 60})) {
    t.severity = "Warning";
  } else if (In(row, {22, 23, 25, 27, 29, 31, 33, 35, 37, 41, 44, 45, 46, 59, 61})) {
    t.severity = "Alert";
  } else {
    t.severity = "Info";
  }
  if (Between(row, 9, 11)) {
    t.category = "Device";
  } else if (In(row, {12, 13, 26, 27, 38, 39}) || Between(row, 53, 56)) {
    t.category = "Connectivity";
  } else if (Between(row, 40, 44) || Between(row, 58, 61)) {
    t.category = "System health";
  } else if (In(row, {45, 57})) {
    t.category = "Security";
  } else {
    t.category = "Operation";
  }
  t.source = Between(row, 1, 23) || Between(row, 47, 52) || In(row, {62, 63}) ? "SORQ" : "Device";
  t.subscribable = In(row, {7, 8, 12, 13, 20, 22, 64}) || Between(row, 24, 46) || Between(row, 52, 61);
  t.event = std::string(kNames[row - 1]);
  return t;
}

std::map<std::string, EventTemplates> Build() {
  std::map<std::string, EventTemplates> list;
  // emplace keeps the first entry for a key, so a name listed twice would silently lose its second
  // row.
  for (int row = 1; row <= static_cast<int>(kNames.size()); ++row) list.emplace(kNames[row - 1], Row(row));
  return list;
}

}  // namespace

const std::map<std::string, EventTemplates> EventTemplateList = Build();
std::mutex EventTemplateMutex;

// The map is walked in name order, so the same catalogue always reports the same pair. If "A" and
// "B" both have id 5, "A" is stored first and the message names 'A' and 'B'. No lock is taken
// here.
std::expected<void, Error> CheckDuplicateEventTemplateIDs(const std::map<std::string, EventTemplates>& list) {
  std::map<std::int64_t, std::string> seen;
  for (const auto& [name, tmpl] : list) {
    // On a clash emplace changes nothing and returns the existing entry, which supplies the
    // earlier name.
    auto [it, fresh] = seen.emplace(tmpl.id, name);
    if (!fresh) {
      return std::unexpected(Error{fmt::format(
          "duplicate event template ID {} found for events '{}' and '{}'", tmpl.id, it->second, name)});
    }
  }
  return {};
}

std::expected<void, Error> CheckDuplicateEventTemplateIDs() {
  // std::mutex is not recursive, so the caller must not already hold it.
  std::lock_guard lock(EventTemplateMutex);
  return CheckDuplicateEventTemplateIDs(EventTemplateList);
}

}  // namespace ownerset::model
