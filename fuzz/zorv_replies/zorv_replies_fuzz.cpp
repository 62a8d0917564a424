// Replies of a switch on a connection: the bytes after the first are what
// the switch sends before it closes; the first byte picks the exchange.
// 0 get-info, 1 ID request, 2 export, 3 import, 4 change-password reply,
// 5 set-network reply.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugins/switch-command/commands.hpp"
#include "plugins/switch-command/config.hpp"
#include "plugins/switch-command/device.hpp"
#include "plugins/switch-command/session.hpp"
#include "plugins/switch-command/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::zorv;
  if (size < 1 || size > 65536) return 0;
  static const bool quick = [] {
    // A reference to the shared limits, so setting them once holds for every later input. The 50
    // ms waits keep an exchange with a short reply from stalling the run.
    Limits& l = CurrentLimits();
    l.command_reply_ms = l.export_reply_ms = l.final_reply_ms = l.info_reply_ms = 50;
    l.export_max_bytes = 1 << 20;
    return true;
  }();
  (void)quick;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int big = 1 << 20;
  // Nothing reads until all bytes are sent, and both ends belong to this one thread. The buffers
  // are enlarged first because a blocking send into a full one would never return.
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::size_t sent = 0;
  while (sent + 1 < size) {
    ssize_t n = send(pair[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Ends only the sending direction: the exchange reads the bytes and then end of stream, while
  // its own writes still find an open peer.
  shutdown(pair[1], SHUT_WR);
  plugins::platform::Socket s = pair[0];
  switch (data[0] % 6) {
    case 0: {
      static char text[1024];
      ConsoleGetInfo(s, text, kInfoTextMax);
      break;
    }
    case 1: {
      std::uint8_t id[4];
      cmd_get_id(s, id);
      break;
    }
    case 2: {
      std::vector<std::uint8_t> config;
      ReceiveExport(s, &config);
      break;
    }
    case 3: {
      ImportHeader header;
      // The same value is passed to ImportExchange below, so header and argument agree.
      header.bytes[0] = 0x1f;
      const std::uint8_t file[100] = {};
      ImportExchange(s, header, file, sizeof file, 0x1f);
      break;
    }
    case 4:
      CheckReply(s, 0x15, 50, "Change_Pass", true);
      break;
    case 5:
      SetNetworkReply(s);
      break;
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
