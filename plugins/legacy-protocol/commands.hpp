#pragma once
// The command tables: a command code and its handler, which builds one
// request, runs one exchange and copies the reply's fields to the output.
#include <cstdint>
#include <span>

#include "plugins/legacy-protocol/device.hpp"
#include "plugins/legacy-protocol/socket_set.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::legacy {

// The two scalar arguments of an operation, its input record and its output.
struct dsc_args {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  const void* input = nullptr;
  void* output = nullptr;
};

struct UdpCall {
  const dsc_socket_set& set;
  std::uint32_t address;
  dsc_device& device;
  const dsc_args& args;
  const dsc_timing& timing;
};
struct TcpCall {
  platform::Socket socket;
  const dsc_args& args;
  const dsc_timing& timing;
};

struct UdpRow {
  int code;
  int (*handler)(const UdpCall& call);
};
struct TcpRow {
  int code;
  int (*handler)(const TcpCall& call);
};

std::span<const UdpRow> UdpTable();
std::span<const TcpRow> TcpTable();

}  // namespace plugins::legacy
