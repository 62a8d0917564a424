#include "plugins/gateway-protocol/session.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/credentials.hpp"
#include "plugins/gateway-protocol/login.hpp"
#include "plugins/legacy-protocol/routes.hpp"
#include "plugins/platform/crypto.hpp"
#include "plugins/platform/netif.hpp"
#include "plugins/platform/settings.hpp"
#include "plugins/platform/sinks.hpp"

namespace plugins::gateway {
namespace {

namespace pf = plugins::platform;

std::array<dsc_session, kSessionCount> sessions;
// Attach and detach pick and release slots under this lock, so that two
// callers never take the same slot. It is never held across I/O.
std::mutex table_lock;

std::mutex search_timing_lock;
dsc_timing search_timing;  // guarded by search_timing_lock

std::array<std::uint32_t, kLocalAddressLimit> local_addresses{};
std::size_t local_count = 0;

// Reached from the load-time constructor, which can run before this file's
// objects with a run-time initialiser exist: made on first use and kept.
dsc_constants& Constants() {
  static dsc_constants* constants = new dsc_constants;
  return *constants;
}
bool started = false;

bool ValidNumber(int session) { return session >= 0 && session < kSessionCount; }

void WipeCredentials(dsc_session& s) {
  pf::Wipe(s.password, sizeof s.password);
  pf::Wipe(s.user, sizeof s.user);
  s.nonce = 0;
}

void LoadConstants() {
  auto settings = pf::LoadSettings(kSettingsVariable);
  if (!settings) {
    // The reason names the file's state, never its contents.
    pf::DebugOutput("gateway settings refused: " + settings.error());
    Constants() = {};
    return;
  }
  dsc_constants& constants = Constants();
  constants.version1_key = settings->Text(kVersion1KeySetting, "");
  constants.version2_constant = settings->Text(kVersion2ConstantSetting, "");
  constants.snmp_text_constant = settings->Text(kSnmpTextSetting, "");
}

// The library starts when it loads and stops when it unloads. A shared
// object cannot refuse to load, so a failed start leaves `started` false.
__attribute__((constructor)) void LoadLibrary() { dsc_Startup(); }
__attribute__((destructor)) void UnloadLibrary() { dsc_Shutdown(); }

}  // namespace

bool dsc_Startup() {
  started = false;
  if (!pf::StartSockets(1, 1)) return false;
  legacy::dsc_InitRouteLocks();
  dsc_InitSessionTable();
  LoadConstants();
  started = dsc_LoadLocalAddresses() == 1;
  return started;
}

void dsc_Shutdown() {
  started = false;
  dsc_constants& constants = Constants();
  pf::Wipe(constants.version1_key.data(), constants.version1_key.size());
  pf::Wipe(constants.version2_constant.data(), constants.version2_constant.size());
  pf::Wipe(constants.snmp_text_constant.data(), constants.snmp_text_constant.size());
}

bool dsc_Started() { return started; }

const dsc_constants& dsc_Constants() { return Constants(); }

void dsc_InitSessionTable() {
  std::lock_guard lock(table_lock);
  for (auto& s : sessions) {
    delete s.device;
    s.device = nullptr;
    s.in_use = 0;
    if (s.socket != pf::kInvalidSocket) pf::CloseSocket(s.socket);
    s.socket = pf::kInvalidSocket;
    WipeCredentials(s);
    s.timing = dsc_timing{};
  }
  std::lock_guard search(search_timing_lock);
  search_timing = dsc_timing{};
}

int dsc_LoadLocalAddresses() {
  // The host's interfaces rather than its name's resolution: on Linux the
  // name commonly resolves to a loopback address only.
  std::vector<std::uint32_t> found = pf::LocalAddresses();
  local_count = std::min(found.size(), kLocalAddressLimit);
  for (std::size_t i = 0; i < local_count; ++i) local_addresses[i] = found[i];
  return local_count > 0 ? 1 : 0;
}

int dsc_GetLocalAddressCount() { return static_cast<int>(local_count); }

std::uint32_t dsc_GetLocalAddress(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= local_count) return 0xffffffffu;
  return local_addresses[static_cast<std::size_t>(index)];
}

std::span<const std::uint32_t> dsc_LocalAddresses() { return {local_addresses.data(), local_count}; }

dsc_session* AttachedSession(int session) {
  if (!started || !ValidNumber(session)) return nullptr;
  dsc_session& s = sessions[static_cast<std::size_t>(session)];
  return s.in_use ? &s : nullptr;
}

int dsc_Attach(const dsc_device* device, int* session) {
  if (!started) return kFailed;
  if (!device || !session) return kBadArgument;
  std::lock_guard lock(table_lock);
  for (int i = 0; i < kSessionCount; ++i) {
    dsc_session& s = sessions[static_cast<std::size_t>(i)];
    if (s.in_use) continue;
    s.device = new (std::nothrow) dsc_device(*device);
    if (!s.device) {
      *session = -1;
      return kNoMemory;
    }
    s.in_use = 1;
    *session = i;
    return kOk;
  }
  *session = -2;
  return kNoFreeSlot;
}

int dsc_Detach(int session) {
  if (!AttachedSession(session)) return kBadArgument;
  dsc_Logout(session);
  std::lock_guard lock(table_lock);
  dsc_session& s = sessions[static_cast<std::size_t>(session)];
  s.in_use = 0;
  delete s.device;
  s.device = nullptr;
  // The timing stays with the slot for the next attach; the credentials of
  // the last login do not.
  WipeCredentials(s);
  return kOk;
}

int dsc_SetTimeout(int session, std::int32_t timeout_ms, std::int32_t retries) {
  dsc_session* s = AttachedSession(session);
  if (!s) return kBadArgument;
  if (timeout_ms >= 0) s->timing.timeout = static_cast<std::uint32_t>(timeout_ms);
  if (retries >= 0) s->timing.retries = static_cast<std::uint32_t>(retries);
  return kOk;
}

int dsc_GetTimeout(int session, std::uint32_t* timeout_ms, std::uint32_t* retries) {
  dsc_session* s = AttachedSession(session);
  if (!s || !timeout_ms || !retries) return kBadArgument;
  *timeout_ms = s->timing.timeout;
  *retries = s->timing.retries;
  return kOk;
}

int dsc_SetUpgradeTimeout(int session, std::uint32_t upgrade_timeout_ms) {
  dsc_session* s = AttachedSession(session);
  if (!s) return kBadArgument;
  s->timing.upgrade_timeout = upgrade_timeout_ms;
  return kOk;
}

int dsc_GetUpgradeTimeout(int session, std::uint32_t* upgrade_timeout_ms) {
  dsc_session* s = AttachedSession(session);
  if (!s || !upgrade_timeout_ms) return kBadArgument;
  *upgrade_timeout_ms = s->timing.upgrade_timeout;
  return kOk;
}

void dsc_SetSearchTimeout(std::int32_t timeout_ms, std::int32_t rounds) {
  std::lock_guard lock(search_timing_lock);
  if (timeout_ms >= 0) search_timing.timeout = static_cast<std::uint32_t>(timeout_ms);
  if (rounds >= 0) search_timing.retries = static_cast<std::uint32_t>(rounds);
}

dsc_timing dsc_SearchTiming() {
  std::lock_guard lock(search_timing_lock);
  return search_timing;
}

}  // namespace plugins::gateway
