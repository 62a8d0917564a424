/*
 * Turns search replies into dsc_device records and builds the requests that list the devices found
 * so far. A reply is checked for length, then looked up in state.found: a known device is updated
 * in place, a new one is handed back with is_new set. Nothing here adds to found; the search loop
 * does that after its callback, and the next pass's requests are built from the longer list. The
 * lookup therefore works only if the caller stores each new record.
 */
#include "plugins/legacy-protocol/search_records.hpp"

#include <cstring>

#include "plugins/legacy-protocol/socket_set.hpp"

namespace plugins::legacy {
namespace {

// Ids travel low byte first, so 0x1234 becomes 34 12, whereas the length fields of the same
// requests are big-endian.
void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Addresses stay in network byte order: the four bytes as they travel.
std::uint32_t Addr(const std::uint8_t* p) {
  std::uint32_t v;
  // Copied rather than read through a cast because offsets such as 30 need not be aligned for a
  // 32-bit read.
  std::memcpy(&v, p, 4);
  return v;
}

// The length tells the layout: 24 ends after the LAN1 address at offset 20, 40 after the second
// MAC at 34.
constexpr std::size_t kOneLanLength = 24;
constexpr std::size_t kTwoLanLength = 40;
constexpr std::size_t kSecondFullLength = 38;   // reply to command 2: through LAN2 MAC
constexpr std::size_t kSecondShortLength = 24;  // reply to command 73: through the MAC

// The reply's length field, when the datagram holds that many bytes.
std::size_t MainLength(std::span<const std::uint8_t> r) {
  // The field sits in bytes 2 and 3, so a shorter datagram has none to read.
  if (r.size() < 4) return 0;
  std::size_t field = GetBe16(r.data() + 2);
  // Trailing bytes are ignored: 44 bytes with a field of 40 count as 40, but 30 bytes with that
  // field count as 0, which the callers reject.
  return r.size() >= field ? field : 0;
}

void Update(const SearchState& state, dsc_device& d, std::uint32_t local) {
  if (state.unicast) {
    d.flags |= kFlagUnicast;
  } else {
    d.flags &= static_cast<std::uint16_t>(~kFlagUnicast);
  }
  d.local_interface = local;
  // Only an empty address is filled in, so one already in use survives the refresh.
  if (d.lan1_in_use == 0) d.lan1_in_use = d.lan1_reported;
  if (d.lan2_in_use == 0) d.lan2_in_use = d.lan2_reported;
}

void TwoLanAddresses(dsc_device& d, std::uint32_t lan1, std::uint32_t lan2, std::uint32_t sender) {
  d.lan1_reported = d.lan1_in_use = lan1;
  d.lan2_reported = d.lan2_in_use = lan2;
  // The sender shows which LAN answered. If it matches neither address, lan_bits keeps its earlier
  // value.
  if (sender == lan1) {
    d.lan_bits = kLanBit1;
  } else if (sender == lan2) {
    d.lan_bits = kLanBit2;
  }
}

// The result still belongs to state.found. With or_mac2 the MAC may match either LAN of a record,
// so a two-LAN device is recognised whichever of its MACs the reply gives at offset 14.
dsc_device* FindMain(SearchState& state, std::uint32_t apid, std::uint16_t hwid, const std::uint8_t* mac,
                     bool or_mac2) {
  for (auto& d : state.found) {
    if (d->apid != apid || d->hwid != hwid) continue;
    if (std::memcmp(d->mac1, mac, 6) == 0 || (or_mac2 && std::memcmp(d->mac2, mac, 6) == 0)) return d.get();
  }
  return nullptr;
}

// The MAC plays no part here, so the answers of one device to commands 2 and 73 meet in a single
// record.
dsc_device* FindSecond(SearchState& state, std::uint16_t hwid, std::uint16_t number) {
  for (auto& d : state.found) {
    if (d->hwid == hwid && d->second_set_number == number) return d.get();
  }
  return nullptr;
}

std::unique_ptr<dsc_device> OneLanRecord(const SearchState& state, const std::uint8_t* r,
                                         std::uint32_t sender, std::uint32_t local) {
  auto d = std::make_unique<dsc_device>();
  d->apid = GetLe32(r + 8);
  d->hwid = GetLe16(r + 12);
  std::memcpy(d->mac1, r + 14, 6);
  d->lan1_reported = Addr(r + 20);
  // The address in use is the one the reply came from, which can differ from the one the device
  // reports.
  d->lan1_in_use = sender;
  d->local_interface = local;
  if (state.unicast) d->flags |= kFlagUnicast;
  return d;
}

}  // namespace

ReplyRecord BroadcastReply(SearchState& state, std::span<const std::uint8_t> reply, std::uint32_t sender,
                           std::uint32_t local, int kind) {
  ReplyRecord out;
  const std::uint8_t* r = reply.data();
  if (kind == kKindMain) {
    // The length is tested before r[0], so that byte is read only when at least 24 bytes are
    // present.
    std::size_t length = MainLength(reply);
    // 0xF9 answers an IPv6 search, which this client never sends.
    if ((length != kOneLanLength && length != kTwoLanLength) || r[0] == 0xF9) return out;
    out.main_set = true;
    out.two_lan = length == kTwoLanLength;
    std::uint32_t apid = GetLe32(r + 8);
    std::uint16_t hwid = GetLe16(r + 12);
    if (length == kOneLanLength) {
      if (dsc_device* known = FindMain(state, apid, hwid, r + 14, false)) {
        known->lan1_reported = Addr(r + 20);
        known->lan1_in_use = sender;
        Update(state, *known, local);
        // BroadcastSearch no longer raises new_mark for main-set devices once this is set. Without
        // it, a device with kAlwaysNewApid would count as new in every pass and keep resetting the
        // idle count.
        state.known_mark = true;
        if (apid != kAlwaysNewApid) return out;
      }
      out.record = OneLanRecord(state, r, sender, local);
      out.is_new = true;
      return out;
    }
    dsc_device* known = FindMain(state, apid, hwid, r + 14, true);
    // Exactly one of known and fresh is set, so d refers either to the stored record or to the one
    // about to be returned.
    auto fresh = known ? nullptr : std::make_unique<dsc_device>();
    dsc_device& d = known ? *known : *fresh;
    TwoLanAddresses(d, Addr(r + 20), Addr(r + 30), sender);
    d.local_interface = local;
    if (fresh) {
      d.apid = apid;
      d.hwid = hwid;
      std::memcpy(d.mac1, r + 24, 6);
      std::memcpy(d.mac2, r + 34, 6);
      if (state.unicast) d.flags |= kFlagUnicast;
      out.record = std::move(fresh);
      out.is_new = true;
    } else {
      Update(state, d, local);
    }
    return out;
  }

  // Second command set. Replies too short for the fields read are ignored.
  if (reply.size() < 4 || r[0] == 0x81) return out;
  // Any first byte other than 0x81 and 0x82 is read as the short layout.
  const bool full = r[0] == 0x82;
  if (reply.size() < (full ? kSecondFullLength : kSecondShortLength)) return out;
  std::uint16_t hwid = GetLe16(r + 10);
  std::uint16_t number = GetLe16(r + 12);
  dsc_device* known = FindSecond(state, hwid, number);
  auto fresh = known ? nullptr : std::make_unique<dsc_device>();
  dsc_device& d = known ? *known : *fresh;
  if (full) {
    // Done for known devices too, so a full reply that follows a short one completes the LAN2
    // fields.
    TwoLanAddresses(d, Addr(r + 18), Addr(r + 22), sender);
    std::memcpy(d.mac1, r + 26, 6);
    std::memcpy(d.mac2, r + 32, 6);
  } else {
    // No address is read from the short layout, so the sender's stands in for it.
    d.lan1_reported = d.lan1_in_use = sender;
    std::memcpy(d.mac1, r + 18, 6);
  }
  d.local_interface = local;
  if (fresh) {
    d.flags |= kFlagSecondSet;
    if (state.unicast) d.flags |= kFlagUnicast;
    d.apid = GetLe32(r + 6);
    d.hwid = hwid;
    d.second_set_number = number;
    out.record = std::move(fresh);
    out.is_new = true;
  } else {
    Update(state, d, local);
  }
  return out;
}

ReplyRecord ListReply(SearchState& state, std::span<const std::uint8_t> reply, std::uint32_t sender,
                      std::uint32_t local) {
  ReplyRecord out;
  std::size_t length = MainLength(reply);
  if (length != kOneLanLength && length != kTwoLanLength) return out;
  out.main_set = true;
  const std::uint8_t* r = reply.data();
  std::uint32_t apid = GetLe32(r + 8);
  std::uint16_t hwid = GetLe16(r + 12);
  if (length == kOneLanLength) {
    dsc_device* known = FindMain(state, apid, hwid, r + 14, false);
    if (known) {
      known->lan1_reported = Addr(r + 20);
      known->lan1_in_use = sender;
      known->local_interface = local;
      known->flags |= kFlagUnicast;
    }
    // Unlike BroadcastReply, a known one-LAN device also yields a record, with is_new false.
    // ListSearch needs its addresses to zero the matching list entries, and skips the callback.
    out.record = OneLanRecord(state, r, sender, local);
    out.record->flags |= kFlagUnicast;
    out.is_new = known == nullptr;
    return out;
  }
  if (dsc_device* known = FindMain(state, apid, hwid, r + 14, true)) {
    TwoLanAddresses(*known, Addr(r + 20), Addr(r + 30), sender);
    Update(state, *known, local);
    return out;
  }
  auto d = std::make_unique<dsc_device>();
  TwoLanAddresses(*d, Addr(r + 20), Addr(r + 30), sender);
  d->local_interface = local;
  d->apid = apid;
  d->hwid = hwid;
  std::memcpy(d->mac1, r + 24, 6);
  std::memcpy(d->mac2, r + 34, 6);
  d->flags |= kFlagUnicast;
  out.record = std::move(d);
  out.is_new = true;
  return out;
}

// Builds an 8-byte header and 12 bytes per known device: apid, hwid and first MAC. Two devices
// give 8 + 24 = 32 bytes; with none, the header alone is the request.
std::vector<std::uint8_t> MainSearchRequest(const SearchState& state) {
  // Capped at what one datagram can carry; the devices left out of the list
  // answer again and are recognised as known.
  std::size_t n = std::min(state.found.size(), kMainRequestListLimit);
  std::vector<std::uint8_t> req(8 + 12 * n, 0);
  req[0] = 1;
  PutBe16(req.data() + 2, static_cast<std::uint16_t>(req.size()));
  for (std::size_t i = 0; i < n; ++i) {
    const dsc_device& d = *state.found[i];
    std::uint8_t* p = req.data() + 8 + 12 * i;
    PutLe32(p, d.apid);
    PutLe16(p + 4, d.hwid);
    std::memcpy(p + 6, d.mac1, 6);
  }
  return req;
}

// Commands 2 and 73 share this layout of a 6-byte header and 4 bytes per device, so three devices
// give 18 bytes.
std::vector<std::uint8_t> SecondSearchRequest(const SearchState& state, std::uint8_t command) {
  std::size_t n = std::min(state.found.size(), kSecondRequestListLimit);
  std::vector<std::uint8_t> req(6 + 4 * n, 0);
  req[0] = command;
  PutBe16(req.data() + 2, static_cast<std::uint16_t>(req.size()));
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* p = req.data() + 6 + 4 * i;
    PutLe16(p, state.found[i]->hwid);
    PutLe16(p + 2, static_cast<std::uint16_t>(state.found[i]->second_set_number));
  }
  return req;
}

}  // namespace plugins::legacy
