#include "plugins/tessvo/ping.hpp"

#include <chrono>
#include <thread>

#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo {

namespace pf = plugins::platform;

namespace {
bool network_started = false;
}

int ping_init_network() {
  if (pf::StartSockets(2, 2)) return 0;
  Log("QQ\n");
  return -1;
}

int CheckPingReply(std::span<const std::uint8_t> d, std::uint32_t sender, std::uint32_t target) {
  switch (pf::CheckEchoReply(d, kPingIdentifier)) {
    case pf::EchoCheck::kShort:
    case pf::EchoCheck::kWrongType:
      Log("wrong type\n");
      return 0;
    case pf::EchoCheck::kWrongId:
      Log("wrong id: %d\n", pf::EchoReplyIdentifier(d));
      return 0;
    case pf::EchoCheck::kMatch:
      break;
  }
  // A raw socket sees every echo reply to the host: only the target's counts.
  if (sender != target) {
    Log("wrong sender: %s\n", DottedText(sender).c_str());
    return kOtherSender;
  }
  return 1;
}

int icmp_response(ping_target* target) {
  if (target->socket == pf::kInvalidSocket) {
    Log("Incorrect raw socket\n");
    return -1;
  }
  int interval = target->interval_ms;
  Log("timeout.tv_sec = %d ; timeout.tv_usec = %d\n", interval / 1000, (interval % 1000) * 1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval < 0 ? 0 : interval);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pf::PollEntry entry{target->socket, pf::kReadable, 0};
    if (pf::PollSockets(std::span(&entry, 1), left.count() < 0 ? 0 : static_cast<int>(left.count())) <= 0) {
      Log("icmp_response: select timeout\n");
      return 0;
    }
    std::uint8_t datagram[1024];
    std::uint32_t sender = 0;
    int n = pf::ReceiveIcmp(target->socket, datagram, &sender);
    if (n <= 0) {
      Log("wrong len\n");
      return 0;
    }
    int r = CheckPingReply(std::span<const std::uint8_t>(datagram, static_cast<std::size_t>(n)), sender,
                           target->address);
    // Our own identifier from another address is the answer to a probe of
    // another address running at the same time (or a forgery): it neither
    // answers nor ends this try, which waits out the rest of its interval.
    if (r != kOtherSender) return r;
  }
}

int ping_multiple_times(ping_target* target) {
  if (!network_started) {
    if (ping_init_network() != 0) {
      Log("Unable to init network");
      return -1;
    }
    network_started = true;
  }
  target->socket = pf::OpenIcmpSocket(static_cast<std::uint16_t>((kPingIdentifier[0] << 8) | kPingIdentifier[1]));
  if (target->socket == pf::kInvalidSocket) {
    Log("Cannot open the raw socket\n");
    return -1;
  }
  std::uint8_t request[12];
  pf::BuildEchoRequest(kPingIdentifier, request);
  int result = 0;
  for (int i = 0; i < target->tries; ++i) {
    pf::SendTo(target->socket, request, target->address, 0);
    std::fflush(stdout);
    if (icmp_response(target) == 1) {
      result = 1;
      break;
    }
    if (target->interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(target->interval_ms));
  }
  // One socket per probe, closed when it ends.
  pf::CloseSocket(target->socket);
  target->socket = pf::kInvalidSocket;
  return result;
}

}  // namespace plugins::tessvo
