#include "plugins/legacy-protocol/commands.hpp"

#include <cstring>
#include <vector>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/transport.hpp"

namespace plugins::legacy {
namespace {

void PutLe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A header-only request, or the header and a 16-bit argument at 20, whose
// reply carries a 32-bit value at 20.
template <bool kWithArgument>
int ReadU32At20(const UdpCall& call, std::uint8_t command) {
  std::vector<std::uint8_t> req = MainHeader(command, call.device, kWithArgument ? 22 : 20);
  if (kWithArgument) PutLe16(req.data() + 20, call.args.first);
  std::uint8_t reply[24] = {};
  int rc = UdpExchange(kKindMain, call.set, call.address, req, reply, call.timing);
  if (rc == kTransportOk && call.args.output) {
    std::uint32_t v = GetLe32(reply + 20);
    std::memcpy(call.args.output, &v, 4);
  }
  return rc;
}

int BuildDate(const UdpCall& call) { return ReadU32At20<false>(call, 4); }
int Address(const UdpCall& call) { return ReadU32At20<true>(call, 33); }

int StatusOnly(const TcpCall& call, std::vector<std::uint8_t> req) {
  std::uint8_t reply[4] = {};
  return TcpExchange(req, reply, call.timing, call.socket);
}

int ByteCommand9(const TcpCall& call) {
  return StatusOnly(call, {9, 1, 0, 1, static_cast<std::uint8_t>(call.args.first)});
}
int FactoryDefault(const TcpCall& call) { return StatusOnly(call, {23, 1, 0, 0}); }
int TimeZone(const TcpCall& call) {
  std::vector<std::uint8_t> req{28, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  PutLe32(req.data() + 4, call.args.first);
  PutLe32(req.data() + 8, call.args.second);
  return StatusOnly(call, std::move(req));
}

constexpr UdpRow kUdpRows[] = {
    {4, BuildDate},
    {33, Address},
};

constexpr TcpRow kTcpRows[] = {
    {9, ByteCommand9},
    {23, FactoryDefault},
    {28, TimeZone},
};

}  // namespace

std::span<const UdpRow> UdpTable() { return kUdpRows; }
std::span<const TcpRow> TcpTable() { return kTcpRows; }

}  // namespace plugins::legacy
