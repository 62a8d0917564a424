#include "plugins/legacy-protocol/search.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/routes.hpp"
#include "plugins/legacy-protocol/search_records.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/legacy-protocol/socket_set.hpp"
#include "plugins/platform/netif.hpp"
#include "plugins/platform/sinks.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/platform/tick.hpp"

namespace plugins::legacy {
namespace {

namespace pf = plugins::platform;

constexpr std::size_t kLocalAddressLimit = 384;
constexpr std::size_t kSearchCopyLimit = 556;
constexpr std::size_t kListCopyLimit = 40;
constexpr std::uint32_t kBroadcast = 0xffffffffu;

// One search at a time, callbacks included. The callback runs on the
// searching thread and may call the client again (change the timing, search
// once more), so the lock can be taken again by the thread that holds it.
std::recursive_mutex search_lock;
dsc_timing search_timing{1000, 5, nullptr, nullptr, 60000};  // guarded by search_lock

std::mutex locals_lock;  // guards last_locals
std::vector<std::uint32_t> last_locals;

std::vector<std::uint32_t> BuildLocalAddresses() {
  std::vector<std::uint32_t> list = pf::LocalAddresses();
  bool failed = list.empty();
  if (list.size() > kLocalAddressLimit) {
    list.resize(kLocalAddressLimit);
    pf::ShowMessageBox("The number of IP address is over 384.", "", pf::MessageIcon::kInformation);
    failed = true;
  }
  if (failed) pf::ShowMessageBox("The network component is not ready", "", pf::MessageIcon::kInformation);
  std::lock_guard lock(locals_lock);
  last_locals = list;
  return list;
}

// Dotted quad to an address; false for anything else.
bool ParseAddress(const char* text, std::uint32_t* out) {
  if (!text) return false;
  std::uint8_t bytes[4];
  std::string_view s(text);
  for (int i = 0; i < 4; ++i) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    bytes[i] = static_cast<std::uint8_t>(value);
    s.remove_prefix(digits);
    if (i < 3) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return false;
  std::memcpy(out, bytes, 4);
  return true;
}

int MapSearchResult(int result) { return result >= 0 ? kOk : MapTransportCode(result); }

// What is left of a pass's collection window: one reply wait from the start
// of the pass or from its last new device. Answers that find nothing new do
// not extend it, so a peer that keeps answering cannot hold a search open.
dsc_timing Remaining(const dsc_timing& timing, std::uint32_t window_start) {
  dsc_timing rest = timing;
  std::int64_t left = static_cast<std::int64_t>(timing.reply_wait_ms) -
                      static_cast<std::int64_t>(pf::TickMs() - window_start);
  rest.reply_wait_ms = static_cast<std::int32_t>(std::max<std::int64_t>(left, -1));
  return rest;
}

// The engine of dsc_EnumSearch. Returns the number of records or a
// transport code.
int BroadcastSearch(bool ipv4, std::uint32_t address, dsc_search_callback callback,
                    const dsc_timing& timing) {
  const bool unicast = address != kBroadcast;
  SearchState state(unicast);
  dsc_socket_set set;
  if (ipv4) {
    std::vector<std::uint32_t> locals = BuildLocalAddresses();
    if (set.Open(locals, false) != kTransportOk) return kTransportSocket;
  }
  int idle = 0;
  std::vector<std::uint8_t> buf(kSearchCopyLimit);
  do {
    // Without a local address the search sends nothing and finds nothing.
    if (!set.entries().empty()) {
      if (set.Send(kKindMain, address, kMainUdpPort, MainSearchRequest(state)) != kTransportOk ||
          set.Send(kKindSecond, address, kSecondUdpPort, SecondSearchRequest(state, 2)) != kTransportOk ||
          set.Send(kKindSecond, address, kSecondUdpPort, SecondSearchRequest(state, 73)) != kTransportOk) {
        return kTransportSocket;
      }
    }
    state.new_mark = false;
    state.known_mark = false;
    std::uint32_t window_start = pf::TickMs();
    for (;;) {
      dsc_reply reply;
      int rc = WaitReply(set, kAnyCommand, 0, buf, Remaining(timing, window_start), &reply);
      if (rc == kTransportTimeout) break;
      if (rc != kTransportOk) return rc;
      ReplyRecord rr =
          BroadcastReply(state, std::span(buf.data(), reply.length), reply.sender, reply.local, reply.kind);
      if (!rr.is_new) continue;
      if (callback(rr.record.get()) == 0) return kTransportUserBreak;
      state.found.push_back(std::move(rr.record));
      window_start = pf::TickMs();
      if (state.found.size() >= kFoundLimit) return static_cast<int>(state.found.size());
      if (rr.main_set) {
        if (!state.known_mark) {
          state.new_mark = true;
        } else if (rr.two_lan) {
          state.new_mark = false;
        }
        if (unicast) return 1;
      } else {
        state.new_mark = true;
      }
    }
    if (callback(nullptr) == 0) return kTransportUserBreak;
    idle = state.new_mark ? 1 : idle + 1;
  } while (idle < timing.retries);
  if (!ipv4 || (unicast && state.found.empty())) return kTransportTimeout;
  return static_cast<int>(state.found.size());
}

int ListSearch(std::int32_t* addresses, std::size_t count, dsc_search_callback callback,
               const dsc_timing& timing) {
  SearchState state(true);
  dsc_socket_set set;
  std::vector<std::uint32_t> locals = BuildLocalAddresses();
  if (set.Open(locals, true) != kTransportOk) return kTransportSocket;
  const std::uint8_t request[8] = {1, 0, 0, 8, 0, 0, 0, 0};
  std::uint8_t buf[kListCopyLimit];
  int idle = 0;
  do {
    for (std::size_t i = 0; i < count; ++i) {
      // An entry of 0 is one the caller left empty or one that answered in
      // an earlier pass. Windows Sockets refuses 0 as a destination, so a
      // send there never leaves the host; counting it as the last address's
      // failure would end a search that found its device at the end of the
      // list with a socket error.
      if (addresses[i] == 0) continue;
      std::size_t failed = 0;
      for (const auto& e : set.entries()) {
        if (pf::SendTo(e.socket, request, static_cast<std::uint32_t>(addresses[i]), kMainUdpPort) < 0)
          ++failed;
      }
      if (i + 1 == count && !set.entries().empty() && failed == set.entries().size()) return kTransportSocket;
    }
    state.new_mark = false;
    // Errors other than the time-out are passed over; a run of them that
    // lasts a whole reply wait ends the pass like a silent one.
    std::uint32_t failing_since = 0;
    bool failing = false;
    std::uint32_t window_start = pf::TickMs();
    for (;;) {
      dsc_reply reply;
      int rc = WaitReply(set, 1, 0, buf, Remaining(timing, window_start), &reply);
      if (rc == kTransportTimeout) break;
      if (rc != kTransportOk) {
        if (!failing) failing_since = pf::TickMs();
        failing = true;
        if (static_cast<std::int64_t>(pf::TickMs() - failing_since) > timing.reply_wait_ms) break;
        pf::SleepMs(10);
        continue;
      }
      failing = false;
      ReplyRecord rr = ListReply(state, std::span(buf, reply.length), reply.sender, reply.local);
      if (!rr.record) continue;
      // A device that answered before in this search was reported then: an
      // address named twice in the list, or a device that answers twice,
      // would otherwise reach the caller as two devices.
      if (rr.is_new && callback(rr.record.get()) == 0) return kTransportUserBreak;
      for (std::size_t i = 0; i < count; ++i) {
        auto a = static_cast<std::uint32_t>(addresses[i]);
        if (a != 0 && (a == rr.record->lan1_reported || a == rr.record->lan2_reported)) addresses[i] = 0;
      }
      if (!rr.is_new) continue;
      state.found.push_back(std::move(rr.record));
      state.new_mark = true;
      window_start = pf::TickMs();
      if (state.found.size() >= kFoundLimit) return kTransportOk;
    }
    if (callback(nullptr) == 0) return kTransportUserBreak;
    idle = state.new_mark ? 1 : idle + 1;
  } while (idle < timing.retries);
  return state.found.empty() ? kTransportTimeout : kTransportOk;
}

}  // namespace

int dsc_Init() {
  if (!pf::StartSockets(1, 1)) return 0;
  dsc_InitRouteLocks();
  dsc_InitSessionTable();
  return 1;
}

void dsc_SetSearchTimeout(std::int32_t reply_wait_ms, std::int32_t pass_limit) {
  std::lock_guard lock(search_lock);
  if (reply_wait_ms >= 0) search_timing.reply_wait_ms = reply_wait_ms;
  if (pass_limit >= 0) search_timing.retries = pass_limit;
}

int dsc_EnumSearch(std::uint16_t family, const char* address, dsc_search_callback callback) {
  if (!callback) return kBadArgument;
  std::uint32_t target = kBroadcast;
  if (!ParseAddress(address, &target)) target = kBroadcast;
  std::lock_guard lock(search_lock);
  bool ipv4 = family == 2 || family == 0;
  return MapSearchResult(BroadcastSearch(ipv4, target, callback, search_timing));
}

int dsc_EnumSearch_list(std::int32_t* addresses, dsc_search_callback callback, std::int32_t count) {
  if (!callback) return kBadArgument;
  if (count < 0 || (count > 0 && !addresses)) return kBadArgument;
  for (std::int32_t i = 0; i < count; ++i) {
    if (addresses[i] == -1) addresses[i] = 0;
  }
  std::lock_guard lock(search_lock);
  return MapSearchResult(ListSearch(addresses, static_cast<std::size_t>(count), callback, search_timing));
}

std::vector<std::uint32_t> LastLocalAddresses() {
  std::lock_guard lock(locals_lock);
  return last_locals;
}

}  // namespace plugins::legacy
