/*
 * Carries requests over UDP. A socket set is opened first, and a request then goes out through all
 * its sockets while the wait polls them together for a reply that matches the request's command
 * and id. dsc_UdpRequest joins the two into a retry loop and reads command and id out of the
 * request bytes, so the header has to be filled before the call. The id comes from a counter in
 * the caller's timing, which moves on with each header built.
 */
#include "plugins/gateway-protocol/transport.hpp"

#include <algorithm>
#include <cstring>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/platform/tick.hpp"

namespace plugins::gateway {
namespace {

namespace pf = plugins::platform;

constexpr std::uint32_t kIdlePollMs = 10;
constexpr std::uint32_t kLastLocalPort = 62468;

bool BindOnPortLadder(pf::Socket s, std::uint32_t local) {
  // The ports run 13316, 17412 and so on to 62468, 13 in all. The counter is 32 bits wide because
  // the next step, 66564, would wrap in 16 bits and the loop would not end.
  for (std::uint32_t port = kFirstLocalPort; port <= kLastLocalPort; port += kLocalPortStep) {
    if (pf::BindSocket(s, local, static_cast<std::uint16_t>(port))) return true;
  }
  return false;
}

}  // namespace

int dsc_socket_set::Open(std::span<const std::uint32_t> locals) {
  Close();
  std::vector<std::uint32_t> binds(locals.begin(), locals.end());
  if (binds.empty()) binds.push_back(0);
  for (std::uint32_t local : binds) {
    pf::Socket s = pf::OpenUdpSocket();
    if (s == pf::kInvalidSocket) return kTransportSocket;
    if (!pf::AllowBroadcast(s)) {
      pf::CloseSocket(s);
      return kTransportSocket;
    }
    // An address with no port left is skipped, so success can leave the set smaller than asked or
    // empty.
    if (!BindOnPortLadder(s, local)) {
      pf::CloseSocket(s);
      continue;
    }
    entries_.push_back({s, local});
  }
  return kTransportOk;
}

void dsc_socket_set::Close() {
  for (auto& e : entries_) pf::CloseSocket(e.socket);
  entries_.clear();
}

int dsc_socket_set::SendToList(std::span<const std::uint32_t> addresses, std::uint16_t port,
                               std::span<const std::uint8_t> data) const {
  bool last_sent = !addresses.empty();
  for (std::uint32_t address : addresses) {
    last_sent = false;
    for (const auto& e : entries_) {
      if (pf::SendTo(e.socket, data, address, port) >= 0) last_sent = true;
    }
  }
  return last_sent || addresses.empty() ? kTransportOk : kTransportSocket;
}

int dsc_WaitReply(const dsc_socket_set& set, std::uint8_t command, std::uint32_t request_id,
                  std::span<std::uint8_t> out, const dsc_timing& timing, dsc_reply* reply,
                  std::uint32_t only_from) {
  std::vector<pf::PollEntry> polls;
  polls.reserve(set.entries().size());
  // Kept in the order of the entries, so an index in one list is valid in the other.
  for (const auto& e : set.entries()) polls.push_back({e.socket, pf::kReadable, 0});
  std::vector<std::uint8_t> buf(kDatagramLimit);
  const std::uint32_t start = pf::TickMs();
  while (pf::TickMs() - start <= timing.timeout) {
    // Drains what is waiting before the sleep, so stray datagrams do not cost a pause apiece.
    for (;;) {
      int ready = polls.empty() ? 0 : pf::PollSockets(polls, 0);
      if (ready < 0) return kTransportSocket;
      if (ready == 0) break;
      const dsc_socket_entry* from = nullptr;
      for (std::size_t i = 0; i < polls.size() && !from; ++i) {
        if (polls[i].ready) from = &set.entries()[i];
      }
      std::uint32_t sender = 0;
      int n = pf::ReceiveFrom(from->socket, buf, &sender);
      if (n < 0) {
        int err = pf::LastSocketError();
        // Oversized datagrams are dropped; an ICMP error of an earlier
        // send is no failure of this wait.
        if (err == pf::kWsaEMsgSize || err == pf::kWsaEConnReset) continue;
        return kTransportSocket;
      }
      if (n < 8 || buf[0] != (command | 0x80) || (only_from != 0 && sender != only_from)) continue;
      // A refusal is taken before the id is compared, so it ends the wait whatever id it carries.
      if (buf[1] == 4) return kTransportRefused;
      std::uint32_t id;
      std::memcpy(&id, buf.data() + 4, 4);
      if (buf[1] != 0 || id != request_id) continue;
      std::size_t copy = std::min(static_cast<std::size_t>(n), out.size());
      std::memcpy(out.data(), buf.data(), copy);
      if (reply) *reply = {copy, sender, from->local};
      return kTransportOk;
    }
    pf::SleepMs(kIdlePollMs);
  }
  return kTransportTimeout;
}

int dsc_UdpRequest(const dsc_socket_set& set, std::uint32_t address, std::span<const std::uint8_t> request,
                   std::span<std::uint8_t> reply, const dsc_timing& timing, dsc_reply* info) {
  if (request.empty()) return kTransportFailed;
  std::uint32_t id = 0;
  if (request.size() >= 8) std::memcpy(&id, request.data() + 4, 4);
  const std::uint32_t tries = std::max<std::uint32_t>(timing.retries, 1);
  const std::uint32_t addresses[1] = {address};
  // A request to one device is answered by that device: the ids count up
  // from 0, so anyone else on the link could guess one and answer (or
  // refuse) first.
  const std::uint32_t from = address == 0xffffffffu ? 0 : address;
  for (std::uint32_t t = 0; t < tries; ++t) {
    if (set.SendToList(addresses, kDeviceUdpPort, request) != kTransportOk) return kTransportSocket;
    // A short answer leaves zeros behind it instead of old buffer contents.
    std::fill(reply.begin(), reply.end(), 0);
    int rc = dsc_WaitReply(set, request[0], id, reply, timing, info, from);
    // Only a time-out is tried again. The same bytes go out, so a late answer to an earlier try
    // still matches. With 3 retries and a silent device the call lasts about three time-outs.
    if (rc != kTransportTimeout) return rc;
  }
  return kTransportTimeout;
}

void dsc_FillRequestIdentity(std::uint8_t* request, const dsc_device& device) {
  std::memcpy(request + 8, &device.apid, 4);
  std::memcpy(request + 12, &device.hwid, 2);
  std::memcpy(request + 14, device.mac, 6);
}

// Needs 20 writable bytes. The length is big-endian, the id is not: length 24 gives 00 18, id 258
// gives 02 01 00 00.
void dsc_FillRequestHeader(std::uint8_t* request, std::uint8_t command, std::size_t length,
                           const dsc_device& device, dsc_timing& timing) {
  request[0] = command;
  request[1] = 0;
  PutBe16(request + 2, static_cast<std::uint16_t>(length));
  // The counter goes out in the host's little-endian order, as the devices
  // echo it.
  std::uint32_t id = timing.request_id++;
  for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<std::uint8_t>(id >> (8 * i));
  dsc_FillRequestIdentity(request, device);
}

}  // namespace plugins::gateway
