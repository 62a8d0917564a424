/*
 * Adapts the gateway's timing and its rule for zero statuses to the legacy TCP client, which does
 * the connecting and exchanging; the nonce read is built on the same exchange as other requests.
 */
#include "plugins/gateway-protocol/tcp.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/legacy-protocol/transport.hpp"

namespace plugins::gateway {
legacy::dsc_timing LegacyTiming(const dsc_timing& t) {
  legacy::dsc_timing out;
  // Each unsigned value is capped before the cast, so 0xffffffff becomes 2147483647 and not -1.
  out.reply_wait_ms = static_cast<std::int32_t>(std::min<std::uint32_t>(t.timeout, INT32_MAX));
  out.retries = static_cast<std::int32_t>(std::min<std::uint32_t>(t.retries, INT32_MAX));
  out.flash_wait_ms = static_cast<std::int32_t>(std::min<std::uint32_t>(t.upgrade_timeout, INT32_MAX));
  return out;
}

// Commands 7, 9 and 10 fall in the gaps, as does everything above 13, such as 90 or 113.
bool GatewayZeroOk(std::uint8_t c) { return (c >= 3 && c <= 6) || c == 8 || (c >= 11 && c <= 13); }

int dsc_TcpConnect(std::uint32_t address, platform::Socket* out, const dsc_timing& timing) {
  return legacy::TcpConnect(address, LegacyTiming(timing), 1, out);
}

int dsc_TcpExchange(platform::Socket socket, std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                    const dsc_timing& timing, std::size_t* received) {
  if (request.empty()) return kTransportFailed;
  return legacy::TcpExchangeZeroOk(request, reply, LegacyTiming(timing), socket, GatewayZeroOk, received);
}

int dsc_GetNonce(platform::Socket socket, std::uint8_t nonce[4], const dsc_timing& timing) {
  const std::uint8_t request[4] = {0, 1, 0, 0};
  std::uint8_t reply[8] = {};
  std::size_t got = 0;
  int rc = dsc_TcpExchange(socket, request, reply, timing, &got);
  if (rc != kTransportOk) return rc;
  // A reply without the four bytes carries no nonce.
  if (got < 8) return kTransportBadLayout;
  // The nonce follows the four-byte head, at reply bytes 4 to 7; on any earlier return the
  // caller's array is left unwritten.
  std::memcpy(nonce, reply + 4, 4);
  return kTransportOk;
}

}  // namespace plugins::gateway
