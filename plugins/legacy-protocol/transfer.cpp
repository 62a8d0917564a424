/*
 * Moves firmware, console files and configuration data over a session's TCP connection. Each entry
 * point looks up the session, checks its arguments, holds the slot with Running and then leaves
 * the exchange to the transport functions, whose codes MapTransportCode turns into API codes.
 * dsc_receive_data instead reads the socket itself; it sends no request, so the device must
 * already have been asked for the data. Locals end in reverse order, so the temporary path and the
 * LAN swap are undone before Running lets a waiting detach free the record.
 */
#include "plugins/legacy-protocol/transfer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/commands.hpp"
#include "plugins/legacy-protocol/routes.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/legacy-protocol/transport.hpp"
#include "plugins/platform/sinks.hpp"

namespace plugins::legacy {
namespace {

namespace pf = plugins::platform;

std::uint32_t Le32(const std::uint8_t* p) {
  // Each byte is widened before the shift, as a top byte of 0x80 or more would not fit a signed
  // int. The bytes e8 03 00 00 give 1000.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct File {
  std::FILE* f = nullptr;
  explicit File(const char* path) : f(std::fopen(path, "rb")) {}
  ~File() {
    if (f) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Needs an open file. It leaves the position at the start, so the next read begins at byte 0,
  // and returns 0 when the size cannot be found.
  std::uint64_t Size() {
    if (std::fseek(f, 0, SEEK_END) != 0) return 0;
    long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
};

// Keeps the slot's record and connection for the time of a transfer: a
// detach that a progress callback asks for meanwhile completes when the
// transfer ends. Declared before anything that uses the record, so that it
// ends last.
class Running {
 public:
  Running(int handle, dsc_session* s) : handle_(handle), s_(s) { ++s_->running; }
  ~Running() {
    // Holds can nest, and only the last one to end carries out the detach. The count is already 0
    // and the flag cleared when dsc_Detach is called.
    if (--s_->running == 0 && s_->detach_pending) {
      s_->detach_pending = false;
      dsc_Detach(handle_);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  int handle_;
  dsc_session* s_;
};

// The checks every transfer makes: the slot, the path or pointer, and for a
// main-set device the connection.
int Check(dsc_session* s, const void* pointer) {
  if (!s || !pointer) return kBadArgument;
  // Devices of the second set pass without this test.
  if (!(s->device->flags & kFlagSecondSet) && s->tcp == pf::kInvalidSocket) return kNotLoggedIn;
  return kOk;
}

}  // namespace

int ParseFirmwareHead(std::span<const std::uint8_t> head, std::uint64_t file_size, FirmwarePart parts[2]) {
  // The size is tested first: 96 bytes are just enough for the magic and both descriptors, which
  // start at 64 and 80.
  if (head.size() < 96 || std::memcmp(head.data(), "*FRM", 4) != 0) return kStatus252;
  for (int i = 0; i < 2; ++i) {
    const std::uint8_t* d = head.data() + 64 + 16 * i;
    FirmwarePart& p = parts[i];
    p.type = static_cast<std::uint16_t>(d[0] | d[1] << 8);
    p.offset = Le32(d + 4);
    p.length = Le32(d + 8);
    // Indexed by part type: type 2 gives command 6. Entry 0 only fills the place of a type that is
    // refused.
    static constexpr std::uint8_t kCommands[] = {0, 5, 6, 8};
    // A type without a file command is never sent with a guessed one.
    if (p.type < 1 || p.type > 3) return kStatus252;
    p.command = kCommands[p.type];
    // Added in 64 bits, because in 32 bits an offset of 0xffffffff and a length of 2 would wrap to
    // 1 and pass.
    if (std::uint64_t{p.offset} + p.length > file_size) return kStatus252;
  }
  return kOk;
}

std::int32_t FlashShare(std::int32_t wait, std::uint32_t length, std::uint32_t first, std::uint32_t second) {
  const double total = static_cast<double>(first) + static_cast<double>(second);
  // Two empty parts share nothing; each keeps the whole wait.
  if (total == 0) return wait;
  // A wait of 60000 with parts of 300 and 100 bytes gives 45000 and 15000. Doubles keep the
  // product and the sum from overflowing 32 bits.
  return static_cast<std::int32_t>(static_cast<double>(wait) * static_cast<double>(length) / total);
}

int dsc_UpgradeFirmware(int handle, const char* path, const dsc_filesystem* filesystem) {
  dsc_session* s = AttachedSession(handle);
  if (int rc = Check(s, path); rc != kOk) return rc;
  Running running(handle, s);
  dsc_device& d = *s->device;
  LanSwap swap(d);
  File file(path);
  if (!file.f) return kNoFile;
  const std::uint64_t size = file.Size();
  std::uint8_t head[96] = {};
  // A short file is no error here; the count goes along and ParseFirmwareHead refuses fewer than
  // 96 bytes.
  const std::size_t got = std::fread(head, 1, sizeof head, file.f);
  FirmwarePart parts[2];
  if (int rc = ParseFirmwareHead({head, got}, size, parts); rc != kOk) return rc;
  const std::int32_t wait = s->timing.flash_wait_ms;
  bool skip_first = false;
  // Without a filled report, or with the factory name in it, nothing is compared and both parts
  // are sent.
  if (filesystem && filesystem->filled != 0 &&
      std::strncmp(filesystem->name, kFactoryFileSystem, std::strlen(kFactoryFileSystem)) != 0) {
    std::uint8_t fs[44] = {};
    if (parts[0].length < sizeof fs || std::fseek(file.f, parts[0].offset, SEEK_SET) != 0 ||
        std::fread(fs, 1, sizeof fs, file.f) != sizeof fs) {
      return kStatus252;
    }
    if (std::memcmp(fs, filesystem->name, 32) != 0) return kStatus252;
    // The first part starts with a 32-byte name and an 8-byte version. If the version and the
    // length also match, the device already has this part and only the second is sent.
    skip_first = std::memcmp(fs + 32, filesystem->version, 8) == 0 && parts[0].length == filesystem->length;
  }
  int rc = kTransportOk;
  for (int i = 0; i < 2; ++i) {
    if (i == 0 && skip_first) continue;
    const FirmwarePart& p = parts[i];
    if (std::fseek(file.f, p.offset, SEEK_SET) != 0) {
      rc = kTransportNoFile;
      break;
    }
    TemporaryPath route(d.lan1_in_use, d.mac1, d.local_interface, d.flags & kFlagUnicast);
    // The share replaces the session's wait for this one call and is put back before the result is
    // looked at, so a failure cannot leave it behind. It is reckoned from both lengths even when
    // the first part is skipped.
    s->timing.flash_wait_ms = FlashShare(wait, p.length, parts[0].length, parts[1].length);
    rc = SendFileMain(p.command, s->tcp, file.f, p.length, s->timing);
    s->timing.flash_wait_ms = wait;
    if (rc != kTransportOk) break;
  }
  return MapTransportCode(rc);
}

int dsc_ConsoleDownload(int handle, const char* path) {
  dsc_session* s = AttachedSession(handle);
  if (int rc = Check(s, path); rc != kOk) return rc;
  Running running(handle, s);
  File file(path);
  if (!file.f) return kNoFile;
  const std::uint64_t size = file.Size();
  // The length is passed on in 32 bits, so a larger file is refused before the cast could cut it.
  if (size > 0xffffffffu) return kNoFile;
  dsc_device& d = *s->device;
  LanSwap swap(d);
  // Built after the swap, because it takes address and MAC from the record as the swap leaves it.
  TemporaryPath route(d.lan1_in_use, d.mac1, d.local_interface, d.flags & kFlagUnicast);
  const bool second = (d.flags & kFlagSecondSet) != 0;
  pf::DebugOutput(second ? "ConsoleDownload_old" : "ConsoleDownload");
  const auto length = static_cast<std::uint32_t>(size);
  int rc = second ? SendFileSecond(13, s->tcp, file.f, length, s->timing)
                  : SendFileMain(5, s->tcp, file.f, length, s->timing);
  return MapTransportCode(rc);
}

int dsc_GetConfigLength(int handle, std::uint32_t* length) {
  dsc_session* s = AttachedSession(handle);
  if (int rc = Check(s, length); rc != kOk) return rc;
  Running running(handle, s);
  dsc_args args;
  args.output = length;
  return MapTransportCode(TcpDispatch(3, handle, args, s->timing));
}

int dsc_receive_data(int handle, std::uint8_t* buffer, std::int32_t length) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !buffer) return kBadArgument;
  if (length <= 0) return kOk;
  Running running(handle, s);
  const dsc_timing& t = s->timing;
  const auto total = static_cast<std::size_t>(length);
  std::size_t got = 0;
  int empty = 0;
  while (got < total) {
    if (t.progress) {
      // Reported before each wait, also after an empty one. The loop ends once all bytes are in,
      // so 100 is never reported.
      const auto percent = static_cast<std::int32_t>(std::min<std::size_t>(100, got * 100 / total));
      if (t.progress(0x80000003, 20, percent, t.user_data) == 0) return kUserBreak;
    }
    pf::PollEntry e{s->tcp, pf::kReadable, 0};
    int n = pf::PollSockets({&e, 1}, std::max(t.reply_wait_ms, 0));
    if (n < 0) return kSocketFailure;
    if (n == 0) {
      // Empty waits add up over the whole transfer, and arriving data does not reset them. With 3
      // retries the fourth one ends it.
      if (empty >= t.retries) return kTimeout;
      ++empty;
      continue;
    }
    // Never asks for more than is missing, so bytes after the data stay in the socket.
    const std::size_t want = std::min<std::size_t>(1024, total - got);
    int k = pf::Receive(s->tcp, {buffer + got, want});
    if (k < 0) return kSocketFailure;
    // Zero bytes mean the device closed the connection before all the data came.
    if (k == 0) return kFailed;
    got += static_cast<std::size_t>(k);
  }
  return kOk;
}

int dsc_UpdateConfig(int handle, const char* path) {
  dsc_session* s = AttachedSession(handle);
  if (int rc = Check(s, path); rc != kOk) return rc;
  Running running(handle, s);
  // Lives on the stack and is passed by pointer, so it has to stay in scope until the dispatch
  // returns.
  dsc_file_upload upload{path};
  dsc_args args;
  args.input = &upload;
  return MapTransportCode(TcpDispatch(4, handle, args, s->timing));
}

}  // namespace plugins::legacy
