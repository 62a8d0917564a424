/*
 * Finds devices by sending a search request in rounds and passing each usable reply to the
 * caller's callback. The two entry points check their arguments, build the target list and take
 * the search lock; Rounds then sends, waits and collects. Each request names devices already
 * found, and each reply becomes a record through RecordFromReply, which picks the address to reach
 * the device by. The callback receives null at the end of a round and can stop the search by
 * returning 0.
 */
#include "plugins/gateway-protocol/search.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/transport.hpp"
#include "plugins/platform/tick.hpp"

namespace plugins::gateway {
namespace {

namespace pf = plugins::platform;

constexpr std::uint32_t kBroadcast = 0xffffffffu;
constexpr std::uint8_t kSearchCommand = 1;
// The MAC is the last part needed and ends at byte 20 (14 + 6).
constexpr std::size_t kIdentitySize = 20;  // header, apid, hwid and MAC

// Searches run one at a time, callbacks included.
std::mutex search_lock;

enum class Mode { kBroadcast, kSingle, kList };

// Identity is apid, hwid and MAC together. Addresses are left out because they may change between
// replies of one device.
bool SameDevice(const dsc_device& d, const std::uint8_t* reply) {
  return std::memcmp(&d.apid, reply + 8, 4) == 0 && std::memcmp(&d.hwid, reply + 12, 2) == 0 &&
         std::memcmp(d.mac, reply + 14, 6) == 0;
}

int Rounds(std::span<const std::uint32_t> targets, Mode mode, dsc_search_callback callback,
           const dsc_timing& timing) {
  dsc_socket_set set;
  if (set.Open(dsc_LocalAddresses()) != kTransportOk) return kTransportSocket;
  const bool directed = mode != Mode::kBroadcast;
  std::vector<dsc_device> found;
  found.reserve(kFoundLimit);
  // A round that finds a new device sets the count back to 1. With 3 retries, a search with no
  // answers sends three times, and one whose first round finds something goes on until two rounds
  // in a row bring nothing new. Zero retries send nothing.
  std::uint32_t round = 0;
  while (round < timing.retries) {
    std::vector<std::uint8_t> request = SearchRequest(found);
    // A list whose entries were all zeroed sends nothing but still waits out its rounds, and ends
    // as a time-out.
    if (!targets.empty() && set.SendToList(targets, kDeviceUdpPort, request) != kTransportOk) {
      return kTransportSocket;
    }
    bool found_new = false;
    const std::uint32_t start = pf::TickMs();
    for (;;) {
      // Unsigned subtraction stays right when the tick counter wraps: from 0xfffffff0 to 0x10 is
      // 32 ms.
      std::uint32_t elapsed = pf::TickMs() - start;
      if (elapsed > timing.timeout) break;
      dsc_timing wait = timing;
      // Each wait gets only what is left of the round, so a stream of replies cannot prolong it:
      // with 2000 ms set and 1500 gone, 500 remain.
      wait.timeout = timing.timeout - elapsed;
      std::array<std::uint8_t, kSearchReplySize> reply{};
      dsc_reply info;
      int rc = dsc_WaitReply(set, kSearchCommand, 0, reply, wait, &info);
      if (rc == kTransportTimeout) break;
      // One address of a list refusing must not end the wait for the others; in the other modes a
      // refusal ends the search.
      if (rc == kTransportRefused && mode == Mode::kList) continue;
      if (rc != kTransportOk) return rc;
      dsc_device record;
      // Replies too short to identify a device are dropped here, before the comparison below
      // relies on their bytes.
      if (!RecordFromReply({reply.data(), info.length}, info.sender, info.local, directed, &record)) continue;
      auto known = std::find_if(found.begin(), found.end(),
                                [&](const dsc_device& d) { return SameDevice(d, reply.data()); });
      // A repeated answer refreshes the stored addresses and is reported again, but it neither
      // adds an entry nor counts as new. Callers can therefore see one device several times.
      if (known != found.end()) {
        known->lan1_address = record.lan1_address;
        known->address = record.address;
        known->local_address = record.local_address;
        known->flags = static_cast<std::uint16_t>(directed ? kFlagDirected : 0);
      }
      if (callback(&record) == 0) return kTransportUserBreak;
      if (known != found.end()) continue;
      found.push_back(record);
      found_new = true;
      // Both exits leave at once, without the null call that closes a round.
      if (found.size() >= kFoundLimit || mode == Mode::kSingle) return kTransportOk;
    }
    if (callback(nullptr) == 0) return kTransportUserBreak;
    round = found_new ? 1 : round + 1;
  }
  // Silence after a broadcast is a valid, empty result; addresses that were asked directly are
  // expected to answer.
  if (found.empty() && mode != Mode::kBroadcast) return kTransportTimeout;
  return kTransportOk;
}

}  // namespace

// Builds an 8-byte header and 12 bytes per device. The limit counts entries looked at, not rows
// written, so devices without an address use it up too. The length field includes the header: two
// rows give 32.
std::vector<std::uint8_t> SearchRequest(std::span<const dsc_device> found) {
  std::vector<std::uint8_t> request(8);
  request[0] = kSearchCommand;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < found.size() && i < kListedLimit; ++i) {
    const dsc_device& d = found[i];
    if (d.address == 0) continue;
    std::uint8_t row[12];
    std::memcpy(row, &d.apid, 4);
    std::memcpy(row + 4, &d.hwid, 2);
    std::memcpy(row + 6, d.mac, 6);
    request.insert(request.end(), row, row + 12);
    ++listed;
  }
  PutBe16(request.data() + 2, static_cast<std::uint16_t>(8 + 12 * listed));
  return request;
}

// Reads up to byte 39, so the reply must be the full, zero-filled 40 bytes. On the two-LAN model
// the answering MAC at 14 is compared with the LAN2 MAC at 34: a match takes the address at 30,
// otherwise the LAN1 address at 20.
std::uint32_t dsc_ChooseAddress(const std::uint8_t* reply, std::uint32_t sender) {
  std::uint32_t apid;
  std::memcpy(&apid, reply + 8, 4);
  if (apid != kTwoLanApid) return sender;
  std::uint32_t address;
  std::memcpy(&address, std::memcmp(reply + 34, reply + 14, 6) == 0 ? reply + 30 : reply + 20, 4);
  return address;
}

bool RecordFromReply(std::span<const std::uint8_t> reply, std::uint32_t sender, std::uint32_t local,
                     bool directed, dsc_device* out) {
  if (reply.size() < kIdentitySize) return false;
  // Working on a zero-filled copy lets the fixed offsets below be read even from a 20-byte reply.
  std::array<std::uint8_t, kSearchReplySize> r{};
  std::memcpy(r.data(), reply.data(), std::min(reply.size(), r.size()));
  dsc_device d;
  std::memcpy(&d.apid, r.data() + 8, 4);
  std::memcpy(&d.hwid, r.data() + 12, 2);
  d.flags = static_cast<std::uint16_t>(directed ? kFlagDirected : 0);
  std::memcpy(&d.lan1_address, r.data() + 20, 4);
  d.address = dsc_ChooseAddress(r.data(), sender);
  d.local_address = local;
  std::memcpy(d.mac, r.data() + 14, 6);
  std::memcpy(d.lan1_mac, r.data() + 24, 6);
  std::memcpy(d.lan2_mac, r.data() + 34, 6);
  *out = d;
  return true;
}

int dsc_EnumSearch(std::uint32_t address, dsc_search_callback callback) {
  if (!dsc_Started()) return kFailed;
  if (!callback) return kBadArgument;
  bool broadcast = address == 0 || address == kBroadcast;
  const std::uint32_t target[1] = {broadcast ? kBroadcast : address};
  std::lock_guard lock(search_lock);
  // The timing is a copy taken under its own lock, so a change made during a search applies from
  // the next one.
  return dsc_MapResult(
      Rounds(target, broadcast ? Mode::kBroadcast : Mode::kSingle, callback, dsc_SearchTiming()));
}

int dsc_EnumSearch_list(std::uint32_t* addresses, dsc_search_callback callback, std::int32_t count) {
  if (!dsc_Started()) return kFailed;
  // A null list is accepted when the count is 0.
  if (!callback || count < 0 || (count > 0 && !addresses)) return kBadArgument;
  std::span<std::uint32_t> list(addresses, static_cast<std::size_t>(count));
  for (auto& a : list) {
    if (a == kBroadcast) a = 0;
  }
  // Zeroed entries are no target: none of the list may broadcast.
  std::vector<std::uint32_t> targets;
  for (auto a : list) {
    if (a != 0) targets.push_back(a);
  }
  std::lock_guard lock(search_lock);
  return dsc_MapResult(Rounds(targets, Mode::kList, callback, dsc_SearchTiming()));
}

}  // namespace plugins::gateway
