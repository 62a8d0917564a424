/*
 * Looks for devices at one address, first by its api-info document and then by rounds of UDP
 * probes, and turns each answer into a device record for the callback. sdsc_EnumSearch_ip holds
 * the search lock, runs both and merges their results. The probe keeps its own list of records,
 * used to recognise repeated replies and to name the known devices in the next request. The two
 * searches share no list, so a device that answers both may reach the callback twice.
 */
#include "plugins/secure-client/gateway_search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "plugins/platform/sockets.hpp"
#include "plugins/platform/tick.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/session.hpp"

namespace plugins::secure {
namespace {

namespace pf = plugins::platform;

constexpr std::uint32_t kAllOnes = 0xffffffffu;

// A list that was cut also loads with 0 but still has entries, so the message needs both tests.
// The search goes on after it.
void NotReadyUnlessAddresses() {
  if (sdsc_LoadLocalAddresses() == 0 && sdsc_LocalAddressCount() == 0) {
    sdsc_ShowMessage(nullptr, "The network component is not ready", nullptr, kBoxOk);
  }
}

bool SameMac(const std::uint8_t a[6], const std::uint8_t* b) { return std::memcmp(a, b, 6) == 0; }

void FillSecondFields(sdsc_device& d) {
  if (d.lan1 == 0) d.lan1 = d.lan1_reported;
  if (d.lan2 == 0) d.lan2 = d.lan2_reported;
}

void Copy(char (&field)[40], const char* text) { std::snprintf(field, sizeof field, "%s", text); }

}  // namespace

sdsc_search_timing sdsc_CurrentSearchTiming() { return {sdsc_SearchWait(), sdsc_SearchRounds()}; }

bool sdsc_IsIPv6Text(const char* text) {
  std::uint8_t a[16];
  return text != nullptr && pf::ParseIpv6(text, a);
}

// Layout: byte 0 is 1, bytes 2 and 3 hold the whole length with the high byte first, bytes 4 to 7
// the request id, then 12 bytes per device: apid and hwid with the low byte first, and the LAN 1
// MAC. Two devices give 8 + 24 = 32 bytes, so bytes 2 and 3 are 0 and 32; the cap of 512 gives
// 6152, which still fits the 16-bit length.
std::vector<std::uint8_t> sdsc_ProbeRequest(std::span<const sdsc_device> recorded, std::uint32_t request_id) {
  std::size_t n = std::min<std::size_t>(recorded.size(), kMaxFound);
  std::vector<std::uint8_t> request(8 + 12 * n, 0);
  request[0] = 1;
  request[2] = static_cast<std::uint8_t>(request.size() >> 8);
  request[3] = static_cast<std::uint8_t>(request.size());
  std::memcpy(request.data() + 4, &request_id, 4);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* row = request.data() + 8 + 12 * i;
    for (int b = 0; b < 4; ++b) row[b] = static_cast<std::uint8_t>(recorded[i].apid >> (8 * b));
    row[4] = static_cast<std::uint8_t>(recorded[i].hwid);
    row[5] = static_cast<std::uint8_t>(recorded[i].hwid >> 8);
    std::memcpy(row + 6, recorded[i].lan1_mac, 6);
  }
  return request;
}

int sdsc_SendToAddress(const sdsc_udp_sockets& set, std::uint32_t address, std::uint16_t port,
                       std::span<const std::uint8_t> data) {
  std::size_t failed = 0;
  for (pf::Socket s : set.sockets) {
    if (pf::SendTo(s, data, address, port) < 0) ++failed;
  }
  // One socket that got the data out is enough for success.
  return failed == set.sockets.size() ? kSocketFailure : kOk;
}

int sdsc_SendProbe(const sdsc_udp_sockets& set, std::uint32_t target, std::uint32_t request_id,
                   std::span<const sdsc_device> recorded, std::uint16_t port) {
  return sdsc_SendToAddress(set, target, port, sdsc_ProbeRequest(recorded, request_id)) == kOk ? kOk
                                                                                                : kSocketFailure;
}

int sdsc_SearchApiInfo(const char* text, sdsc_callback callback, const sdsc_search_timing& /*timing*/) {
  NotReadyUnlessAddresses();
  if (text == nullptr || text[0] == '\0') return kNotFound;  // nothing to ask
  char host[40];
  std::snprintf(host, sizeof host, sdsc_IsIPv6Text(text) ? "[%s]" : "%s", text);
  sdsc_api_info info{};
  int probed = sdsc_ProbeApiInfo(host, &info, 1);
  if (probed != kOk) return probed;
  sdsc_device d{};
  std::snprintf(d.api_path, sizeof d.api_path, "%s/%s", info.current_version, info.config_protocol);
  // Checked before the record reaches the callback, because endpoint calls later paste api_path
  // into their URLs.
  if (!sdsc_ApiPathUsable(d.api_path)) return kNotFound;  // a device that would steer our URLs elsewhere
  Copy(d.model, info.model_name);
  Copy(d.config_protocol, info.config_protocol);
  Copy(d.product_type, info.product_type);
  d.apid = kAllOnes;
  d.hwid = 0xffff;
  Copy(d.lan1_ipv6, info.lan1_ipv6);
  Copy(d.lan1_ipv6_copy, info.lan1_ipv6);
  Copy(d.lan2_ipv6, info.lan2_ipv6);
  Copy(d.lan2_ipv6_copy, info.lan2_ipv6);
  d.lan1 = d.lan1_reported = ParseAddress(info.lan1_ipv4);
  d.lan2 = d.lan2_reported = ParseAddress(info.lan2_ipv4);
  std::uint32_t probed_address = ParseAddress(text);
  // The test for 0 keeps a text that is no IPv4 address from matching a LAN address that is itself
  // 0; the selector then stays 0.
  if (probed_address != 0 && probed_address == d.lan1) {
    d.lan_selector = 1;
  } else if (probed_address != 0 && probed_address == d.lan2) {
    d.lan_selector = 2;
  }
  sdsc_ParseMac(info.lan1_mac, d.lan1_mac);
  sdsc_ParseMac(info.lan2_mac, d.lan2_mac);
  d.flags = kDirectlyReachable;
  FillSecondFields(d);
  return callback(&d) == 0 ? kStopped : kOk;
}

int sdsc_SearchUdpProbe(const char* text, sdsc_callback callback, const sdsc_search_timing& timing, int family,
                        std::uint16_t port) {
  if (family == kFamilyIPv6) return kFamilyRefused;
  std::uint32_t target = text != nullptr ? ParseAddress(text) : 0;
  // A single target ends the search at its first accepted reply and marks the record directly
  // reachable; a broadcast goes on collecting.
  const bool single = target != 0 && target != kAllOnes;
  if (!single) target = kAllOnes;
  // The host's addresses as they are now, as the other searches take them.
  NotReadyUnlessAddresses();
  sdsc_udp_sockets set;
  if (sdsc_OpenUdpSockets(&set) != kOk) return kSocketFailure;
  std::vector<sdsc_device> recorded;
  auto finish = [&](int result) {
    sdsc_CloseUdpSockets(&set);
    return result;
  };
  const std::uint32_t wait = static_cast<std::uint32_t>(std::max(timing.wait_ms, 0));
  // Counts from 1, so the search ends after `rounds` rounds in a row without a new device. With
  // rounds = 3 the count goes 2, 3, 4 and stops; a new device in between sets it back to 1 and
  // three more quiet rounds are needed.
  int quiet_rounds = 1;
  while (true) {
    // With no socket the send is skipped, not failed, so the callback still gets its null at the
    // end of the round.
    if (!set.sockets.empty() && sdsc_SendProbe(set, target, 0, recorded, port) != kOk) {
      return finish(kSocketFailure);
    }
    bool found_new = false;
    std::vector<std::uint8_t> datagram;
    std::uint32_t sender = 0;
    // The round waits W after its start or its last new device: repeats and
    // forged replies do not lengthen it, so a flood of them cannot keep the
    // probe going for ever.
    std::uint32_t round_start = pf::TickMs();
    while (true) {
      // Unsigned subtraction stays right when the tick counter wraps: from 0xfffffff0 to 0x10 is
      // 32 ms. The test below keeps the remaining time above 0, as a negative wait would select
      // the default one.
      std::uint32_t spent = pf::TickMs() - round_start;
      if (spent >= wait) break;
      std::uint32_t local = 0;
      int waited = sdsc_WaitUdpReply(set, &datagram, &sender, static_cast<int>(wait - spent), &local);
      if (waited == kNotFound) break;
      if (waited == kSocketFailure) {
        // Back to waiting, paced, until the round's time is over.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      sdsc_device d;
      bool has_mac2 = false;
      if (sdsc_ParseProbeReply(datagram, sender, &d, &has_mac2) != 1) continue;
      d.local = local;
      // The apid at offset 8 and the MAC at 14 sit where the first device row of a request has
      // them. They are read with no length test here, so sdsc_ParseProbeReply must accept no
      // datagram shorter than 20 bytes.
      const std::uint8_t* header_mac = datagram.data() + 14;
      std::uint32_t apid = 0;
      std::memcpy(&apid, datagram.data() + 8, 4);
      d.flags = single ? kDirectlyReachable : 0;
      FillSecondFields(d);
      sdsc_device* known = nullptr;
      for (auto& r : recorded) {
        if (SameMac(r.lan1_mac, header_mac) || (has_mac2 && SameMac(r.lan2_mac, header_mac))) known = &r;
      }
      if (known != nullptr) {
        std::memcpy(known->model, d.model, sizeof known->model);
        known->flags = d.flags;
        known->local = d.local;
        // A reply with a second MAC refreshes both LANs of the known record and ends there.
        // Without one, only LAN 1 is refreshed, from the sender's address when there is one, and
        // the reply is dropped unless its apid is kRepeatedRecordApid; that one goes to the
        // callback again and gets a further record.
        if (has_mac2) {
          known->lan1_reported = d.lan1_reported;
          known->lan1 = d.lan1;
          known->lan2_reported = d.lan2_reported;
          known->lan2 = d.lan2;
          known->lan_selector = d.lan_selector;
          continue;
        }
        known->lan1_reported = d.lan1_reported;
        known->lan1 = sender != 0 ? sender : d.lan1_reported;
        if (apid != kRepeatedRecordApid) continue;
      }
      // The callback runs before the record is stored: a refused device is not recorded, and
      // changes the callback makes to the record are kept.
      if (callback(&d) == 0) return finish(kStopped);
      recorded.push_back(d);
      found_new = true;
      round_start = pf::TickMs();
      if (recorded.size() >= static_cast<std::size_t>(kMaxFound)) return finish(kMaxFound);
      if (single) return finish(kOk);
    }
    if (callback(nullptr) == 0) return finish(kStopped);
    quiet_rounds = found_new ? 1 : quiet_rounds + 1;
    if (quiet_rounds > timing.rounds) break;
  }
  if (single && recorded.empty()) return finish(kNotFound);
  return finish(static_cast<int>(recorded.size()));
}

int sdsc_EnumSearch_ip(int family, const char* text, sdsc_callback callback) {
  if (callback == nullptr) return kBadArgument;
  std::lock_guard lock(sdsc_SearchLock());
  const sdsc_search_timing timing = sdsc_CurrentSearchTiming();
  int by_api_info = family != 0 ? sdsc_SearchApiInfo(text, callback, timing) : kNotFound;
  if (by_api_info == kStopped) return kUnexpectedStatus;  // the callback stops both searches
  int by_probe = sdsc_SearchUdpProbe(text, callback, timing, family, kProbePort);
  // A broadcast that found nothing returns 0 and so counts as success. After an api-info hit the
  // probe's result no longer matters, even -12, -13 or -14.
  int result = by_api_info == kOk || by_probe == kOk ? kOk : by_probe;
  return result >= 0 ? kOk : kUnexpectedStatus;
}

}  // namespace plugins::secure
