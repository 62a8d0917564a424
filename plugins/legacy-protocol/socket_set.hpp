#pragma once
// The UDP sockets of one search or one exchange, the sending through them and
// the wait for a reply.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "plugins/legacy-protocol/bytes.hpp"
#include "plugins/legacy-protocol/device.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::legacy {

inline constexpr int kKindMain = 1;    // requests to UDP 4800
inline constexpr int kKindSecond = 0;  // requests to UDP 1029
inline constexpr std::uint16_t kMainUdpPort = 4800;
inline constexpr std::uint16_t kSecondUdpPort = 1029;
inline constexpr std::size_t kSocketSetLimit = 384;
inline constexpr std::uint8_t kAnyCommand = 255;

struct dsc_socket_entry {
  platform::Socket socket = platform::kInvalidSocket;
  std::uint32_t local = 0;  // bound address, 0 = any
  int kind = kKindMain;
};

class dsc_socket_set {
 public:
  dsc_socket_set() = default;
  ~dsc_socket_set() { Close(); }
  dsc_socket_set(const dsc_socket_set&) = delete;
  dsc_socket_set& operator=(const dsc_socket_set&) = delete;

  // One socket of each kind per local address (or, with `once`, one of each
  // kind bound to any address when `locals` is not empty). Returns 1, or
  // -12 when a socket cannot be created or allowed to broadcast. Sockets
  // that cannot bind are left out.
  int Open(std::span<const std::uint32_t> locals, bool once);
  void Close();

  // Sends to address:port through every socket of `kind`; -12 only when
  // every socket of the whole set failed (an empty set included), else 1.
  int Send(int kind, std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> data);

  const std::vector<dsc_socket_entry>& entries() const { return entries_; }

 private:
  std::vector<dsc_socket_entry> entries_;
};

struct dsc_reply {
  std::size_t length = 0;  // bytes copied, at most the copy limit
  std::uint32_t sender = 0;
  std::uint32_t local = 0;
  int kind = kKindMain;
};

// Waits up to the timing's reply wait for the first acceptable reply and
// copies at most out.size() bytes of it. 1, -11 (time-out), -12 (socket
// failure), -13 (stopped by the progress callback) or -20 (status 6 on a
// socket of the second set).
// A further condition on replies that pass the checks, skipping those it
// refuses. With `only_from` other than 0, datagrams sent from any other
// address are skipped too.
struct ReplyFilter {
  bool (*accept)(std::span<const std::uint8_t> reply, const void* context) = nullptr;
  const void* context = nullptr;
};
int WaitReply(const dsc_socket_set& set, std::uint8_t expected_command, std::uint32_t expected_id,
              std::span<std::uint8_t> out, const dsc_timing& timing, dsc_reply* reply,
              const ReplyFilter* filter = nullptr, std::uint32_t only_from = 0);

}  // namespace plugins::legacy
