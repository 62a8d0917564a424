/*
 * Searches the caller's addresses for devices in two stages under one lock: first HTTP api-info
 * probes on batches of threads, then rounds of UDP probes. Each new device goes to the callback
 * and then into the stage's own found list, so a device that answers both ways can be reported
 * twice. A callback returning 0 ends the whole search with kStopped. Each stage reloads the local
 * address list, which has a lock of its own and decides whether a UDP socket is opened at all. The
 * wait and the round count may change while a search runs.
 */
#include "plugins/secure-client/discovery.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "plugins/platform/netif.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/platform/tick.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/http.hpp"
#include "plugins/secure-client/json.hpp"
#include "plugins/secure-client/session.hpp"

namespace plugins::secure {
namespace {

namespace pf = plugins::platform;

constexpr std::uint32_t kAllOnes = 0xffffffffu;
constexpr std::size_t kMaxLocal = 384;

// Milliseconds a UDP round waits. Atomic, because a running search reads it again on each pass
// while another thread may set it.
std::atomic<int> search_wait{1000};
// Number of UDP rounds in a row without a new device that ends the search.
std::atomic<int> search_rounds{5};

std::mutex search_lock;  // one search at a time
std::mutex local_lock;   // guards local_addresses
std::vector<std::uint32_t> local_addresses;

// Tells which port answered: 1 for lan1, 2 for lan2, 0 for neither. The zero test keeps an unknown
// sender from matching a port whose address is unset, which is 0 as well.
std::uint8_t Selector(std::uint32_t answered, const sdsc_device& d) {
  if (answered != 0 && answered == d.lan1) return 1;
  if (answered != 0 && answered == d.lan2) return 2;
  return 0;
}

bool Repeat(const std::vector<std::unique_ptr<sdsc_device>>& found, const std::uint8_t mac[6],
            bool lan2_too) {
  for (const auto& d : found) {
    if (std::memcmp(d->lan1_mac, mac, 6) == 0) return true;
    if (lan2_too && std::memcmp(d->lan2_mac, mac, 6) == 0) return true;
  }
  return false;
}

// Cuts the text to 39 characters and always terminates it.
void Copy(char (&field)[40], const char* text) { std::snprintf(field, sizeof field, "%s", text); }

// Reloads the local addresses as a side effect. The UDP stage relies on that, because
// sdsc_OpenUdpSockets opens nothing while the list is empty.
void NotReady() {
  if (sdsc_LoadLocalAddresses() == 0)
    sdsc_ShowMessage(nullptr, "The network component is not ready", nullptr, kBoxOk);
}

// Api-info probes, at most kProbeBatch at a time. Returns 1 when a device
// was found, -13 when stopped, else -11.
int ProbeSearch(const std::uint32_t* addresses, int count, sdsc_callback callback,
                std::vector<std::unique_ptr<sdsc_device>>& found) {
  NotReady();
  struct Probe {
    int result = 0;
    sdsc_api_info info{};
  };
  // Every probe has its own heap object, so the pointer a worker holds stays valid. A slot left
  // empty marks an address that was not asked.
  std::vector<std::unique_ptr<Probe>> probes(static_cast<std::size_t>(count));
  // Each probe ends within one request time limit, redirects included, so
  // a batch does too: the search is over after that many limits, and no
  // batch starts and no probe runs past then.
  auto batches = (count + kProbeBatch - 1) / kProbeBatch;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(sdsc_HttpSettings().request_timeout_ms) * batches;
  for (int start = 0; start < count; start += kProbeBatch) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::vector<std::thread> workers;
    for (int i = start; i < count && i < start + kProbeBatch; ++i) {
      if (addresses[i] == 0) continue;  // nothing to ask at 0.0.0.0
      probes[static_cast<std::size_t>(i)] = std::make_unique<Probe>();
      Probe* probe = probes[static_cast<std::size_t>(i)].get();
      std::string address = AddressText(addresses[i]);
      try {
        // The address is captured by copy, because the loop's string is gone before the thread
        // ends.
        workers.emplace_back(
            [probe, address, deadline] {
              sdsc_HttpSetThreadDeadline(deadline);
              probe->result = sdsc_ProbeApiInfo(address.c_str(), &probe->info);
            });
      } catch (const std::system_error&) {
        probe->result = 0;  // no thread: the address stays unprobed
      }
    }
    // After the join no worker touches its Probe any more, so the results below are read without a
    // lock. Destroying a thread that was not joined would end the process.
    for (auto& w : workers) w.join();
  }
  bool any = false;
  // Results are handled on the calling thread in the order of the addresses, whichever probe
  // finished first, so the callbacks of this stage never overlap.
  for (int i = 0; i < count; ++i) {
    Probe* probe = probes[static_cast<std::size_t>(i)].get();
    if (probe == nullptr || probe->result != 1) continue;
    auto d = std::make_unique<sdsc_device>();
    sdsc_ParseMac(probe->info.lan1_mac, d->lan1_mac);
    // A device reached through both of its ports answers twice with the same lan1 MAC and is
    // reported once.
    if (Repeat(found, d->lan1_mac, true)) continue;
    const sdsc_api_info& info = probe->info;
    std::snprintf(d->api_path, sizeof d->api_path, "%s/%s", info.current_version, info.config_protocol);
    if (!sdsc_ApiPathUsable(d->api_path)) continue;  // a device that would steer our URLs elsewhere
    Copy(d->model, info.model_name);
    Copy(d->config_protocol, info.config_protocol);
    Copy(d->product_type, info.product_type);
    // No apid or hwid is taken from an api-info reply, so both are filled with ones.
    d->apid = kAllOnes;
    d->hwid = 0xffff;
    Copy(d->lan1_ipv6, info.lan1_ipv6);
    Copy(d->lan1_ipv6_copy, info.lan1_ipv6);
    Copy(d->lan2_ipv6, info.lan2_ipv6);
    Copy(d->lan2_ipv6_copy, info.lan2_ipv6);
    d->lan1 = d->lan1_reported = ParseAddress(info.lan1_ipv4);
    d->lan2 = d->lan2_reported = ParseAddress(info.lan2_ipv4);
    d->lan_selector = Selector(addresses[i], *d);
    sdsc_ParseMac(info.lan2_mac, d->lan2_mac);
    d->flags = kDirectlyReachable;
    any = true;
    // The device stays owned by the search and is freed when the search returns, so the callback
    // must copy what it wants to keep.
    if (callback(d.get()) == 0) return kStopped;
    found.push_back(std::move(d));
    if (found.size() >= kMaxFound) return kOk;
  }
  return any ? kOk : kNotFound;
}

// Lists the devices found so far: an 8-byte header, then 12 bytes each with apid, hwid and lan1
// MAC. Devices without a lan1 address are left out.
std::vector<std::uint8_t> ProbeRequest(const std::vector<std::unique_ptr<sdsc_device>>& found) {
  std::vector<std::uint8_t> out = {1, 0, 0, 0, 0, 0, 0, 0};
  std::size_t considered = 0;
  for (const auto& d : found) {
    if (++considered > kMaxFound) break;
    if (d->lan1 == 0) continue;
    std::uint8_t entry[12];
    std::memcpy(entry, &d->apid, 4);
    std::memcpy(entry + 4, &d->hwid, 2);
    std::memcpy(entry + 6, d->lan1_mac, 6);
    out.insert(out.end(), entry, entry + 12);
  }
  // Total length, high byte first. Two devices give 8 + 24 = 32, stored as 0x00 0x20; 21 devices
  // give 260, stored as 0x01 0x04.
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);
  out[3] = static_cast<std::uint8_t>(out.size());
  return out;
}

int UdpSearch(const std::uint32_t* addresses, int count, sdsc_callback callback,
              std::vector<std::unique_ptr<sdsc_device>>& found) {
  NotReady();
  sdsc_udp_sockets set;
  if (sdsc_OpenUdpSockets(&set) != kOk) return kSocketFailure;
  // The search has many exits, and the destructor closes the sockets on each of them.
  struct Closer {
    sdsc_udp_sockets* set;
    ~Closer() { sdsc_CloseUdpSockets(set); }
  } closer{&set};
  bool any = false;
  int quiet = 0;
  while (true) {
    // The request is built again in every round, so it also names the devices found in the round
    // before.
    if (sdsc_SendUdpProbe(set, ProbeRequest(found), addresses, count) != kOk) return kSocketFailure;
    bool new_device = false;
    std::vector<std::uint8_t> datagram;
    std::uint32_t sender = 0;
    // A failing socket sends the search back to waiting, but only until W
    // has passed since the first failure in a row, so it cannot spin.
    std::uint32_t failing_since = 0;
    bool failing = false;
    // The round waits W after its start or its last new device: repeats and
    // forged replies do not lengthen it, so a flood of them cannot keep the
    // search going for ever.
    std::uint32_t round_start = pf::TickMs();
    while (true) {
      // Unsigned subtraction keeps the elapsed time right when the tick wraps.
      std::uint32_t spent = pf::TickMs() - round_start;
      std::uint32_t wait = static_cast<std::uint32_t>(std::max(search_wait.load(), 0));
      if (spent >= wait) break;
      std::uint32_t local = 0;
      int waited = sdsc_WaitUdpReply(set, &datagram, &sender, static_cast<int>(wait - spent), &local);
      if (waited == kNotFound) break;
      if (waited == kSocketFailure) {
        if (!failing) failing_since = pf::TickMs();
        failing = true;
        if (pf::TickMs() - failing_since >= static_cast<std::uint32_t>(search_wait.load())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      failing = false;
      auto d = std::make_unique<sdsc_device>();
      bool has_mac2 = false;
      if (sdsc_ParseProbeReply(datagram, sender, d.get(), &has_mac2) != 1) continue;
      // Must follow the parse, which sets local to 0.
      d->local = local;
      std::uint8_t header_mac[6];
      // The parse accepts only datagrams of at least 20 bytes, so bytes 14 to 19 exist.
      std::memcpy(header_mac, datagram.data() + 14, 6);
      if (Repeat(found, header_mac, false) || (has_mac2 && Repeat(found, d->lan2_mac, true))) continue;
      any = new_device = true;
      round_start = pf::TickMs();
      if (callback(d.get()) == 0) return kStopped;
      found.push_back(std::move(d));
      if (found.size() >= kMaxFound) return kOk;
    }
    // A null device marks the end of a round and lets the caller stop a search that finds nothing,
    // so every callback must accept null.
    if (callback(nullptr) == 0) return kStopped;
    // The round that finds a device counts as the first quiet one: with 5 rounds set, four more
    // without news end the search. With no replies at all it ends after five, and a setting of 0
    // still runs one round.
    quiet = new_device ? 1 : quiet + 1;
    if (quiet >= search_rounds.load()) return any ? kOk : kNotFound;
  }
}

}  // namespace

// A negative value leaves its setting as it is: (-1, 3) changes only the rounds.
void sdsc_SetSearchTimeout(int wait_ms, int rounds) {
  if (wait_ms >= 0) search_wait = wait_ms;
  if (rounds >= 0) search_rounds = rounds;
}
int sdsc_SearchWait() { return search_wait; }
int sdsc_SearchRounds() { return search_rounds; }

// Returns 1 only for a complete, non-empty list. A list cut to 384 entries is stored but gives 0.
// The message is shown before local_lock is taken, so an open box does not hold up other readers
// of the list.
int sdsc_LoadLocalAddresses() {
  std::vector<std::uint32_t> addresses = pf::LocalAddresses();
  bool cut = addresses.size() > kMaxLocal;
  if (cut) {
    addresses.resize(kMaxLocal);
    sdsc_ShowMessage(nullptr, "The number of IP address is over 384.", nullptr, kBoxIconInformation);
  }
  std::lock_guard lock(local_lock);
  local_addresses = std::move(addresses);
  return !cut && !local_addresses.empty() ? 1 : 0;
}

int sdsc_LocalAddressCount() {
  std::lock_guard lock(local_lock);
  return static_cast<int>(local_addresses.size());
}

// Returns a copy, so the caller can walk it without the lock while another thread reloads the
// list.
std::vector<std::uint32_t> sdsc_LocalAddresses() {
  std::lock_guard lock(local_lock);
  return local_addresses;
}

// An index outside the list is no error: the entry then carries 255.255.255.255.
void sdsc_GetLocalAddress(sdsc_local_address* entry, int index) {
  if (entry == nullptr) return;
  std::lock_guard lock(local_lock);
  bool inside = index >= 0 && static_cast<std::size_t>(index) < local_addresses.size();
  *entry =
      sdsc_local_address{platform::kIpv4Family, inside ? local_addresses[static_cast<std::size_t>(index)] : kAllOnes, 0, 0};
}

// The set can come back empty with kOk: when there are no local addresses, or when the socket
// could not be bound.
int sdsc_OpenUdpSockets(sdsc_udp_sockets* set) {
  set->sockets.clear();
  if (sdsc_LocalAddressCount() == 0) return kOk;
  pf::Socket socket = pf::OpenUdpSocket();
  if (socket == pf::kInvalidSocket) return kSocketFailure;
  // The one socket is bound to any address: each reply notes the local
  // address it came in on, which the device's temporary path goes through.
  if (!pf::AllowBroadcast(socket) || !pf::ReportLocalAddress(socket)) {
    pf::CloseSocket(socket);
    return kSocketFailure;
  }
  bool bound = false;
  // Up to 11 tries with 50 ms after each failed one, so about 550 ms in all before giving up. Port
  // 0 lets the system pick a free port.
  for (int attempt = 0; attempt < 11 && !bound; ++attempt) {
    bound = pf::BindSocket(socket, 0, 0);
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!bound) {
    pf::CloseSocket(socket);
    return kOk;
  }
  set->sockets.push_back(socket);
  return kOk;
}

void sdsc_CloseUdpSockets(sdsc_udp_sockets* set) {
  for (pf::Socket s : set->sockets) pf::CloseSocket(s);
  set->sockets.clear();
}

int sdsc_SendUdpProbe(const sdsc_udp_sockets& set, std::span<const std::uint8_t> request,
                      const std::uint32_t* addresses, int count) {
  std::size_t failed = 0;
  for (int i = 0; i < count; ++i) {
    if (addresses[i] == 0) continue;
    failed = 0;
    for (pf::Socket s : set.sockets) {
      if (pf::SendTo(s, request, addresses[i], kProbePort) < 0) ++failed;
    }
  }
  return failed == set.sockets.size() ? kSocketFailure : kOk;
}

// Waits for one datagram with a valid reply header and fills in its bytes, its sender and the
// local address it arrived on. Other datagrams are dropped without restarting the wait. A negative
// wait_ms means the configured search wait.
int sdsc_WaitUdpReply(const sdsc_udp_sockets& set, std::vector<std::uint8_t>* datagram, std::uint32_t* sender,
                      int wait_ms, std::uint32_t* local) {
  std::uint32_t start = pf::TickMs();
  std::uint32_t wait = static_cast<std::uint32_t>(std::max(wait_ms >= 0 ? wait_ms : search_wait.load(), 0));
  std::vector<pf::PollEntry> entries;
  for (pf::Socket s : set.sockets) entries.push_back(pf::PollEntry{s, pf::kReadable, 0});
  while (true) {
    std::uint32_t spent = pf::TickMs() - start;
    if (spent >= wait) return kNotFound;
    // Waits in steps of at most 10 ms: with a wait of 25 and 18 spent, the next step is 7.
    int slice = static_cast<int>(std::min<std::uint32_t>(wait - spent, 10));
    if (entries.empty()) {
      // There is nothing to poll, so the sleep keeps the loop from spinning until the time is up.
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      continue;
    }
    for (auto& e : entries) e.ready = 0;
    int ready = pf::PollSockets(entries, slice);
    if (ready < 0) return kSocketFailure;
    for (const auto& e : entries) {
      if ((e.ready & pf::kReadable) == 0) continue;
      // Set back to full size before each receive, since the previous datagram shrank it to its
      // own length.
      datagram->assign(4120, 0);
      int n = pf::ReceiveFrom(e.socket, *datagram, sender, local);
      if (n < 0) {
        int error = pf::LastSocketError();
        // These errors concern a single datagram, one too large for the buffer or an earlier send
        // that was rejected, and not the socket itself, so the wait goes on.
        if (error == pf::kWsaEMsgSize || error == pf::kWsaEConnReset) continue;
        return kSocketFailure;
      }
      datagram->resize(std::min<std::size_t>(static_cast<std::size_t>(n), 4116));
      const auto& d = *datagram;
      // Only the first 8 bytes are checked here; sdsc_ParseProbeReply asks for 20 and refuses
      // shorter replies.
      if (d.size() >= 8 && d[0] == 0x81 && d[1] == 0 && d[4] == 0 && d[5] == 0 && d[6] == 0 && d[7] == 0)
        return kOk;
    }
  }
}

int sdsc_ProbeApiInfo(const char* address, sdsc_api_info* info, int lock) {
  return sdsc_GetApiInfo(address, info, lock != 0 ? 0 : 1, true);
}

// Lets other code keep searches out. The mutex is not recursive, so a thread holding it must not
// call sdsc_EnumSearch_list.
std::mutex& sdsc_SearchLock() { return search_lock; }

// Accepts exactly six hex groups: the %c after the last one catches trailing text, so
// "02:00:00:00:00:11x" converts 7 items and is refused. On failure mac is all zero.
bool sdsc_ParseMac(const char* text, std::uint8_t mac[6]) {
  unsigned int b[6];
  char tail = 0;
  if (text == nullptr ||
      std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
    std::memset(mac, 0, 6);
    return false;
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(b[i]);
  return true;
}

// Handles two kinds of reply. With a "mac2" in the JSON text, both ports' addresses and MACs come
// from the text; without it, the identity comes from the binary header. The device should be newly
// made, because fields the reply does not cover are left as they were.
int sdsc_ParseProbeReply(std::span<const std::uint8_t> datagram, std::uint32_t sender, sdsc_device* d,
                         bool* has_mac2) {
  if (datagram.size() < 20 || datagram[0] != 0x81 || datagram[1] != 0) return 0;
  if (datagram[4] != 0 || datagram[5] != 0 || datagram[6] != 0 || datagram[7] != 0) return 0;
  std::string json(reinterpret_cast<const char*>(datagram.data() + 20), datagram.size() - 20);
  json = json.c_str();  // the text ends at its terminator, if any
  char ip1[40] = {}, ip2[40] = {}, mac1[40] = {}, mac2[40] = {};
  sdsc_JsonGetString(json.c_str(), "model", sizeof d->model, d->model);
  sdsc_JsonGetString(json.c_str(), "ip1", sizeof ip1, ip1);
  sdsc_JsonGetString(json.c_str(), "ip2", sizeof ip2, ip2);
  sdsc_JsonGetString(json.c_str(), "mac1", sizeof mac1, mac1);
  *has_mac2 = sdsc_JsonGetString(json.c_str(), "mac2", sizeof mac2, mac2) == 1;
  d->lan1 = d->lan1_reported = ParseAddress(ip1);
  if (*has_mac2) {
    d->lan2 = d->lan2_reported = ParseAddress(ip2);
    sdsc_ParseMac(mac1, d->lan1_mac);
    sdsc_ParseMac(mac2, d->lan2_mac);
    d->lan_selector = Selector(sender, *d);
  } else {
    // Copied byte for byte as received: apid from 8, hwid from 12, MAC from 14. ProbeRequest
    // writes them back the same way, so the byte order never needs converting.
    std::memcpy(&d->apid, datagram.data() + 8, 4);
    std::memcpy(&d->hwid, datagram.data() + 12, 2);
    std::memcpy(d->lan1_mac, datagram.data() + 14, 6);
  }
  d->local = 0;
  d->flags = kDirectlyReachable;
  return 1;
}

// Runs both stages and returns kOk when either found a device, so a UDP failure does not hide
// api-info results. If neither did, the result is kUnexpectedStatus whatever the cause. The
// callback runs with search_lock held and must not start another search.
int sdsc_EnumSearch_list(std::uint32_t* addresses, sdsc_callback callback, int count) {
  if (callback == nullptr) return kBadArgument;
  if (addresses == nullptr || count < 0) count = 0;
  for (int i = 0; i < count; ++i) {
    if (addresses[i] == kAllOnes) addresses[i] = 0;
  }
  std::lock_guard lock(search_lock);
  std::vector<std::unique_ptr<sdsc_device>> found;
  int probed = ProbeSearch(addresses, count, callback, found);
  if (probed == kStopped) return kStopped;
  // The UDP search keeps its own found list, as the api-info one does.
  std::vector<std::unique_ptr<sdsc_device>> udp_found;
  int udp = UdpSearch(addresses, count, callback, udp_found);
  if (udp == kStopped) return kStopped;
  return probed == kOk || udp == kOk ? kOk : kUnexpectedStatus;
}

}  // namespace plugins::secure
