#include "plugins/gateway-protocol/udp_table.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/tcp.hpp"
#include "plugins/gateway-protocol/transport.hpp"

namespace plugins::gateway {
namespace {

using K = FieldKind;

constexpr UdpRow Row(std::uint16_t code, std::uint8_t length, std::uint16_t capacity,
                     std::initializer_list<ReplyField> fields, std::uint16_t key = 0) {
  UdpRow row{code, key, length, capacity, 0, {}};
  for (const auto& f : fields) row.fields[row.field_count++] = f;
  return row;
}

// Plain reads (request: the header) and reads of one port (the port at 20).
constexpr UdpRow kRows[] = {
    Row(2, 22, 20, {}),
    Row(16, 20, 60, {{20, 40, K::kText, 0, 0}}),
    Row(17, 20, 68, {{20, 48, K::kBytes, 0, 0}}),
    Row(19, 20, 22, {{20, 2, K::kU16To32, 0, 0}}),
    Row(22, 20, 36, {{20, 16, K::kBytes, 0, 0}}),
    Row(23, 20, 22, {{20, 2, K::kU16To32, 0, 0}}),
    Row(24, 20, 22, {{20, 2, K::kU16To32, 0, 0}}),
    Row(25, 20, 22, {{20, 2, K::kU16To32, 0, 0}}),
    Row(26, 20, 36, {{20, 16, K::kBytes, 0, 0}}),
    Row(27, 20, 60, {{20, 39, K::kText, 0, 0}}),
    Row(28, 20, 28, {{20, 4, K::kBytes, 0, 0}, {24, 4, K::kBytes, 1, 0}}),
    Row(33, 22, 24, {{20, 4, K::kBytes, 0, 0}}),
    Row(34, 22, 24, {{20, 4, K::kBytes, 0, 0}}),
    Row(35, 22, 24, {{20, 4, K::kBytes, 0, 0}}),
    Row(36, 22, 21, {{20, 1, K::kByteTo32, 0, 0}}),
    Row(39, 22, 28, {{20, 4, K::kBytes, 0, 0}, {24, 4, K::kBytes, 1, 0}}),
    Row(43, 22, 28, {{20, 6, K::kBytes, 0, 0}}),
    Row(82, 20, 28, {{20, 8, K::kBytes, 0, 0}}),
    Row(84, 20, 24, {{20, 1, K::kBytes, 0, 0}}),
    Row(85, 20, 24, {{20, 1, K::kBytes, 0, 0}}),
    Row(86, 20, 28, {{20, 4, K::kBytes, 0, 0}}),
    // SNMP settings: the reply has the location before the contact, the
    // record the contact first.
    Row(40, 20, 184,
        {{20, 1, K::kBytes, 0, 0},
         {24, 40, K::kBytes, 0, 4},
         {104, 40, K::kBytes, 0, 44},
         {64, 40, K::kBytes, 0, 84},
         {144, 40, K::kBytes, 0, 124}}),
    // The serial number: the echoed key header, then the 12-character text.
    Row(122, 28, 40, {{20, 20, K::kBytes, 0, 0}}, 1),
};

std::size_t OutputWidth(const ReplyField& f) {
  return f.kind == K::kU16To32 || f.kind == K::kByteTo32 ? 4 : f.width;
}

}  // namespace

const UdpRow* FindUdpRow(std::uint16_t code, std::uint16_t key) {
  for (const auto& row : kRows) {
    if (row.code == code && row.key == key) return &row;
  }
  return nullptr;
}

std::size_t OutputSize(const UdpRow& row, int output) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < row.field_count; ++i) {
    const auto& f = row.fields[i];
    if (f.output == output) size = std::max(size, f.out_at + OutputWidth(f));
  }
  return size;
}

int DecodeUdpReply(const UdpRow& row, std::span<const std::uint8_t> reply, void* output0, void* output1) {
  for (std::size_t i = 0; i < row.field_count; ++i) {
    const auto& f = row.fields[i];
    if (std::size_t{f.at} + f.width > reply.size()) {
      // A text may end early as long as its end arrived.
      bool ended = f.kind == K::kText && f.at < reply.size() &&
                   std::find(reply.begin() + f.at, reply.end(), 0) != reply.end();
      if (!ended) return kTransportBadLayout;
    }
    if ((f.output == 0 ? output0 : output1) == nullptr) return kTransportFailed;
  }
  for (std::size_t i = 0; i < row.field_count; ++i) {
    const auto& f = row.fields[i];
    auto* out = static_cast<std::uint8_t*>(f.output == 0 ? output0 : output1) + f.out_at;
    const std::uint8_t* in = reply.data() + f.at;
    switch (f.kind) {
      case K::kBytes:
        std::memcpy(out, in, f.width);
        break;
      case K::kText: {
        std::size_t n = 0;
        while (n < f.width && f.at + n < reply.size() && in[n]) ++n;
        std::memcpy(out, in, n);
        std::memset(out + n, 0, f.width - n);
        break;
      }
      case K::kU16To32: {
        std::uint32_t v = static_cast<std::uint32_t>(in[0] | in[1] << 8);
        std::memcpy(out, &v, 4);
        break;
      }
      case K::kByteTo32: {
        std::uint32_t v = in[0];
        std::memcpy(out, &v, 4);
        break;
      }
    }
  }
  return kTransportOk;
}

int dsc_DispatchUdp(std::uint16_t code, const dsc_device& device, std::uint32_t argument, void* output0,
                    void* output1, dsc_timing& timing, std::uint16_t key) {
  const UdpRow* row = FindUdpRow(code, key);
  if (!row) return kTransportOk;
  dsc_socket_set set;
  if (set.Open({}) != kTransportOk) return kTransportSocket;
  std::vector<std::uint8_t> request(row->request_length, 0);
  dsc_FillRequestHeader(request.data(), static_cast<std::uint8_t>(code), request.size(), device, timing);
  if (row->key != 0) {
    const std::uint8_t header[8] = {1, 0, 0, 0, 2, 0, static_cast<std::uint8_t>(row->key),
                                    static_cast<std::uint8_t>(row->key >> 8)};
    std::memcpy(&request[20], header, sizeof header);
  } else if (row->request_length >= 22) {
    request[20] = static_cast<std::uint8_t>(argument);
    request[21] = static_cast<std::uint8_t>(argument >> 8);
  }
  std::vector<std::uint8_t> reply(row->capacity, 0);
  dsc_reply info;
  int rc;
  {
    DevicePath path(device);
    rc = dsc_UdpRequest(set, device.address, request, reply, timing, &info);
  }
  if (rc != kTransportOk) return rc;
  return DecodeUdpReply(*row, std::span(reply.data(), info.length), output0, output1);
}

int dsc_ReadFamily(const dsc_device& device, dsc_timing& timing, const legacy::dsc_family_request& in,
                   const legacy::dsc_family_outputs& outputs) {
  std::size_t size = 28;
  switch (in.sub) {
    case 4:
      size = 32;
      break;
    case 5: case 7: case 8: case 10: case 13:
      size = 30;
      break;
    case 3: case 6: case 11:
      break;
    default:
      return kTransportFailed;
  }
  if (in.klass != 2) return kTransportFailed;
  dsc_socket_set set;
  if (set.Open({}) != kTransportOk) return kTransportSocket;
  std::vector<std::uint8_t> request(size, 0);
  dsc_FillRequestHeader(request.data(), 122, request.size(), device, timing);
  const std::uint8_t header[8] = {1, 0, 0, 0, 2, 0, static_cast<std::uint8_t>(in.sub), static_cast<std::uint8_t>(in.sub >> 8)};
  std::memcpy(&request[20], header, sizeof header);
  if (size >= 30) {
    request[28] = static_cast<std::uint8_t>(in.first_size);
    request[29] = static_cast<std::uint8_t>(in.first_size >> 8);
  }
  if (size >= 32) {
    request[30] = static_cast<std::uint8_t>(in.second_size);
    request[31] = static_cast<std::uint8_t>(in.second_size >> 8);
  }
  // Room for the caller's maxima; a longer list is refused by the decoder.
  std::vector<std::uint8_t> reply(legacy::FamilyReplyLimit(in), 0);
  dsc_reply info;
  int rc;
  {
    DevicePath path(device);
    rc = dsc_UdpRequest(set, device.address, request, reply, timing, &info);
  }
  if (rc != kTransportOk) return rc;
  return legacy::DecodeFamily(in, std::span(reply.data(), std::min(info.length, reply.size())), outputs, true);
}

}  // namespace plugins::gateway
