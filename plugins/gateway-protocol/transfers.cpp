/*
 * Moves bulk data between a device and memory or files over a session's TCP socket. The session
 * calls check the session, its connection and the arguments, then run a transport-level transfer
 * and map its code to an API code. A download sends a short request, learns the size and takes
 * that many bytes; an upload sends a header with the count, the data, and waits for a final
 * answer. The socket carries one byte stream, so an exchange must consume its whole reply before
 * the next one starts.
 */
#include "plugins/gateway-protocol/transfers.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/tcp.hpp"
#include "plugins/gateway-protocol/tcp_rows.hpp"
#include "plugins/gateway-protocol/writes.hpp"
#include "plugins/legacy-protocol/transfer.hpp"
#include "plugins/legacy-protocol/transport.hpp"
#include "plugins/platform/tick.hpp"

namespace plugins::gateway {
namespace {

namespace pf = plugins::platform;

constexpr std::size_t kKeepChunk = 256;
constexpr std::size_t kSendChunk = 1024;
constexpr std::uint32_t kChunkPauseMs = 10;
constexpr std::uint32_t kFinalPollMs = 500;
constexpr std::uint32_t kFinalAnswerGraceMs = 60000;
constexpr std::size_t kImageHeadSize = 96;

// The gateways answer a part with status 1 only.
bool NoZeroOk(std::uint8_t) { return false; }

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
constexpr std::size_t kDiscardChunk = 1024;

// Receives `size` bytes (into `out`, or away when null) in chunks, each after
// a wait of at most one time-out; more than `retries` empty waits in all end
// it with a time-out, a closed connection with a socket failure.
int ReceiveRun(pf::Socket socket, std::uint8_t* out, std::uint32_t size, std::size_t chunk,
               const dsc_timing& timing, std::uint32_t* stalls) {
  std::array<std::uint8_t, kDiscardChunk> scratch;
  std::uint32_t done = 0;
  while (done < size) {
    pf::PollEntry e{socket, pf::kReadable, 0};
    int ready = pf::PollSockets({&e, 1}, static_cast<int>(std::min<std::uint32_t>(timing.timeout, INT32_MAX)));
    if (ready < 0) return kTransportSocket;
    if (ready == 0) {
      // The count survives arriving data and is shared through the pointer: with retries = 2 the
      // third empty wait ends the transfer, even if bytes came in between.
      if (++*stalls > timing.retries) return kTransportTimeout;
      continue;
    }
    // Never asks past `size`, so bytes of a later reply stay in the socket: 600 kept bytes in
    // chunks of 256 are asked for as 256, 256 and 88 when the receives are full.
    std::size_t want = std::min<std::size_t>(out ? chunk : std::min(chunk, scratch.size()), size - done);
    std::uint8_t* into = out ? out + done : scratch.data();
    int n = pf::Receive(socket, {into, want});
    if (n <= 0) return kTransportSocket;
    done += static_cast<std::uint32_t>(n);
  }
  return kTransportOk;
}

}  // namespace

int dsc_ReceiveBuffer(std::uint8_t command, pf::Socket socket, std::uint8_t* buffer, std::uint32_t capacity,
                      std::uint32_t* total, const dsc_timing& timing) {
  const std::uint8_t request[4] = {command, 1, 0, 0};
  std::uint8_t reply[8] = {};
  std::size_t got = 0;
  int rc = dsc_TcpExchange(socket, request, reply, timing, &got);
  if (rc != kTransportOk) return rc;
  if (got < 8) return kTransportBadLayout;
  // Big-endian: bytes 00 00 04 B0 announce 1200. With a capacity of 1000, 1000 bytes are then kept
  // and 200 read away, and the result is still success.
  const std::uint32_t size = static_cast<std::uint32_t>(reply[4]) << 24 | static_cast<std::uint32_t>(reply[5]) << 16 |
                             static_cast<std::uint32_t>(reply[6]) << 8 | reply[7];
  *total = size;
  const std::uint32_t keep = std::min(size, capacity);
  // One stall budget covers both runs, so splitting the data does not double the allowed empty
  // waits.
  std::uint32_t stalls = 0;
  rc = ReceiveRun(socket, buffer, keep, kKeepChunk, timing, &stalls);
  if (rc != kTransportOk) return rc;
  // The surplus has to leave the socket, or the next exchange would read it as its reply.
  return ReceiveRun(socket, nullptr, size - keep, kDiscardChunk, timing, &stalls);
}

// Callers set *stalls before the first call, and `piece` has to be above 0 because a receive of no
// bytes counts as a closed connection.
int dsc_ReceiveInto(pf::Socket socket, std::uint8_t* out, std::uint32_t size, std::size_t piece,
                    const dsc_timing& timing, std::uint32_t* stalls) {
  return ReceiveRun(socket, out, size, piece, timing, stalls);
}

int dsc_ExportGsd(int session, std::uint32_t mode, std::uint32_t value, const char* name,
                  dsc_gsd_output* out) {
  dsc_session* s = AttachedSession(session);
  // An unknown session is a bad argument once the library runs; before the start it is a plain
  // failure. The other session calls answer alike.
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  // Refused before the exchange rather than left to fail on a missing
  // connection.
  if (s->socket == pf::kInvalidSocket) return kNotLoggedIn;
  if (!name || !out || (out->length > 0 && !out->buffer)) return kBadArgument;
  // The request points at the parameters themselves, so it is valid only until this function
  // returns.
  const dsc_gsd_request request{&mode, &value, name};
  dsc_key_record key;
  key.klass = kGsdClass;
  key.key = kGsdKey;
  key.args = &request;
  legacy::dsc_args args;
  args.input = &key;
  args.output = out;
  return dsc_MapResult(dsc_DispatchTcp(92, *s, args));
}

int dsc_ExportConfig(int session, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* total) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  if (s->socket == pf::kInvalidSocket) return kNotLoggedIn;
  if (!buffer || capacity == 0 || !total) return kBadArgument;
  DevicePath path(*s->device);
  return dsc_MapResult(dsc_ReceiveBuffer(3, s->socket, buffer, capacity, total, s->timing));
}

namespace {

// The final wait of a file part: its time-out and a minute beyond.
legacy::dsc_timing FileTiming(const dsc_timing& t) {
  legacy::dsc_timing timing = LegacyTiming(t);
  // Added in 64 bits so that a large time-out cannot wrap: 120000 gives 180000, and a sum above
  // INT32_MAX is capped there.
  timing.flash_wait_ms = static_cast<std::int32_t>(
      std::min<std::uint64_t>(std::uint64_t{t.upgrade_timeout} + kFinalAnswerGraceMs, INT32_MAX));
  return timing;
}

// Opens a file for sending and tells its size; false when it cannot.
bool OpenForSending(const char* path, std::unique_ptr<std::FILE, FileClose>* file, std::uint64_t* size) {
  file->reset(std::fopen(path, "rb"));
  if (!*file || std::fseek(file->get(), 0, SEEK_END) != 0) return false;
  const long end = std::ftell(file->get());
  // Back to the first byte, or the sender would start reading at the end.
  if (end < 0 || std::fseek(file->get(), 0, SEEK_SET) != 0) return false;
  *size = static_cast<std::uint64_t>(end);
  return true;
}

}  // namespace

int dsc_SendBuffer(std::uint8_t command, pf::Socket socket, const std::uint8_t* data, std::uint32_t count,
                   const dsc_timing& timing) {
  // Bytes 2-3 give the 4 bytes that follow, bytes 4-7 the count, big-endian: 5000 goes out as 00
  // 00 13 88.
  const std::uint8_t header[8] = {command, 1, 0, 4, static_cast<std::uint8_t>(count >> 24),
                                  static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 8),
                                  static_cast<std::uint8_t>(count)};
  if (pf::Send(socket, header) != static_cast<int>(sizeof header)) return kTransportSocket;
  const int wait_ms = static_cast<int>(std::min<std::uint32_t>(timing.timeout, INT32_MAX));
  std::uint32_t sent = 0, stalls = 0;
  while (sent < count) {
    pf::PollEntry e{socket, pf::kWritable, 0};
    int ready = pf::PollSockets({&e, 1}, wait_ms);
    if (ready < 0) return kTransportSocket;
    if (ready == 0) {
      if (++stalls > timing.retries) return kTransportTimeout;
      continue;
    }
    const std::size_t chunk = std::min<std::size_t>(kSendChunk, count - sent);
    int n = pf::Send(socket, {data + sent, chunk});
    if (n <= 0) return kTransportSocket;
    // Send may take less than the chunk; only what it accepted is counted, and the rest goes out
    // in the next pass.
    sent += static_cast<std::uint32_t>(n);
    // Costs time on large data: 1 MiB takes at least 1024 passes, some ten seconds of pauses.
    pf::SleepMs(kChunkPauseMs);
  }
  const std::uint32_t start = pf::TickMs();
  for (;;) {
    pf::PollEntry e{socket, pf::kReadable, 0};
    // The poll returns at once and the loop sleeps half a second between looks, so an answer may
    // be noticed that much late and the time-out overrun by about one sleep.
    int ready = pf::PollSockets({&e, 1}, 0);
    if (ready < 0) return kTransportSocket;
    if (ready > 0) break;
    if (pf::TickMs() - start >= timing.upgrade_timeout) return kTransportTimeout;
    pf::SleepMs(kFinalPollMs);
  }
  std::uint8_t reply[4] = {};
  std::size_t got = 0;
  // TCP may split the 4 bytes; a further piece gets one ordinary time-out, and a gap or a closed
  // connection leaves the reply short, which fails below.
  while (got < sizeof reply) {
    int n = pf::Receive(socket, {reply + got, sizeof reply - got});
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    pf::PollEntry e{socket, pf::kReadable, 0};
    if (got < sizeof reply && pf::PollSockets({&e, 1}, wait_ms) <= 0) break;
  }
  if (got < sizeof reply || reply[0] != command || reply[2] != 0 || reply[3] != 0) return kTransportFailed;
  const bool zero_ok = command == 4 || command == 5 || command == 6 || command == 8 || command == 11 || command == 12;
  return legacy::MapTcpStatus(reply[1], zero_ok);
}

int dsc_ImportConfig(int session, const std::uint8_t* data, std::uint32_t length) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  if (s->socket == pf::kInvalidSocket) return kNotLoggedIn;
  if (!data || length == 0) return kBadArgument;
  DevicePath path(*s->device);
  return dsc_MapResult(dsc_SendBuffer(4, s->socket, data, length, s->timing));
}

int dsc_ConsoleDownload(int session, const char* path) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  if (s->socket == pf::kInvalidSocket) return kNotLoggedIn;
  if (!path) return kBadArgument;
  std::unique_ptr<std::FILE, FileClose> file;
  std::uint64_t size = 0;
  if (!OpenForSending(path, &file, &size)) return legacy::kNoFile;
  // The count field has 32 bits.
  if (size > UINT32_MAX) return legacy::kStatus252;
  DevicePath path_to_device(*s->device);
  return dsc_MapResult(legacy::SendFileMainWith(5, s->socket, file.get(), static_cast<std::uint32_t>(size),
                                                FileTiming(s->timing), NoZeroOk));
}

int dsc_UpgradeFirmware(int session, const char* path) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  if (s->socket == pf::kInvalidSocket) return kNotLoggedIn;
  if (!path) return kBadArgument;
  std::unique_ptr<std::FILE, FileClose> file;
  std::uint64_t size = 0;
  if (!OpenForSending(path, &file, &size)) return legacy::kNoFile;
  std::uint8_t head[kImageHeadSize] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, file.get());
  // Magic, part types and part bounds are checked before anything is sent.
  legacy::FirmwarePart parts[2];
  if (int rc = legacy::ParseFirmwareHead({head, got}, size, parts); rc != kOk) {
    return rc;
  }
  // Kept because the session's field is overwritten for each part and the shares are worked out
  // from the full value.
  const std::uint32_t upgrade = s->timing.upgrade_timeout;
  int rc = kTransportOk;
  for (const auto& part : parts) {
    if (std::fseek(file.get(), static_cast<long>(part.offset), SEEK_SET) != 0) {
      rc = legacy::kTransportNoFile;
      break;
    }
    // Both parts empty: each keeps the whole time-out instead of a division
    // by zero.
    s->timing.upgrade_timeout = static_cast<std::uint32_t>(legacy::FlashShare(
        static_cast<std::int32_t>(std::min<std::uint32_t>(upgrade, INT32_MAX)), part.length, parts[0].length,
        parts[1].length));
    // Built after the share is stored, so the part's final wait is its share plus the full minute.
    const legacy::dsc_timing timing = FileTiming(s->timing);
    {
      DevicePath path_to_device(*s->device);
      rc = legacy::SendFileMainWith(part.command, s->socket, file.get(), part.length, timing, NoZeroOk);
    }
    // Restored before the error check, so a failed part leaves the session's time-out unchanged as
    // well.
    s->timing.upgrade_timeout = upgrade;
    if (rc != kTransportOk) break;
  }
  return dsc_MapResult(rc);
}

}  // namespace plugins::gateway
