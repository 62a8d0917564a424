/*
 * Keeps a fixed table of device sessions and runs operations on them by slot number. Attaching
 * copies the device record into the lowest free slot; the setters, detaching and operations then
 * reach it through AttachedSession. RunOperation counts the operations under way on a slot, so
 * that a detach asked for in a callback is carried out when the outermost one ends.
 * dsc_InitSessionTable closes no sockets, so it belongs before the first attach.
 */
#include "plugins/legacy-protocol/session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/transport.hpp"
#include "plugins/platform/crypto.hpp"

namespace plugins::legacy {
namespace {

// The table has no lock: attaching and detaching are the caller's to order.
std::array<dsc_session, kSessionCount> sessions;

// A slot starts with 15 retries but comes back with 5 after a release: dsc_FreeSession stores the
// second set, and dsc_AllocSession leaves the timing as it finds it.
constexpr dsc_timing kFreshTiming{1000, 15, nullptr, nullptr, 60000};
constexpr dsc_timing kReleasedTiming{1000, 5, nullptr, nullptr, 60000};

}  // namespace

void dsc_InitSessionTable() {
  for (auto& s : sessions) {
    s.in_use = 0;
    s.device.reset();
    s.tcp = platform::kInvalidSocket;
    std::memset(s.user, 0, sizeof s.user);
    std::memset(s.password, 0, sizeof s.password);
    s.login_nonce = 0;
    s.timing = kFreshTiming;
    s.second_set = {};
  }
}

int dsc_AllocSession(const dsc_device* device) {
  for (int i = 0; i < kSessionCount; ++i) {
    dsc_session& s = sessions[static_cast<std::size_t>(i)];
    if (s.in_use) continue;
    s.device.reset(new (std::nothrow) dsc_device(*device));
    if (!s.device) return -1;
    // Marked only once the copy exists, so a failed allocation leaves the slot free.
    s.in_use = 1;
    return i;
  }
  return -2;
}

// Forgets the TCP socket without closing it; dsc_Detach closes it before coming here.
void dsc_FreeSession(int handle) {
  // As unsigned, a negative handle becomes a huge number, so one comparison turns away both -1 and
  // 8192.
  if (static_cast<unsigned>(handle) >= static_cast<unsigned>(kSessionCount)) return;
  dsc_session& s = sessions[static_cast<std::size_t>(handle)];
  s.in_use = 0;
  s.device.reset();
  // A released slot keeps no secret for the next device attached to it.
  platform::Wipe(s.password, sizeof s.password);
  platform::Wipe(s.user, sizeof s.user);
  s.login_nonce = 0;
  s.second_set = {};
  s.timing = kReleasedTiming;
  s.tcp = platform::kInvalidSocket;
  s.running = 0;
  s.detach_pending = false;
}

dsc_session* AttachedSession(int handle) {
  if (static_cast<unsigned>(handle) >= static_cast<unsigned>(kSessionCount)) return nullptr;
  dsc_session& s = sessions[static_cast<std::size_t>(handle)];
  // A slot waiting for its detach is already gone for callers, but in_use stays set, so
  // dsc_AllocSession cannot hand it out while an operation still uses it.
  return s.in_use && !s.detach_pending ? &s : nullptr;
}

int dsc_Attach(const dsc_device* device, int* handle) {
  if (!device || !handle) return kBadArgument;
  // The result goes to the caller's handle even on failure, as -2 or -1, so the value it held
  // before is lost.
  int slot = dsc_AllocSession(device);
  *handle = slot;
  if (slot == -2) return kNoFreeSlot;
  if (slot == -1) return kNoMemory;
  return kOk;
}

int dsc_Detach(int handle) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kBadArgument;
  if (s->running > 0) {
    // Called from a progress callback of an operation on this very slot: the
    // operation still uses the record and the connection.
    s->detach_pending = true;
    return kOk;
  }
  if (s->tcp != platform::kInvalidSocket) {
    // The login's own logout exchange belongs to the login; until it is
    // there, the connection is closed.
    dsc_CloseSocket(s->tcp);
    s->tcp = platform::kInvalidSocket;
  }
  dsc_FreeSession(handle);
  return kOk;
}

int dsc_SetTimeout(int handle, std::int32_t reply_wait_ms, std::int32_t retries) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kBadArgument;
  // A negative argument keeps the present setting; zero is stored like any other value.
  if (reply_wait_ms >= 0) s->timing.reply_wait_ms = reply_wait_ms;
  if (retries >= 0) s->timing.retries = retries;
  return kOk;
}

int dsc_SetCallback(int handle, dsc_progress_callback callback, void* user_data) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kBadArgument;
  s->timing.progress = callback;
  s->timing.user_data = user_data;
  return kOk;
}

// A second call restores the record, because lan_bits is not exchanged and gives the same answer
// both times.
void dsc_SwapLan(dsc_device* d) {
  if (!d || !(d->lan_bits & kLanBit2)) return;
  std::swap(d->lan1_reported, d->lan2_reported);
  std::swap(d->lan1_in_use, d->lan2_in_use);
  std::swap(d->mac1, d->mac2);
}

namespace {

// The operation proper, on a slot that stays attached throughout.
int RunAttached(int handle, dsc_session* s, const Operation& op) {
  dsc_device& d = *s->device;
  const bool second_set = (d.flags & kFlagSecondSet) != 0;
  if (op.kind == OperationKind::kWrite && !second_set && s->tcp == platform::kInvalidSocket)
    return kNotLoggedIn;
  const bool swap = op.swap_lan && d.lan_bits != 0;
  // For a device that answered on LAN2, the dispatched code finds that port's addresses in the
  // LAN1 fields. The slot keeps the record, so the swap must be undone after the dispatch.
  if (swap) dsc_SwapLan(&d);
  int code = second_set && op.second_code ? op.second_code : op.main_code;
  int rc;
  // Reads go by UDP whatever their code. A second-set write with second code 300 also does, while
  // one with 20 goes by TCP.
  if (op.kind == OperationKind::kRead || (second_set && op.second_code && code >= 257)) {
    rc = UdpDispatch(code, &d, op.args, s->timing, 2);
  } else {
    rc = TcpDispatch(code, handle, op.args, s->timing);
  }
  if (swap) dsc_SwapLan(&d);
  return MapTransportCode(rc);
}

}  // namespace

int RunOperation(int handle, const Operation& op) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kBadArgument;
  ++s->running;
  int rc = RunAttached(handle, s, op);
  if (--s->running == 0 && s->detach_pending) {
    // Cleared first, since AttachedSession would otherwise refuse the handle to dsc_Detach. With a
    // nested operation, running falls from 2 to 1 to 0 and only the last step detaches.
    s->detach_pending = false;
    dsc_Detach(handle);
  }
  return rc;
}

}  // namespace plugins::legacy
