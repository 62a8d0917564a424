/*
 * Searches the local networks for devices by multicast DNS and hands each new one to a callback.
 * sdsc_EnumSearch opens a socket per local address, sends one PTR query on each and polls them for
 * answers. sdsc_ReadMdnsDatagram gathers the records of an answer in an MdnsCollector until an A
 * record completes it; the lambda in the search then filters it, drops repeats and builds the
 * sdsc_device. The search ends when the callback returns 0, kMaxFound is reached or enough waits
 * bring nothing new.
 */
#include "plugins/secure-client/mdns_search.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "common/mdns/message.hpp"
#include "plugins/platform/netif.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/platform/tick.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/session.hpp"

namespace plugins::secure {
namespace {

namespace pf = plugins::platform;
namespace mdns = common::mdns;

constexpr std::size_t kMaxSockets = 32;
constexpr std::size_t kMaxTxtStrings = 128;
constexpr std::size_t kMaxValue = 39;
constexpr std::uint16_t kMdnsPort = 5353;

// Keys must match exactly, unknown ones are ignored, and values are cut to kMaxValue characters.
void Store(MdnsCollector& c, const std::string& key, const std::string& value) {
  struct Key {
    const char* name;
    std::string MdnsCollector::*field;
  };
  static const Key kKeys[] = {{"mac", &MdnsCollector::mac},
                              {"productType", &MdnsCollector::product_type},
                              {"configProtocol", &MdnsCollector::config_protocol},
                              {"ipv4Address_Lan1", &MdnsCollector::ip1},
                              {"macAddress_Lan1", &MdnsCollector::mac1},
                              {"ipv4Address_Lan2", &MdnsCollector::ip2},
                              {"macAddress_Lan2", &MdnsCollector::mac2},
                              {"ipv6Address_Lan1", &MdnsCollector::ipv6_1},
                              {"ipv6Address_Lan2", &MdnsCollector::ipv6_2}};
  for (const auto& k : kKeys) {
    if (key == k.name) c.*k.field = value.substr(0, kMaxValue);
  }
}

template <std::size_t N>
void Copy(char (&field)[N], const std::string& text) {
  std::snprintf(field, N, "%s", text.c_str());
}

}  // namespace

// A question containing the searched name restarts the collector; records before it are skipped.
// The A record ends a device, so its PTR, TXT and AAAA records must come earlier. The collector
// belongs to the caller and outlives the call, so an answer may continue in a later datagram.
void sdsc_ReadMdnsDatagram(std::span<const std::uint8_t> datagram, const std::string& question,
                           MdnsCollector& c, const std::function<bool(const MdnsCollector&)>& done) {
  auto message = mdns::Parse(datagram, mdns::ParseMode::kTolerant);
  if (!message) return;
  for (const auto& rec : message->records) {
    if (rec.section == 0 && mdns::FormatName(rec.name).find(question) != std::string::npos) {
      c = MdnsCollector{};
      c.started = true;
    }
    if (!c.started) continue;
    switch (rec.type) {
      case mdns::kTypePTR:
        if (!rec.target.empty()) {
          // The prefix is the part of the first label before its first underscore: AB12_7 gives
          // AB12. Without an underscore the old prefix stays.
          auto cut = rec.target[0].find('_');
          if (cut != std::string::npos) c.prefix = rec.target[0].substr(0, std::min(cut, kMaxValue));
        }
        break;
      case mdns::kTypeTXT:
        for (std::size_t i = 0; i < rec.txt.size() && i < kMaxTxtStrings; ++i) {
          // The first equals sign splits, so a=b=c gives key a and value b=c; a string with no
          // sign or no value is skipped.
          auto eq = rec.txt[i].find('=');
          if (eq == std::string::npos || eq + 1 == rec.txt[i].size()) continue;
          Store(c, rec.txt[i].substr(0, eq), rec.txt[i].substr(eq + 1));
        }
        break;
      case mdns::kTypeAAAA: {
        c.ipv6 = pf::Ipv6Text(rec.address6.data());
        break;
      }
      case mdns::kTypeA: {
        std::uint32_t address = 0;
        std::memcpy(&address, rec.address.data(), 4);
        c.ipv4 = pf::Ipv4Text(address);
        c.complete = true;
        c.started = false;
        bool go_on = done(c);
        // Reset whether or not the search goes on, so nothing of this device leaks into the next.
        c = MdnsCollector{};
        if (!go_on) return;
        break;
      }
      default:
        break;
    }
  }
}

int sdsc_EnumSearch(const char* service_type, sdsc_callback callback) {
  if (callback == nullptr) return kBadArgument;
  // The lock of every search of this client: one search at a time.
  std::lock_guard lock(sdsc_SearchLock());
  if (sdsc_LoadLocalAddresses() == 0) {
    sdsc_ShowMessage(nullptr, "The network component is not ready", nullptr, kBoxOk);
  }
  std::uint32_t group = ParseAddress("224.0.0.251");
  std::uint32_t loopback = ParseAddress("127.0.0.1");
  pf::Ipv6Address group6{};
  pf::ParseIpv6("ff02::fb", group6.data());
  struct Open {
    pf::Socket socket;
    std::uint32_t address;  // 0 for an IPv6 socket
    std::string address6;   // the IPv6 socket's address as text
  };
  std::vector<Open> sockets;
  // Closes the sockets on every return below. A socket whose setup fails is not in the list yet,
  // so the loops close it themselves.
  struct Closer {
    std::vector<Open>& list;
    ~Closer() {
      for (auto& s : list) pf::CloseSocket(s.socket);
    }
  } closer{sockets};
  // Sockets are bound to any address: one bound to a unicast address gets no
  // multicast; the membership per interface keeps the interfaces apart.
  for (std::uint32_t address : sdsc_LocalAddresses()) {
    if (sockets.size() >= kMaxSockets) break;
    if (address == loopback) continue;
    pf::Socket s = pf::OpenUdpSocket();
    if (s == pf::kInvalidSocket) continue;
    if (!pf::ReuseAddress(s) || !pf::BindSocket(s, 0, kMdnsPort) || !pf::JoinMulticastGroup(s, group, address) ||
        !pf::SetNonBlocking(s, true)) {
      pf::CloseSocket(s);
      continue;
    }
    sockets.push_back({s, address, {}});
  }
  for (const auto& row : pf::LocalAddresses6()) {
    if (sockets.size() >= kMaxSockets) break;
    pf::Socket s = pf::OpenUdp6Socket();
    if (s == pf::kInvalidSocket) continue;
    if (!pf::ReuseAddress(s) || !pf::BindSocket6(s, pf::Ipv6Address{}, kMdnsPort) ||
        !pf::JoinMulticastGroup6(s, group6, row.interface_index) || !pf::SetNonBlocking(s, true)) {
      pf::CloseSocket(s);
      continue;
    }
    sockets.push_back({s, 0, pf::Ipv6Text(row.address.data())});
  }
  if (sockets.empty()) return kUnexpectedStatus;

  // Trailing dots are removed before the suffix is added: _foo._udp. becomes _foo._udp.local. The
  // same text is later matched against the questions in the answers.
  std::string question = service_type == nullptr ? std::string() : std::string(service_type);
  while (!question.empty() && question.back() == '.') question.pop_back();
  question += ".local";
  auto name = mdns::ParseName(question);
  if (!name) return kUnexpectedStatus;
  auto query = mdns::BuildQuery(*name, mdns::kTypePTR);
  for (const auto& s : sockets) {
    int sent = s.address6.empty() ? pf::SendTo(s.socket, query, group, kMdnsPort)
                                  : pf::SendTo6(s.socket, query, group6, kMdnsPort);
    if (sent < 0) return kUnexpectedStatus;
  }

  std::vector<std::unique_ptr<sdsc_device>> found;
  MdnsCollector collector;
  int silent = 0;
  int result = 0;
  std::vector<pf::PollEntry> entries;
  // entries[i] and sockets[i] must stay in step, as the receive loop uses one index for both.
  for (const auto& s : sockets) entries.push_back({s.socket, pf::kReadable, 0});
  std::vector<std::uint8_t> datagram(2048);
  // Each wait lasts W; one in which no new device was taken counts as
  // silent, whatever arrived: other hosts' mDNS traffic, repeats or a flood
  // of datagrams must not keep the search (and its lock) going for ever.
  std::uint32_t wait_start = pf::TickMs();
  bool productive = false;
  while (result == 0) {
    std::uint32_t wait = static_cast<std::uint32_t>(std::max(sdsc_SearchWait(), 0));
    // Unsigned subtraction stays right when the tick counter wraps. With a wait of 1000 and 300
    // spent, the poll gets the remaining 700; an overdue wait polls with 0.
    std::uint32_t spent = pf::TickMs() - wait_start;
    for (auto& e : entries) e.ready = 0;
    int ready = pf::PollSockets(entries, static_cast<int>(spent < wait ? wait - spent : 0));
    if (ready < 0) pf::SleepMs(10);  // no spinning on a failing poll
    for (std::size_t i = 0; ready > 0 && i < entries.size() && result == 0; ++i) {
      if ((entries[i].ready & pf::kReadable) == 0) continue;
      // The last receive shrank the buffer to its datagram, so it has to grow back first.
      datagram.resize(2048);
      int n = sockets[i].address6.empty() ? pf::ReceiveFrom(entries[i].socket, datagram, nullptr)
                                          : pf::ReceiveFrom6(entries[i].socket, datagram, nullptr);
      if (n <= 0) continue;
      datagram.resize(static_cast<std::size_t>(n));
      sdsc_ReadMdnsDatagram(datagram, question, collector, [&](const MdnsCollector& c) {
        if (c.config_protocol != "sdsci" && c.config_protocol != "dsci") return true;
        std::uint8_t mac[6];
        // The reported mac is compared with both ports of each device found. If it does not parse,
        // the device cannot be recognised as a repeat.
        bool has_mac = sdsc_ParseMac(c.mac.c_str(), mac);
        for (const auto& d : found) {
          if (has_mac && (std::memcmp(d->lan1_mac, mac, 6) == 0 || std::memcmp(d->lan2_mac, mac, 6) == 0)) {
            return true;
          }
        }
        auto d = std::make_unique<sdsc_device>();
        d->apid = 0xffffffffu;
        d->hwid = 0xffff;
        d->lan1 = d->lan1_reported = ParseAddress(c.ip1.c_str());
        d->lan2 = d->lan2_reported = ParseAddress(c.ip2.c_str());
        Copy(d->lan1_ipv6, c.ipv6_1);
        Copy(d->lan1_ipv6_copy, c.ipv6_1);
        Copy(d->lan2_ipv6, c.ipv6_2);
        Copy(d->lan2_ipv6_copy, c.ipv6_2);
        d->local = sockets[i].address;
        Copy(d->local_ipv6, sockets[i].address6);
        sdsc_ParseMac(c.mac1.c_str(), d->lan1_mac);
        sdsc_ParseMac(c.mac2.c_str(), d->lan2_mac);
        std::uint32_t answered = ParseAddress(c.ipv4.c_str());
        // Tells which port answered: if the A record equals ip2 and not ip1, the result is 2. It
        // is 0 when neither matches.
        d->lan_selector = answered != 0 && answered == d->lan1 ? 1 : answered != 0 && answered == d->lan2 ? 2 : 0;
        Copy(d->model, c.prefix);
        Copy(d->config_protocol, c.config_protocol);
        Copy(d->product_type, c.product_type);
        Copy(d->api_path, std::string("mdns"));
        // The search owns the device and frees it on return, or at once after a 0, so the callback
        // must copy what it keeps. It runs with the search lock held.
        if (callback(d.get()) == 0) {
          result = kStopped;
          return false;
        }
        found.push_back(std::move(d));
        productive = true;
        if (found.size() >= kMaxFound) {
          result = kOk;
          return false;
        }
        return true;
      });
    }
    // The silent count is not reset by a productive wait: with a limit of 3, silent, productive,
    // silent, silent ends the search after the fourth wait.
    if (result == 0 && pf::TickMs() - wait_start >= wait) {
      if (!productive && ++silent >= sdsc_SearchRounds()) break;
      wait_start = pf::TickMs();
      productive = false;
    }
  }
  // Running out of silent waits leaves result at 0, so a search that found nothing also returns
  // kOk.
  return result == kStopped ? kStopped : kOk;
}

}  // namespace plugins::secure
