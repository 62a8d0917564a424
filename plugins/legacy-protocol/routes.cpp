/*
 * Makes a device reachable for a limited scope by editing the host's ARP and route tables through
 * one shared PathEditor. The dsc_ functions only forward to the platform layer. TemporaryPath
 * combines them: it adds the ARP entry and then the host route when built, and takes both away
 * when destroyed.
 */
#include "plugins/legacy-protocol/routes.hpp"

#include <cstring>

#include "plugins/platform/temporary_path.hpp"

namespace plugins::legacy {
namespace {

namespace pf = plugins::platform;

constexpr std::uint32_t kBroadcast = 0xffffffffu;

// The legacy client's own ARP and route locks live in this editor.
pf::PathEditor& Editor() {
  // Built once, on the first call, even if threads race for it; dsc_Init brings that forward
  // through dsc_InitRouteLocks.
  static pf::PathEditor editor;
  return editor;
}

}  // namespace

void dsc_InitRouteLocks() { Editor(); }

int dsc_FindInterface(const std::vector<pf::AddressRow>& table, std::uint32_t local,
                      std::uint32_t* interface_index, std::uint32_t* netmask) {
  return pf::FindInterface(table, local, interface_index, netmask);
}

void dsc_AddArpEntry(std::uint32_t device, const std::uint8_t* mac, std::uint32_t local) {
  Editor().AddArpEntry(device, mac, local);
}

void dsc_DeleteArpEntry(std::uint32_t device, std::uint32_t local, const std::uint8_t*) {
  Editor().DeleteArpEntry(device, local);
}

void dsc_AddHostRoute(std::uint32_t destination, std::uint32_t mask, std::uint32_t next_hop,
                      std::uint32_t local) {
  Editor().AddHostRoute(destination, mask, next_hop, local);
}

void dsc_DeleteHostRoute(std::uint32_t destination) { Editor().DeleteHostRoute(destination); }

TemporaryPath::TemporaryPath(std::uint32_t device, const std::uint8_t* mac, std::uint32_t local,
                             bool reachable)
    : device_(device), local_(local), active_(!reachable) {
  if (!active_) return;
  // With a null mac the entry is made with the zeros mac_ starts with.
  if (mac) std::memcpy(mac_, mac, 6);
  dsc_AddArpEntry(device_, mac_, local_);
  // All 32 mask bits are set, so the route covers this one address.
  dsc_AddHostRoute(device_, kBroadcast, local_, local_);
}

TemporaryPath::~TemporaryPath() {
  if (!active_) return;
  dsc_DeleteHostRoute(device_);
  dsc_DeleteArpEntry(device_, local_, mac_);
}

}  // namespace plugins::legacy
