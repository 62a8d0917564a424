/*
 * Carries requests to a device over UDP or TCP and turns what comes back into transport codes. The
 * dispatch functions look up a command's row and call its handler while a temporary path object is
 * alive. Framed TCP exchanges run through Transact, which drops stale input, sends, waits and
 * collects the reply, and then through a check of the echoed command, length and status. File
 * sending starts with such an exchange, streams the data, polls until the device answers and
 * checks a final reply. A connection carries one exchange at a time, since a new request discards
 * input that is still waiting.
 */
#include "plugins/legacy-protocol/transport.hpp"

#include <algorithm>
#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/routes.hpp"
#include "plugins/legacy-protocol/search.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/platform/tick.hpp"

namespace plugins::legacy {
namespace {

namespace pf = plugins::platform;

// Waits for the socket to become readable (or writable) in slices of the
// reply wait, reporting each empty slice; gives 1, -11 after more than
// `slices` empty ones, -12 or -13.
int WaitReady(pf::Socket s, unsigned want, const dsc_timing& timing, std::uint32_t code, int slices) {
  int empty = 0;
  for (;;) {
    pf::PollEntry e{s, want, 0};
    int n = pf::PollSockets({&e, 1}, std::max(timing.reply_wait_ms, 0));
    if (n < 0) return kTransportSocket;
    if (n > 0) return kTransportOk;
    // The callback is asked before the slice is counted, so a user break wins over a time-out
    // falling in the same slice.
    if (timing.progress && timing.progress(code, 0, 0, timing.user_data) == 0) return kTransportUserBreak;
    // With `slices` 2 the third empty slice gives up, so the whole wait is about three reply
    // waits; 0 still grants one.
    if (++empty > slices) return kTransportTimeout;
  }
}

int SendAll(pf::Socket s, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    int n = pf::Send(s, data);
    // Zero counts as a failure too: the span would not shrink and the loop would never end.
    if (n <= 0) return kTransportSocket;
    // A send may take just part of the data; the rest goes out in the next round.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return kTransportOk;
}

// Bytes already waiting before a request goes out answer no request of ours:
// a reply that came after its exchange gave up, or the tail of one that
// stopped short. Read as the answer to the next request they would shift
// every later exchange by one. A peer that never stops sending is given up
// on after a bounded amount.
void DiscardStale(pf::Socket s) {
  constexpr std::size_t kDiscardLimit = 64 * 1024;
  std::uint8_t scratch[512];
  for (std::size_t dropped = 0; dropped < kDiscardLimit;) {
    pf::PollEntry e{s, pf::kReadable, 0};
    // A zero wait takes what is already there and never delays the request.
    if (pf::PollSockets({&e, 1}, 0) <= 0) return;
    int n = pf::Receive(s, scratch);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

// Sends the request, waits for the reply and reads it: a reply may come in
// several segments, so reading goes on until the frame's length field is
// met, the buffer is full, or no further segment comes within a reply wait.
// The segments after the first share the budget the first had (the retries'
// reply waits): a device that sends one byte just inside each wait would
// otherwise hold the exchange for as many waits as its reply has bytes.
// `framed` is false for replies without a length field (one receive).
int Transact(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply, const dsc_timing& timing,
             pf::Socket s, std::uint32_t code, bool framed, std::size_t* received) {
  // Cleared before anything can fail, so the caller finds zeros, not old bytes, beyond what
  // arrived.
  std::fill(reply.begin(), reply.end(), 0);
  *received = 0;
  DiscardStale(s);
  if (SendAll(s, request) != kTransportOk) return kTransportSocket;
  int rc = WaitReady(s, pf::kReadable, timing, code, std::max(timing.retries, 0));
  if (rc != kTransportOk) return rc;
  std::size_t got = 0;
  const std::uint32_t start = pf::TickMs();
  // Widened before multiplying so large settings do not overflow. A reply wait of 1000 ms with 3
  // retries gives 3000 ms, counted from the moment the first segment is ready; 0 retries count as
  // one.
  const std::int64_t budget = std::int64_t{std::max(timing.reply_wait_ms, 0)} * std::max(timing.retries, 1);
  for (;;) {
    int n = pf::Receive(s, reply.subspan(got));
    if (n < 0) return kTransportSocket;
    got += static_cast<std::size_t>(n);
    // A connection closed by the peer is no error here: the bytes so far are handed over, and the
    // caller's reply check rejects a frame that is too short.
    if (n == 0 || !framed || got == reply.size()) break;
    // The big-endian length at offset 2 counts the bytes after the four-byte header: with 0, 8
    // there the frame is complete at 12 bytes. The first test keeps the field from being read
    // before it has arrived.
    if (got >= 4 && got >= 4 + std::size_t{GetBe16(reply.data() + 2)}) break;
    // The unsigned difference stays right when the tick counter wraps between the two readings.
    const std::int64_t left = budget - static_cast<std::int64_t>(pf::TickMs() - start);
    if (left <= 0) break;
    pf::PollEntry e{s, pf::kReadable, 0};
    // Each wait is the shorter of one reply wait and what remains of the budget: with 300 ms left
    // and a reply wait of 1000 ms it is 300 ms.
    int ready = pf::PollSockets({&e, 1}, static_cast<int>(std::min<std::int64_t>(left, std::max(timing.reply_wait_ms, 0))));
    if (ready < 0) return kTransportSocket;
    if (ready == 0) break;
  }
  *received = got;
  return kTransportOk;
}

// Commands whose status 0 means success. The checked set below differs in command 3 alone, which
// is accepted here and not there.
bool ZeroOkMain(std::uint8_t c) { return (c >= 3 && c <= 8) || (c >= 11 && c <= 13); }
bool ZeroOkChecked(std::uint8_t c) { return (c >= 4 && c <= 8) || (c >= 11 && c <= 13); }

// A framed reply: the command echoed, the status, then the length of what
// follows it.
int FramedReplyResult(std::uint8_t command, std::span<const std::uint8_t> reply, bool zero_ok) {
  // The size test must come first: it guards the indexing and keeps `size() - 4` from wrapping
  // below zero. The length must match exactly, so a frame cut off by a small buffer fails, and so
  // does one with extra bytes behind it.
  if (reply.size() < 4 || reply[0] != command || GetBe16(reply.data() + 2) != reply.size() - 4)
    return kTransportFailed;
  return MapTcpStatus(reply[1], zero_ok);
}

}  // namespace

// The buffer has at least 20 bytes, so the fixed fields fit whatever `length` is. Bytes 2-3 hold
// the size of the whole request, unlike the TCP frames, whose length leaves out the first four
// bytes: a 28-byte request carries 28 here.
std::vector<std::uint8_t> MainHeader(std::uint8_t command, const dsc_device& device, std::size_t length) {
  std::vector<std::uint8_t> req(std::max<std::size_t>(length, 20), 0);
  req[0] = command;
  PutBe16(req.data() + 2, static_cast<std::uint16_t>(req.size()));
  PutLe32(req.data() + 8, device.apid);
  // The hardware id goes in low byte first, then the MAC address fills bytes 14 to 19.
  req[12] = static_cast<std::uint8_t>(device.hwid);
  req[13] = static_cast<std::uint8_t>(device.hwid >> 8);
  std::memcpy(req.data() + 14, device.mac1, 6);
  return req;
}

// Status 253 is a time-out reported by the device and gives the same code as a local one. 252 and
// 255 share a code, and values without a case, such as 2, are failures.
int MapTcpStatus(std::uint8_t status, bool zero_ok) {
  switch (status) {
    case 1:
      return kTransportOk;
    case 0:
      return zero_ok ? kTransportOk : kTransportFailed;
    case 251:
      return kTransportStatus251;
    case 252:
    case 255:
      return kTransportStatus252;
    case 253:
      return kTransportTimeout;
    case 254:
      return kTransportStatus254;
    default:
      return kTransportFailed;
  }
}

int UdpExchange(int kind, const dsc_socket_set& set, std::uint32_t address,
                std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                const dsc_timing& timing, std::size_t* received, const ReplyFilter* filter) {
  const std::uint16_t port = kind == kKindMain ? kMainUdpPort : kSecondUdpPort;
  // Zero or negative retries still make one attempt.
  const int attempts = std::max(timing.retries, 1);
  // The replies carry no request id: only the device asked may answer, or
  // anyone on the link could answer (or refuse) in its place.
  const std::uint32_t only_from = address == 0xffffffffu ? 0 : address;
  int rc = kTransportTimeout;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (set.entries().empty()) return kTransportSocket;
    std::size_t failed = 0, tried = 0;
    for (const auto& e : set.entries()) {
      if (e.kind != kind) continue;
      ++tried;
      if (pf::SendTo(e.socket, request, address, port) < 0) ++failed;
    }
    // One socket that managed to send is enough to wait for a reply. If none of this kind exists
    // or each of them failed, the exchange ends at once without using up the attempts.
    if (tried == 0 || failed == tried) return kTransportSocket;
    // Cleared for each attempt so that no bytes of an earlier one remain behind a shorter reply.
    std::fill(reply.begin(), reply.end(), 0);
    dsc_reply got;
    rc = WaitReply(set, request[0], 0, reply, timing, &got, filter, only_from);
    if (rc == kTransportOk && received) *received = got.length;
    // Nothing but a time-out leads to another send; success and other errors return here.
    if (rc != kTransportTimeout) return rc;
  }
  return rc;
}

int UdpExchangeSelected(const dsc_socket_set& set, std::uint32_t address,
                        std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                        const dsc_timing& timing, std::uint16_t first, std::uint16_t second,
                        std::size_t* received) {
  const std::uint16_t selectors[2] = {first, second};
  // The lambda captures nothing and gets the two selectors through the context pointer, which
  // stays valid because the array outlives the UdpExchange call. The size test comes before the
  // indexing. Selectors are little-endian: bytes 2, 1 at offset 24 match 0x0102.
  ReplyFilter filter{[](std::span<const std::uint8_t> r, const void* context) {
                       const auto* want = static_cast<const std::uint16_t*>(context);
                       return r.size() >= 28 && (r[24] | r[25] << 8) == want[0] &&
                              (r[26] | r[27] << 8) == want[1];
                     },
                     selectors};
  return UdpExchange(kKindMain, set, address, request, reply, timing, received, &filter);
}

int UdpDispatch(int code, dsc_device* device, const dsc_args& args, const dsc_timing& timing, int family) {
  (void)family;  // IPv4 only
  dsc_socket_set set;
  if (set.Open(LastLocalAddresses(), true) != kTransportOk) return kTransportSocket;
  // This has to be a named local: it lives until the function returns and so spans the handler
  // call, while an unnamed temporary would be gone at the end of its statement.
  TemporaryPath path(device->lan1_in_use, device->mac1, device->local_interface,
                     device->flags & kFlagUnicast);
  const UdpRow* row = FindUdpRow(code);
  // An unknown code counts as success, but only once the sockets have opened; a failure to open
  // them is reported first.
  if (!row) return kTransportOk;
  return row->handler(UdpCall{set, device->lan1_in_use, *device, args, timing, row});
}

// Uses the connection already held by the attached session and opens none. A handle without a
// session fails before the code is looked up, so even an unknown code gives a failure then.
int TcpDispatch(int code, int handle, const dsc_args& args, const dsc_timing& timing) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kTransportFailed;
  const dsc_device& d = *s->device;
  TemporaryPath path(d.lan1_in_use, d.mac1, d.local_interface, d.flags & kFlagUnicast);
  const TcpRow* row = FindTcpRow(code);
  if (!row) return kTransportOk;
  return row->handler(TcpCall{s->tcp, args, timing, row});
}

std::vector<std::uint8_t> Ipv6Request(std::uint32_t selector, const dsc_args& args) {
  const bool address = selector == kIpv6Address || selector == kIpv6Gateway;
  if (!address && selector != kIpv6PrefixLength) return {};
  std::vector<std::uint8_t> r(address ? 30 : 16, 0);
  r[0] = 121;
  r[1] = 1;
  // The length leaves out the four-byte header: 26 for the 30-byte address request, 12 for the
  // 16-byte prefix request.
  PutBe16(r.data() + 2, static_cast<std::uint16_t>(r.size() - 4));
  r[4] = 1;
  // The low half of the selector goes first, each half big-endian: 0x10002 becomes 0, 2, 0, 1 in
  // bytes 8 to 11.
  PutBe16(r.data() + 8, static_cast<std::uint16_t>(selector));
  PutBe16(r.data() + 10, static_cast<std::uint16_t>(selector >> 16));
  // The arguments are little-endian, unlike the length and selector fields above.
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    r[at] = static_cast<std::uint8_t>(v);
    r[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  if (address) {
    // The 16 address bytes take offsets 12 to 27, which puts the port at 28. The input must point
    // to terminated text.
    if (!pf::ParseIpv6(static_cast<const char*>(args.input), r.data() + 12)) return {};
    put16(28, args.first);
  } else {
    put16(12, args.second);
    put16(14, args.first);
  }
  return r;
}

int TcpDispatch121(std::uint32_t selector, int handle, const dsc_args& args, const dsc_timing& timing) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kTransportFailed;
  // Unknown selectors leave here with success, so an empty request further down can only mean
  // address text that did not parse.
  if (selector != kIpv6Address && selector != kIpv6PrefixLength && selector != kIpv6Gateway) return kTransportOk;
  std::vector<std::uint8_t> request = Ipv6Request(selector, args);
  if (request.empty()) return kTransportFailed;
  std::uint8_t reply[12] = {};
  return TcpExchange121(request, reply, timing, s->tcp);
}

// Connects in non-blocking mode so that the wait can be sliced, reported and broken off. `*out` is
// written on success alone, and the caller then has to close that socket; on each failure after
// opening, `fail` closes it.
int TcpConnect(std::uint32_t address, const dsc_timing& timing, int main_set, pf::Socket* out) {
  pf::Socket s = pf::OpenTcpSocket();
  if (s == pf::kInvalidSocket) return kTransportSocket;
  auto fail = [&](int rc) {
    pf::CloseSocket(s);
    return rc;
  };
  if (!pf::SetNonBlocking(s, true)) return fail(kTransportSocket);
  // A connection made at once skips the wait; "would block" means it is still under way.
  if (!pf::ConnectSocket(s, address, main_set == 1 ? kMainTcpPort : kSecondTcpPort)) {
    if (pf::LastSocketError() != pf::kWsaEWouldBlock) return fail(kTransportSocket);
    const std::uint32_t start = pf::TickMs();
    // With a reply wait of 1000 ms and 3 retries the limit is 3000 ms, so the third empty slice
    // normally ends the wait. With 0 retries the limit is 0 and the first empty slice does.
    const std::int64_t limit = static_cast<std::int64_t>(timing.reply_wait_ms) * timing.retries;
    for (;;) {
      pf::PollEntry e{s, pf::kWritable, 0};
      int n = pf::PollSockets({&e, 1}, std::max(timing.reply_wait_ms, 0));
      if (n < 0) return fail(kTransportSocket);
      if (n > 0) break;
      if (timing.progress && timing.progress(kConnectProgressCode, 0, 0, timing.user_data) == 0) {
        return fail(kTransportUserBreak);
      }
      if (static_cast<std::int64_t>(pf::TickMs() - start) >= limit) return fail(kTransportTimeout);
    }
    // A refused or unreachable connection also ends the wait.
    if (pf::PendingError(s) != 0) return fail(kTransportSocket);
  }
  // The exchanges need a blocking socket: SendAll takes any failed send as a broken connection, so
  // a momentarily full send buffer would end a transfer.
  if (!pf::SetNonBlocking(s, false)) return fail(kTransportSocket);
  *out = s;
  return kTransportOk;
}

int dsc_CloseSocket(pf::Socket socket) {
  pf::CloseSocket(socket);
  return 1;
}

int TcpExchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                const dsc_timing& timing, pf::Socket socket, std::size_t* received) {
  return TcpExchangeZeroOk(request, reply, timing, socket, ZeroOkMain, received);
}

// The request must not be empty, as its first byte is the command the reply has to echo.
// `received` is written even on failure: 0 when the transfer failed, the real count when the reply
// arrived but was rejected.
int TcpExchangeZeroOk(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                      const dsc_timing& timing, pf::Socket socket, ZeroOkSet zero_ok, std::size_t* received) {
  std::size_t got = 0;
  const std::uint8_t command = request[0];
  int rc = Transact(request, reply, timing, socket, kTcpProgressBit | command, true, &got);
  if (received) *received = got;
  if (rc != kTransportOk) return rc;
  return FramedReplyResult(command, reply.first(got), zero_ok(command));
}

int TcpCheckedExchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                       const dsc_timing& timing, pf::Socket socket, std::size_t* received) {
  std::size_t got = 0;
  const std::uint8_t command = request[0];
  int rc = Transact(request, reply, timing, socket, kTcpProgressBit | command, true, &got);
  if (received) *received = got;
  if (rc != kTransportOk) return rc;
  // The check gets the whole request, not just the command, because bytes 8 to 11 of the reply are
  // compared with it.
  return CheckedReplyResult(request, reply.first(got));
}

int TcpExchange121(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                   const dsc_timing& timing, pf::Socket socket, std::size_t* received) {
  std::size_t got = 0;
  // The progress code is the TCP bit combined with 121, which is 0x79.
  int rc = Transact(request, reply, timing, socket, 0x80000079, true, &got);
  if (received) *received = got;
  if (rc != kTransportOk) return rc;
  return Reply121Result(reply.first(got));
}

// Replies of this set have no length field, so Transact is told not to look for one and returns
// after a single receive.
int TcpSecondExchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                      const dsc_timing& timing, pf::Socket socket, std::size_t* received) {
  std::size_t got = 0;
  const std::uint8_t command = request[0];
  int rc = Transact(request, reply, timing, socket, kTcpProgressBit | command, false, &got);
  if (received) *received = got;
  if (rc != kTransportOk) return rc;
  return SecondReplyResult(command, reply.first(got));
}

int MainReplyResult(std::uint8_t command, std::span<const std::uint8_t> reply) {
  return FramedReplyResult(command, reply, ZeroOkMain(command));
}

int CheckedReplyResult(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
  // The length is read big-endian here like in every other exchange.
  if (reply.size() < 12 || request.size() < 12 || reply[0] != request[0] ||
      GetBe16(reply.data() + 2) + 4u != reply.size() ||
      std::memcmp(reply.data() + 8, request.data() + 8, 4) != 0) {
    return kTransportFailed;
  }
  // Reached once command, length and bytes 8 to 11 agree; status 0 is then judged by the checked
  // set, so command 3 needs a status of 1.
  return MapTcpStatus(reply[1], ZeroOkChecked(request[0]));
}

int Reply121Result(std::span<const std::uint8_t> reply) {
  return FramedReplyResult(121, reply, false);
}

// The meaning of the status depends on the command: 0 wants 1, 20 wants 4, and 13 takes anything
// up to 251. For other commands the echoed command is enough and the status is not looked at.
int SecondReplyResult(std::uint8_t command, std::span<const std::uint8_t> reply) {
  if (reply.size() < 2 || reply[0] != command) return kTransportFailed;
  const std::uint8_t status = reply[1];
  switch (command) {
    case 0:
      return status == 1 ? kTransportOk : kTransportFailed;
    case 20:
      return status == 4 ? kTransportOk : kTransportFailed;
    case 13:
      if (status <= 251) return kTransportOk;
      if (status == 253) return kTransportTimeout;
      if (status == 254) return kTransportStatus254;
      return kTransportStatus252;
    default:
      return kTransportOk;
  }
}

namespace {

constexpr std::size_t kChunk = 256;
// The socket is looked at between sleeps of this length, so the measured flash time can exceed the
// real one by about as much.
constexpr std::uint32_t kFlashPollMs = 500;
constexpr std::int32_t kPhaseSending = 20;
constexpr std::int32_t kPhaseFlashing = 40;

int Report(const dsc_timing& timing, std::uint32_t code, std::int32_t phase, std::uint64_t done,
           std::uint64_t total) {
  if (!timing.progress) return kTransportOk;
  // Rounded down to tens: 512 of 600 bytes is 85 percent and reports 80. A total of 0 reports 100
  // and avoids a division by zero.
  std::uint64_t percent = total == 0 ? 100 : std::min<std::uint64_t>(100, done * 100 / total / 10 * 10);
  return timing.progress(code, phase, static_cast<std::int32_t>(percent), timing.user_data) == 0
             ? kTransportUserBreak
             : kTransportOk;
}

// Data and wait phases shared by both command sets.
int SendData(std::uint32_t code, pf::Socket s, std::FILE* file, std::uint32_t length,
             const dsc_timing& timing, std::uint32_t* waited) {
  std::uint64_t done = 0;
  int empty = 0;
  std::uint8_t chunk[kChunk];
  // A length of 0 skips the loop but still goes through the wait for the device.
  while (done < length) {
    if (Report(timing, code, kPhaseSending, done, length) != kTransportOk) return kTransportUserBreak;
    pf::PollEntry e{s, pf::kWritable, 0};
    int n = pf::PollSockets({&e, 1}, std::max(timing.reply_wait_ms, 0));
    if (n < 0) return kTransportSocket;
    if (n == 0) {
      // The count runs over the whole transfer and is not reset by a chunk that went out: with 3
      // retries the fourth empty wait ends it, wherever it falls.
      if (++empty > timing.retries) return kTransportTimeout;
      continue;
    }
    // The last chunk takes what is left: 600 bytes go as 256, 256 and 88.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - done));
    // A file shorter than it was said to be cannot be sent.
    if (std::fread(chunk, 1, want, file) != want) return kTransportNoFile;
    if (SendAll(s, std::span(chunk, want)) != kTransportOk) return kTransportSocket;
    done += want;
  }
  // The loop reports before each chunk and so never reaches 100 percent; this call does.
  if (Report(timing, code, kPhaseSending, 1, 1) != kTransportOk) return kTransportUserBreak;
  const std::uint32_t start = pf::TickMs();
  for (;;) {
    std::uint32_t passed = pf::TickMs() - start;
    // At least 1, because a total of 0 would make Report show 100 percent at the start of the
    // wait.
    std::uint64_t flash = static_cast<std::uint64_t>(std::max(timing.flash_wait_ms, 1));
    if (Report(timing, code, kPhaseFlashing, std::min<std::uint64_t>(passed, flash), flash) != kTransportOk) {
      return kTransportUserBreak;
    }
    pf::PollEntry e{s, pf::kReadable, 0};
    int n = pf::PollSockets({&e, 1}, 0);
    if (n < 0) return kTransportSocket;
    if (n > 0) break;
    // Tested after the poll, so a reply that came during the last sleep still counts. With a wait
    // of 1200 ms the polls fall near 0, 500, 1000 and 1500 ms, and the last one gives up.
    if (static_cast<std::int64_t>(passed) >= timing.flash_wait_ms) return kTransportTimeout;
    pf::SleepMs(kFlashPollMs);
  }
  // Taken when the reply becomes readable, before any of it is read.
  if (waited) *waited = pf::TickMs() - start;
  if (Report(timing, code, kPhaseFlashing, 1, 1) != kTransportOk) return kTransportUserBreak;
  return kTransportOk;
}

// The final reply: `size` bytes, read until complete or the socket ends.
int ReceiveFinal(pf::Socket s, std::span<std::uint8_t> reply, const dsc_timing& timing) {
  std::size_t got = 0;
  while (got < reply.size()) {
    int n = pf::Receive(s, reply.subspan(got));
    if (n < 0) return kTransportSocket;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // Waits only while bytes are missing; a poll after the last one would idle for a full reply
    // wait. The first receive needs none, since SendData returns success once the socket is
    // readable.
    if (got < reply.size()) {
      pf::PollEntry e{s, pf::kReadable, 0};
      if (pf::PollSockets({&e, 1}, std::max(timing.reply_wait_ms, 0)) <= 0) break;
    }
  }
  return got == reply.size() ? kTransportOk : kTransportFailed;
}

}  // namespace

// Narrower than the set used for the header exchange: commands 3 and 13 may answer the header with
// status 0, but not the final reply.
static bool ZeroOkFinal(std::uint8_t c) { return (c >= 4 && c <= 8) || c == 11 || c == 12; }

int SendFileMain(std::uint8_t command, pf::Socket socket, std::FILE* file, std::uint32_t length,
                 const dsc_timing& timing, std::uint32_t* waited) {
  return SendFileMainWith(command, socket, file, length, timing, ZeroOkFinal, waited);
}

// Reads `length` bytes from the file's current position and neither rewinds nor closes it. No data
// goes out until the device has accepted the header.
int SendFileMainWith(std::uint8_t command, pf::Socket socket, std::FILE* file, std::uint32_t length,
                     const dsc_timing& timing, ZeroOkSet final_zero_ok, std::uint32_t* waited) {
  if (!file) return kTransportNoFile;
  // The frame's own length is 4, followed by the file length in big-endian order: 1000 is sent as
  // 0, 0, 3, 232.
  std::uint8_t header[8] = {command,
                            1,
                            0,
                            4,
                            static_cast<std::uint8_t>(length >> 24),
                            static_cast<std::uint8_t>(length >> 16),
                            static_cast<std::uint8_t>(length >> 8),
                            static_cast<std::uint8_t>(length)};
  std::uint8_t reply[4];
  int rc = TcpExchange(header, reply, timing, socket);
  if (rc != kTransportOk) return rc;
  const std::uint32_t code = kTcpProgressBit | command;
  rc = SendData(code, socket, file, length, timing, waited);
  if (rc != kTransportOk) return rc;
  if (ReceiveFinal(socket, reply, timing) != kTransportOk) return kTransportFailed;
  // The final reply is exactly four bytes, so its length field has to be 0.
  return FramedReplyResult(command, reply, final_zero_ok(command));
}

int SendFileSecond(std::uint8_t command, pf::Socket socket, std::FILE* file, std::uint32_t length,
                   const dsc_timing& timing, std::uint32_t* waited) {
  if (!file) return kTransportNoFile;
  std::uint8_t header[5] = {command};
  // Little-endian here, unlike the main set: 1000 is sent as 232, 3, 0, 0.
  PutLe32(header + 1, length);
  std::uint8_t reply[2];
  int rc = TcpSecondExchange(header, reply, timing, socket);
  if (rc != kTransportOk) return rc;
  rc = SendData(kTcpProgressBit | command, socket, file, length, timing, waited);
  if (rc != kTransportOk) return rc;
  if (ReceiveFinal(socket, reply, timing) != kTransportOk || reply[0] != command) return kTransportFailed;
  // The final status is read the same way for every command, as SecondReplyResult does for 13: up
  // to 251 is success, and 252 and 255 share a code.
  if (reply[1] <= 251) return kTransportOk;
  if (reply[1] == 253) return kTransportTimeout;
  if (reply[1] == 254) return kTransportStatus254;
  return kTransportStatus252;
}

}  // namespace plugins::legacy
