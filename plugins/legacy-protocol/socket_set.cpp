/*
 * Opens UDP sockets for the two protocol kinds, sends requests through them and waits for a
 * matching reply. Open makes the list of sockets, Send uses those of one kind, and WaitReply polls
 * them all with the main set first. It drops datagrams that fail its checks until one passes, the
 * time runs out, the callback stops it or an error ends it. The set has to stay open from the
 * request to the reply, since answers come back to the socket that sent it.
 */
#include "plugins/legacy-protocol/socket_set.hpp"

#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/platform/tick.hpp"

namespace plugins::legacy {
namespace {

namespace pf = plugins::platform;

constexpr int kMainBindRetries = 10;
constexpr std::uint32_t kMainBindPauseMs = 50;
constexpr int kSecondBindRetries = 1000;
constexpr std::uint32_t kSecondBindPauseMs = 20;
constexpr std::size_t kReceiveLimit = 2048;
constexpr std::uint32_t kIdlePollMs = 10;

}  // namespace

int dsc_socket_set::Open(std::span<const std::uint32_t> locals, bool once) {
  Close();
  std::vector<std::uint32_t> binds;
  if (once) {
    // Address 0 binds one socket per kind to all local addresses; without locals nothing is
    // opened.
    if (!locals.empty()) binds.push_back(0);
  } else {
    binds.assign(locals.begin(), locals.end());
  }
  struct Pass {
    int kind;
    int retries;
    std::uint32_t pause;
  } passes[] = {{kKindMain, kMainBindRetries, kMainBindPauseMs},
                {kKindSecond, kSecondBindRetries, kSecondBindPauseMs}};
  for (const auto& pass : passes) {
    for (std::uint32_t local : binds) {
      // The limit counts both kinds together, and the main-set sockets are opened first.
      if (entries_.size() >= kSocketSetLimit) break;
      pf::Socket s = pf::OpenUdpSocket();
      if (s == pf::kInvalidSocket) return kTransportSocket;
      if (!pf::AllowBroadcast(s)) {
        pf::CloseSocket(s);
        return kTransportSocket;
      }
      bool bound = pf::BindSocket(s, local, 0);
      // An address may hold up the call for 10 * 50 ms, half a second, in the main pass and for
      // 1000 * 20 ms, 20 seconds, in the second. One that never binds is skipped, so the result
      // can be kTransportOk with fewer sockets than addresses, or none.
      for (int i = 0; !bound && i < pass.retries; ++i) {
        pf::SleepMs(pass.pause);
        bound = pf::BindSocket(s, local, 0);
      }
      if (!bound) {
        pf::CloseSocket(s);
        continue;
      }
      entries_.push_back({s, local, pass.kind});
    }
  }
  return kTransportOk;
}

void dsc_socket_set::Close() {
  for (auto& e : entries_) pf::CloseSocket(e.socket);
  entries_.clear();
}

int dsc_socket_set::Send(int kind, std::uint32_t address, std::uint16_t port,
                         std::span<const std::uint8_t> data) {
  std::size_t failed = 0;
  for (const auto& e : entries_) {
    if (e.kind != kind) continue;
    if (pf::SendTo(e.socket, data, address, port) < 0) ++failed;
  }
  // An empty set compares 0 with 0 and so also reports a socket error.
  return failed == entries_.size() ? kTransportSocket : kTransportOk;
}

int WaitReply(const dsc_socket_set& set, std::uint8_t expected_command, std::uint32_t expected_id,
              std::span<std::uint8_t> out, const dsc_timing& timing, dsc_reply* reply,
              const ReplyFilter* filter, std::uint32_t only_from) {
  std::vector<pf::PollEntry> polls[2];
  // owners runs parallel to polls, so the same index leads from a ready socket to its entry. The
  // pointers lead into the set, which a progress callback must therefore not close or reopen
  // during the wait.
  std::vector<const dsc_socket_entry*> owners[2];
  std::vector<pf::PollEntry> any;
  for (const auto& e : set.entries()) {
    int group = e.kind == kKindMain ? 0 : 1;
    polls[group].push_back({e.socket, pf::kReadable, 0});
    owners[group].push_back(&e);
    any.push_back({e.socket, pf::kReadable, 0});
  }
  std::uint8_t buf[kReceiveLimit];
  const std::uint32_t start = pf::TickMs();
  for (;;) {
    const std::int64_t passed = static_cast<std::int64_t>(pf::TickMs() - start);
    // The comparison is strict, so a wait of 0 ms still gets a look at the sockets while no time
    // has passed.
    if (passed > timing.reply_wait_ms) break;
    if (timing.progress && timing.progress(expected_command, 0, 0, timing.user_data) == 0) {
      return kTransportUserBreak;
    }
    bool received_any = true;
    while (received_any) {
      received_any = false;
      const dsc_socket_entry* from = nullptr;
      for (int group = 0; group < 2 && !from; ++group) {
        if (polls[group].empty()) continue;
        int n = pf::PollSockets(polls[group], 0);
        if (n < 0) return kTransportSocket;
        for (std::size_t i = 0; i < polls[group].size() && !from; ++i) {
          if (polls[group][i].ready) from = owners[group][i];
        }
      }
      if (!from) break;
      std::uint32_t sender = 0;
      int n = pf::ReceiveFrom(from->socket, buf, &sender);
      if (n < 0) {
        int err = pf::LastSocketError();
        // The first error means a datagram larger than the buffer, the second that an earlier send
        // was rejected by its target. Neither harms the socket, so the loop goes on to the next
        // datagram.
        if (err == pf::kWsaEMsgSize || err == pf::kWsaEConnReset) {
          received_any = true;
          continue;
        }
        return kTransportSocket;
      }
      received_any = true;
      // Shorter than a reply header: nothing of it can be checked.
      if (n < 8 || (only_from != 0 && sender != only_from)) continue;
      // An answer carries the request's command with the top bit set: 0x01 is answered by 0x81,
      // and 73, which is 0x49, by 0xC9.
      if (expected_command != kAnyCommand && buf[0] != (expected_command | 0x80)) continue;
      if (buf[1] != 0) {
        // Status 6 on a second-set socket ends the wait at once with its own code; other replies
        // with a nonzero status are dropped and the wait goes on.
        if (buf[1] == 6 && from->kind == kKindSecond) return kTransportSecondSetStatus6;
        continue;
      }
      std::uint32_t id;
      std::memcpy(&id, buf + 4, 4);
      // An expected id of 0 accepts any id on a second-set socket, but on a main-set socket it
      // must match exactly.
      if (id != expected_id && !(from->kind == kKindSecond && expected_id == 0)) continue;
      // The filter sees the whole datagram, even where out is too small for it, and a refusal only
      // drops this one.
      if (filter &&
          !filter->accept(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), filter->context)) {
        continue;
      }
      // A longer reply is cut to the size of out, and the size reported is that of the copy: 40
      // bytes received into 24 give 24.
      std::size_t copy = std::min<std::size_t>(static_cast<std::size_t>(n), out.size());
      std::memcpy(out.data(), buf, copy);
      if (reply) *reply = {copy, sender, from->local, from->kind};
      return kTransportOk;
    }
    // Nothing acceptable is waiting: sleep in the kernel until a datagram
    // comes or the wait is over (one millisecond past it, so that the loop
    // ends), instead of waking every few milliseconds to look. With a
    // progress callback the caller is asked as often as before, so that
    // stopping stays as quick.
    std::int64_t idle = timing.reply_wait_ms - static_cast<std::int64_t>(pf::TickMs() - start) + 1;
    // The time ran out while datagrams were being read; the check at the head of the loop then
    // ends the wait.
    if (idle <= 0) continue;
    if (timing.progress) idle = std::min<std::int64_t>(idle, kIdlePollMs);
    // Without sockets the call still lasts its full time and ends in a timeout, unless the
    // callback stops it.
    if (any.empty()) {
      pf::SleepMs(static_cast<std::uint32_t>(idle));
      continue;
    }
    // A signal that cuts the sleep short is no socket failure; the loop
    // looks again and sleeps for what is left.
    if (pf::PollSockets(any, static_cast<int>(idle)) < 0 && pf::LastSocketError() != pf::kWsaEIntr) {
      return kTransportSocket;
    }
  }
  return kTransportTimeout;
}

}  // namespace plugins::legacy
