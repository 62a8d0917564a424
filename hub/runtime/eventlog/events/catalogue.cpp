/*
 * Maps an event code to its severity and message template. Two constant tables hold the built-in
 * entries, and the constructor copies them into items_, the map that the other methods share. Find
 * and Entries read it under a shared lock, so readers do not block one another, while AddAll takes
 * the lock exclusively to extend it. After construction entries are only added, not changed or
 * removed, and callers get copies instead of references into the map.
 */
#include <array>
#include <mutex>
#include <string_view>

#include "hub/runtime/eventlog/events/events.hpp"

namespace hub::eventlog::events {

namespace {

// The views point at string literals, which live as long as the program; the constructor makes
// owned strings of them for ProfileItem.
struct Entry {
  int64_t code;
  std::string_view severity;
  std::string_view templ;
};

// The size must change with the rows: one row too many does not compile, while one too few leaves
// a zero-filled entry that the constructor would register under code 0.
constexpr std::array<Entry, 11> kAccountEntries{{
    {10001, kSeverityInform, "Role %v be created."},
    {10002, kSeverityInform, "Role %v be deleted."},
    {10003, kSeverityInform, "Role %v be updated."},
    {10004, kSeverityInform, "Account %v be created."},
    {10005, kSeverityInform, "Account %v be deleted."},
    {10006, kSeverityInform, "Account %v be updated."},
    {10007, kSeverityInform, "Account %v password changed."},
    {10008, kSeverityInform, "Account %v login success."},
    {10009, kSeverityCritical, "Login fail."},
    {10010, kSeverityCritical, "Account %v be locked."},
    {10011, kSeverityInform, "Account %v unlocked."},
}};

// The SNMP notifications of devices: 3010001 onwards, one per template.
constexpr int64_t kSnmpFirstCode = 3010001;
// Falls on index 56 of kSnmpTemplates (3010057 - 3010001). It is tied to a position and not to a
// text, so a template inserted before that index moves the warning to another message.
constexpr int64_t kSnmpWarningCode = 3010057;
// The position of a template decides its code: index 0 is 3010001 and index 91 is 3010092. New
// texts belong at the end, since inserting or removing one elsewhere renumbers those after it.
// Adjacent literals are joined, so a comma lost between two entries merges them, shifts the later
// codes and leaves an empty last template without a compile error.
constexpr std::array<std::string_view, 92> kSnmpTemplates{
    "A trap is received: %v%v.",
    "Port %v link down.",
    "Port %v link up.",
    "Device cold start.",
    "Device warm start.",
    "User login failed.",
    "DI %v is up.",
    "DI %v is down.",
    "Redundancy Topology changed.",
    "Kestrel Chain Coupling port is changed.",
    "The master of Kestrel Chain has been changed",
    "Device configuration is changed.",
    "Device firmware is upgraded",
    "The port traffic utilization of port %v is over %v.",
    "The LLDP table of a device is changed.",
    "PoE device current over threshold.",
    "PoE device check failed warning.",
    "A PoE device is on.",
    "A PoE device is off.",
    "The PSE is over threshold.",
    "MOSFet on a PSE is failed.",
    "The temperature of the PSE is over threshold.",
    "The input voltage of the PSE is too low.",
    "QJX07 warning.",
    "Kestrelchain master mismatch.",
    "A user is logged in the device.",
    "A user failed to logged in the device.",
    "Too many users have logged in the device.",
    "The user settings of the device is changed.",
    "A new config is imported to the device.",
    "The PHR function of the device is failed.",
    "(VSQ) The firewall rules are violated.",
    "The MAC sticky rules are violated",
    "A remote login (through TACACS+ or RADIUS) is successful.",
    "A remote login (through TACACS+ or RADIUS) is failed.",
    "Login Lockout Trap",
    "Power module fan malfunction.",
    "TempNotifySysTempAlarmWarning Trap",
    "Thermal sensor component overheat detected.",
    "Power has been cut due to overheating.",
    "Overheat protection now active for power module %v.",
    "VRRP Master Changed.",
    "MSTP topology changed.",
    "New root bridge selected in topology.",
    "New port role selected.",
    "OSPF designated router changed.",
    "OSPF designated router interface and adjacency changed.",
    "Interface set as OSPF designated router.",
    "PHRABPortTimediff Trap",
    "PHRABPortWrongLan Trap",
    "MRPMultiManagers Trap",
    "MRPRingOpen Trap",
    "Non-PD or PD short circuited",
    "IEEE 802.1 Spanning Tree Topology changed.",
    "IEEE 802.1 Spanning Tree new root created.",
    "A topologyChange trap is sent by a bridge when any of its configured ports transitions from the "
    "Learning state to the Forwarding state, or from the Forwarding state to the Blocking state.  The trap "
    "is not sent if a newRoot trap is sent for the same transition.  Implementation of this trap is "
    "optional.",
    "The newRoot trap indicates that the sending agent has become the new root of the Spanning Tree; the "
    "trap is sent by a bridge soon after its election as the new root, e.g., upon expiration of the "
    "Topology Change Timer, immediately subsequent to its election. Implementation of this trap is "
    "optional.",
    "The system power has lost.",
    "Multiple Network Coupling path status of path ID has changed.",
    "The dhcpSnpNotifyDynamicEntrySetFailed notification is sent when current  allowance of Hardware Rule "
    "Resource MGMT is not enough for adding dynamic entry, it will fail and display the warning.",
    "The dhcpSnpNotifyMacDiscard notification is sent when packet droped by mac verification.",
    "The dhcpSnpNotifyServerDiscard notification is sent when packet from server was droped.",
    "When the MKA peer expired, send the event warning.",
    "Notification indicates fiber check warning.",
    "The notification is sent when the tracking reaction in port.",
    "The notification is sent when the tracking reaction in Static Route.",
    "The notification is sent when the tracking reaction in VRRP.",
    "The notification is sent when the tracking entry state changed.",
    "The notification is sent when GOOSE check entry deleted event raised.",
    "The notification is sent when GOOSE check entry reset event raised.",
    "The notification is sent when GOOSE check lock violation event raised.",
    "The notification is sent when GOOSE check tampering port event raised.",
    "The notification is sent when GOOSE check timeout event raised.",
    "The notification is sent when GOOSE check timeout clear event raised.",
    "The notification is sent when GOOSE check tampering address event raised.",
    "The notification is sent when the DR changed.",
    "The notification is sent when the RP added by BSM.",
    "The notification is sent when the RP deleted by BSM.",
    "Notification for password changed.",
    "Notification for device system power becomes on.",
    "Notification for device system power becomes off.",
    "Notification for device DI becomes open.",
    "Notification for device DI becomes short.",
    "Notification for SSL certification changed.",
    "Notification indicates power output is on.",
    "Notification indicates power output is off.",
    "Notification indicates input voltage is lower than 46 V.",
    "Notification indicates current is over power mode limitation.",
    "Notification indicates check IP does not response to PD Failure Check.",
    "Notification indicates power consumption is over budget.",
    "Notification indicates PD detection fail due to invalid signature.",
    "Generated when swift mode status change.",
};

}  // namespace

// Takes no lock, because no other thread can use the object while it is being constructed. The
// code ranges, 10001 to 10011 and 3010001 to 3010092, do not overlap, so neither loop overwrites
// entries of the other.
Catalogue::Catalogue() {
  for (const Entry& e : kAccountEntries) {
    items_[e.code] = ProfileItem{std::string(e.severity), std::string(e.templ)};
  }
  for (size_t i = 0; i < kSnmpTemplates.size(); ++i) {
    int64_t code = kSnmpFirstCode + static_cast<int64_t>(i);
    std::string_view severity = code == kSnmpWarningCode ? kSeverityWarning : kSeverityInform;
    items_[code] = ProfileItem{std::string(severity), std::string(kSnmpTemplates[i])};
  }
}

// The entry is copied while the lock is held, so the result stays valid whatever AddAll does
// afterwards. An unknown code gives nullopt.
std::optional<ProfileItem> Catalogue::Find(int64_t code) const {
  std::shared_lock lock(mutex_);
  auto it = items_.find(code);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// The first pass only looks for clashes, the second inserts. Given 10011 and 20001 on a fresh
// catalogue, it returns 10011, which is built in, and does not add 20001. The map is walked in
// ascending order, so the smallest clashing code is reported; an empty map succeeds.
std::expected<void, int64_t> Catalogue::AddAll(const std::map<int64_t, ProfileItem>& items) {
  // Held across both passes: if it were released between them, another call could add a code just
  // checked, and emplace would silently skip it.
  std::unique_lock lock(mutex_);
  for (const auto& [code, item] : items) {
    if (items_.contains(code)) return std::unexpected(code);
  }
  for (const auto& [code, item] : items) items_.emplace(code, item);
  return {};
}

// Gives a snapshot in ascending code order; entries added later do not appear in it.
std::vector<std::pair<int64_t, ProfileItem>> Catalogue::Entries() const {
  std::shared_lock lock(mutex_);
  return {items_.begin(), items_.end()};
}

}  // namespace hub::eventlog::events
