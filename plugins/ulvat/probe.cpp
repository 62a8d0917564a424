/*
 * Finds secure gateways by sending a UDP probe in rounds and collecting the replies. Each round's
 * request is built from the list of devices recorded so far; a reply that matches a recorded
 * device updates it, and a new device goes to the callback before it joins the list. The sockets
 * and that list live through all rounds of one search, and every return after the sockets are open
 * goes through one closing helper. The search ends on a stop from the callback, a failed send, a
 * full list, the answer of a single target, or enough rounds without a new device.
 */
#include "plugins/ulvat/probe.hpp"

#include <cstring>

#include "plugins/platform/sinks.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/session.hpp"

namespace plugins::ulvat {

namespace {

bool SameMac(const std::uint8_t a[6], const std::uint8_t* b) { return std::memcmp(a, b, 6) == 0; }

void FillSecondFields(secure::sdsc_device& d) {
  if (d.lan1 == 0) d.lan1 = d.lan1_reported;
  if (d.lan2 == 0) d.lan2 = d.lan2_reported;
}

}  // namespace

// Layout: an 8-byte header, then 12 bytes per device. The length is stored high byte first, so two
// devices give 32 bytes and 0x00, 0x20; the cap of 512 devices gives 6152, which still fits the
// two bytes.
std::vector<std::uint8_t> ProbeRequest(std::span<const secure::sdsc_device> recorded) {
  std::size_t n = std::min<std::size_t>(recorded.size(), secure::kMaxFound);
  std::vector<std::uint8_t> request(8 + 12 * n, 0);
  request[0] = 1;
  request[2] = static_cast<std::uint8_t>(request.size() >> 8);
  request[3] = static_cast<std::uint8_t>(request.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* row = request.data() + 8 + 12 * i;
    // Row values go low byte first, unlike the header's length: 0x80006000 becomes 00 60 00 80.
    for (int b = 0; b < 4; ++b) row[b] = static_cast<std::uint8_t>(recorded[i].apid >> (8 * b));
    row[4] = static_cast<std::uint8_t>(recorded[i].hwid);
    row[5] = static_cast<std::uint8_t>(recorded[i].hwid >> 8);
    std::memcpy(row + 6, recorded[i].lan1_mac, 6);
  }
  return request;
}

int SearchUdpProbe(std::uint32_t target, secure::sdsc_callback callback) {
  // An address of 0 counts as broadcast too.
  const bool single = target != 0xffffffffu && target != 0;
  if (!single) target = 0xffffffffu;
  // The host's addresses as they are now, as the client's own searches take them.
  if (secure::sdsc_LoadLocalAddresses() == 0 && secure::sdsc_LocalAddressCount() == 0) {
    platform::ShowMessageBox("The network component is not ready", "", platform::MessageIcon::kInformation);
  }
  secure::sdsc_udp_sockets set;
  if (secure::sdsc_OpenUdpSockets(&set) != secure::kOk) return secure::kSocketFailure;
  std::vector<secure::sdsc_device> recorded;
  auto finish = [&](int result) {
    secure::sdsc_CloseUdpSockets(&set);
    return result;
  };
  // Counting starts at 1 and returns to 1 after a find. With a limit of 3, three rounds in a row
  // without a new device take it to 4 and end the search.
  int quiet_rounds = 1;
  while (true) {
    if (!set.sockets.empty()) {
      std::vector<std::uint8_t> request = ProbeRequest(recorded);
      if (secure::sdsc_SendUdpProbe(set, request, &target, 1) != secure::kOk) {
        return finish(secure::kSocketFailure);
      }
    }
    bool found_new = false;
    std::vector<std::uint8_t> datagram;
    std::uint32_t sender = 0;
    while (secure::sdsc_WaitUdpReply(set, &datagram, &sender) == secure::kOk) {
      secure::sdsc_device d;
      bool has_mac2 = false;
      if (secure::sdsc_ParseProbeReply(datagram, sender, &d, &has_mac2) != 1) continue;
      const std::uint8_t* header_mac = datagram.data() + 14;
      std::uint32_t apid = 0;
      std::memcpy(&apid, datagram.data() + 8, 4);
      d.flags = single ? secure::kDirectlyReachable : 0;
      FillSecondFields(d);
      secure::sdsc_device* known = nullptr;
      for (auto& r : recorded) {
        if (SameMac(r.lan1_mac, header_mac) || (has_mac2 && SameMac(r.lan2_mac, header_mac))) known = &r;
      }
      if (known != nullptr) {
        std::memcpy(known->model, d.model, sizeof known->model);
        known->flags = d.flags;
        if (has_mac2) {
          known->lan1_reported = d.lan1_reported;
          known->lan1 = d.lan1;
          known->lan2_reported = d.lan2_reported;
          known->lan2 = d.lan2;
          known->lan_selector = d.lan_selector;
          continue;
        }
        known->lan1_reported = d.lan1_reported;
        // With a single MAC in the reply, the address it came from is preferred to the one it
        // reports.
        known->lan1 = sender != 0 ? sender : d.lan1_reported;
        if (apid != kProbeExtraApid) continue;
      }
      // A device at which the callback stops the search is not recorded.
      if (callback(&d) == 0) return finish(secure::kStopped);
      recorded.push_back(d);
      found_new = true;
      if (recorded.size() >= static_cast<std::size_t>(secure::kMaxFound)) return finish(secure::kMaxFound);
      if (single) return finish(1);
    }
    // The null call gives the callback a chance to stop after each round, even when nothing
    // answers, so a callback must accept null.
    if (callback(nullptr) == 0) return finish(secure::kStopped);
    quiet_rounds = found_new ? 1 : quiet_rounds + 1;
    if (quiet_rounds > secure::sdsc_SearchRounds()) break;
  }
  // A broadcast without answers returns 0 instead.
  if (single && recorded.empty()) return finish(secure::kNotFound);
  return finish(static_cast<int>(recorded.size()));
}

}  // namespace plugins::ulvat
