/*
 * Sends and receives UDP datagrams for which the local address matters as much as the remote one.
 * The packet information option set when the socket is opened lets ReceiveDatagram report the
 * destination; SendFrom attaches the same kind of control message to choose the source. Addresses
 * are in network order throughout, port arguments in host order.
 */
#include "plugins/testing/datagram.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace plugins::testing {

// Only socket and bind decide success. The option results are ignored, so without the privilege
// SO_RCVBUFFORCE needs, the queue keeps its default size.
int OpenDeviceUdp(std::uint16_t port, int receiveBuffer) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  // Devices answer from addresses that need not be configured yet.
  setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendFrom(int fd, std::uint32_t source, std::uint32_t to, std::uint16_t port,
              std::span<const std::uint8_t> data) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = to;
  dst.sin_port = htons(port);
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  // The buffer is read as a cmsghdr, hence the alignment. CMSG_SPACE counts the trailing padding,
  // cmsg_len below does not.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof dst;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // The interface index stays 0, which leaves the choice of interface to routing.
  info.ipi_spec_dst.s_addr = source;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  sendmsg(fd, &msg, 0);
}

bool ReceiveDatagram(int fd, Datagram& out) {
  // Larger than any UDP payload, so nothing is cut; shrunk to the received size below.
  out.bytes.resize(65536);
  out.from = {};
  out.to = 0;
  iovec iov{out.bytes.data(), out.bytes.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &out.from;
  msg.msg_namelen = sizeof out.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) {
    out.bytes.clear();
    return false;
  }
  out.bytes.resize(static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.to = info.ipi_addr.s_addr;
    }
  }
  return true;
}

}  // namespace plugins::testing
