// TCP replies of gateways taken by the client's own reads: the GSD file and
// the other keyed items (command 92), the masked records and tables (114,
// 116, 120), the 40-byte records (118) and the configuration export
// (command 3). The first
// byte chooses the read; the rest is what the device answers, as segments of
// a 16-bit big-endian length and its bytes, one segment after each request
// (the last one takes what is left). A stand-in thread answers over a socket
// pair and closes its side after the last segment. Outputs are exactly as
// large as the reads say, so that the sanitizer sees any write past them.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "plugins/gateway-protocol/tcp_rows.hpp"
#include "plugins/gateway-protocol/transfers.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void Answer(int fd, const std::vector<Bytes>& segments) {
  for (const Bytes& segment : segments) {
    std::uint8_t head[4];
    if (!ReadAll(fd, head, 4)) break;
    Bytes body(static_cast<std::size_t>(head[2] << 8 | head[3]));
    if (!ReadAll(fd, body.data(), body.size())) break;
    if (!segment.empty() && send(fd, segment.data(), segment.size(), MSG_NOSIGNAL) < 0) break;
  }
  shutdown(fd, SHUT_WR);
  std::uint8_t drain[512];
  while (recv(fd, drain, sizeof drain, 0) > 0) {
  }
}

constexpr int kReads = 10;
constexpr std::uint32_t kRoom = 4;

void Read(int which, plugins::platform::Socket socket) {
  using namespace plugins::gateway;
  dsc_timing timing;
  timing.timeout = 20;
  timing.retries = 0;
  plugins::legacy::dsc_args args;
  bool found = false;
  dsc_masked_arg masked;
  masked.key = "fuzzing-password";
  switch (which) {
    case 0:
    case 1: {
      const std::uint32_t mode = static_cast<std::uint32_t>(which), value = 0;
      const dsc_gsd_request request{&mode, &value, "name"};
      dsc_key_record key;
      key.klass = kGsdClass;
      key.key = kGsdKey;
      key.args = &request;
      Bytes buffer(512);
      dsc_gsd_output out;
      out.length = static_cast<std::uint32_t>(buffer.size());
      out.buffer = buffer.data();
      args.input = &key;
      args.output = &out;
      (void)dsc_GatewayTcpRow(92, socket, args, timing, &found);
      break;
    }
    case 2:
    case 3: {
      Bytes records(kRoom * kRecord113Size);
      masked.number = which == 2 ? 0 : 2;
      args.input = &masked;
      args.output = records.data();
      args.second = kRoom;
      (void)dsc_GatewayTcpRow(114, socket, args, timing, &found);
      break;
    }
    case 4: {
      Bytes fields(2 * kTableRows * kTableFieldSize);
      args.input = &masked;
      args.output = fields.data();
      (void)dsc_GatewayTcpRow(116, socket, args, timing, &found);
      break;
    }
    case 5: {
      Bytes records(kRoom * kRecord118Size);
      args.output = records.data();
      args.second = kRoom;
      (void)dsc_GatewayTcpRow(118, socket, args, timing, &found);
      break;
    }
    case 6: {
      Bytes rows(kTableRows * kPppRowSize);
      args.input = &masked;
      args.output = rows.data();
      (void)dsc_GatewayTcpRow(120, socket, args, timing, &found);
      break;
    }
    case 8: {
      // A keyed read whose output is as large as the key gives.
      const std::uint8_t record[4] = {1, 2, 3, 4};
      dsc_key_record key;
      key.klass = kGsdClass;
      key.key = 8225;
      key.args = record;
      Bytes out(kKey8225Output);
      args.input = &key;
      args.output = out.data();
      (void)dsc_GatewayTcpRow(92, socket, args, timing, &found);
      break;
    }
    case 9: {
      // The upload: its head's answer decides whether the data goes.
      const std::uint32_t value = 0, length = 16;
      const dsc_upload_request request{&value, &length, "name"};
      dsc_key_record key;
      key.klass = kGsdClass;
      key.key = kUploadKey;
      key.args = &request;
      Bytes data(length, 0x5a);
      args.input = &key;
      args.output = data.data();
      (void)dsc_GatewayTcpRow(92, socket, args, timing, &found);
      break;
    }
    default: {
      Bytes buffer(256);
      std::uint32_t total = 0;
      (void)dsc_ReceiveBuffer(3, socket, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &total,
                              timing);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % kReads;
  std::vector<Bytes> segments;
  std::size_t at = 1;
  while (at < size && segments.size() < 8) {
    if (size - at < 2) {
      segments.emplace_back(data + at, data + size);
      break;
    }
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(data[at] << 8 | data[at + 1]), size - at - 2);
    segments.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  std::thread device(Answer, pair[1], std::cref(segments));
  Read(which, pair[0]);
  close(pair[0]);
  device.join();
  close(pair[1]);
  return 0;
}
