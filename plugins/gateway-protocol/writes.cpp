#include "plugins/gateway-protocol/writes.hpp"

#include <algorithm>
#include <cstring>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/tcp.hpp"

namespace plugins::gateway {
namespace {

namespace pf = plugins::platform;

// The gateway's rows that run the legacy client's handlers.
constexpr int kSharedCodes[] = {2, 16, 18, 19, 23, 25, 26, 27, 28, 33, 34, 35, 36, 39};

// A logged-in session, or the API code that refuses the call.
dsc_session* LoggedIn(int session, int* refusal) {
  dsc_session* s = AttachedSession(session);
  if (!s) {
    *refusal = dsc_Started() ? kBadArgument : kFailed;
    return nullptr;
  }
  if (s->socket == pf::kInvalidSocket) {
    *refusal = kNotLoggedIn;
    return nullptr;
  }
  return s;
}

bool ValidPort(std::int32_t port, std::int32_t first) {
  return port == kDefaultPort || (port >= first && port <= kLastPort);
}

int Write(int session, int code, std::uint32_t first, std::uint32_t second, const void* input = nullptr) {
  int refusal = kOk;
  dsc_session* s = LoggedIn(session, &refusal);
  if (!s) return refusal;
  legacy::dsc_args args;
  args.first = first;
  args.second = second;
  args.input = input;
  return dsc_MapResult(dsc_DispatchTcp(code, *s, args));
}

int PortWrite(int session, int code, std::int32_t port, std::int32_t first_port, std::uint32_t value,
              const void* input = nullptr) {
  int refusal = kOk;
  if (!LoggedIn(session, &refusal)) return refusal;
  if (!ValidPort(port, first_port)) return kBadArgument;
  return Write(session, code, static_cast<std::uint32_t>(port), value, input);
}

}  // namespace

int dsc_DispatchTcp(int code, dsc_session& s, const legacy::dsc_args& args) {
  if (std::find(std::begin(kSharedCodes), std::end(kSharedCodes), code) == std::end(kSharedCodes)) {
    return kTransportOk;
  }
  const legacy::TcpRow* row = legacy::FindTcpRow(code);
  if (!row) return kTransportOk;
  legacy::dsc_timing timing = LegacyTiming(s.timing);
  DevicePath path(*s.device);
  return row->handler(legacy::TcpCall{s.socket, args, timing, row});
}

int dsc_SetToFactoryDefault(int session) { return Write(session, 23, 0, 0); }

int dsc_SetName(int session, const char* name) {
  int refusal = kOk;
  if (!LoggedIn(session, &refusal)) return refusal;
  if (!name || std::find(name, name + 41, '\0') == name + 41) return kBadArgument;
  return Write(session, 16, 0, 0, name);
}

int dsc_SetConsole(int session, std::uint32_t flags) { return Write(session, 25, flags, 0); }

int dsc_SetIP(int session, std::int32_t port, std::uint32_t address) {
  // The last octet is the most significant byte of the value in network order.
  const std::uint32_t last = address >> 24;
  int refusal = kOk;
  if (!LoggedIn(session, &refusal)) return refusal;
  if (last == 0 || last == 255) return kBadArgument;
  return PortWrite(session, 33, port, 0, address);
}

int dsc_SetNetmask(int session, std::int32_t port, std::uint32_t netmask) {
  return PortWrite(session, 34, port, 0, netmask);
}

int dsc_SetGateway(int session, std::int32_t port, std::uint32_t gateway) {
  return PortWrite(session, 35, port, 0, gateway);
}

int dsc_SetIPConfig(int session, std::int32_t port, std::uint32_t mode) {
  return PortWrite(session, 36, port, 0, mode);
}

int dsc_SetDNS(int session, std::int32_t port, std::uint32_t first, std::uint32_t second) {
  const std::uint32_t servers[2] = {first, second};
  return PortWrite(session, 39, port, 1, 0, servers);
}

}  // namespace plugins::gateway
