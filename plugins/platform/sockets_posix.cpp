/*
 * Maps the plug-ins' socket interface onto Linux sockets while keeping the results and error
 * numbers of Windows Sockets. A failing call usually goes through Fail, which translates errno
 * into a per-thread number that LastSocketError returns. Addresses pass through unchanged in
 * network byte order, and ports are converted where a socket address is built or read. Datagram
 * receives for IPv4 and IPv6 share ReceiveDatagram, which also turns truncation into an error. A
 * socket is the plain file descriptor, owned by the caller until CloseSocket.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "plugins/platform/sockets.hpp"

namespace plugins::platform {
namespace {

// One per thread, so threads do not overwrite each other's error. A successful call does not reset
// it, so it means something only right after a failure.
thread_local int last_error = 0;

// Must run before any other call that can change errno. The -1 it returns also equals
// kInvalidSocket, and callers returning bool use `return Fail(), false` to record the error first.
int Fail() {
  last_error = MapSystemError(errno);
  return -1;
}

// Windows Sockets refuses the address 0 as a destination; Linux would take
// it for the host itself and hand the datagram or connection to whoever
// listens on that port here.
int RefuseAny() {
  last_error = kWsaEAddrNotAvail;
  return -1;
}

// The address is already in network order and is stored as it is; only the port is converted, so
// 80 becomes the bytes 00 50.
sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

Socket Open(int type) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited by a program the process starts with
  // exec.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail();
    return kInvalidSocket;
  }
  return fd;
}

}  // namespace

// POSIX sockets need no start-up, so the requested version is ignored.
bool StartSockets(int, int) { return true; }

int LastSocketError() { return last_error; }

int MapSystemError(int e) {
  switch (e) {
    case 0:
      return 0;
    case EINTR:
      return kWsaEIntr;
    case EBADF:
      return kWsaEBadF;
    case EACCES:
    case EPERM:
      return kWsaEAcces;
    case EFAULT:
      return kWsaEFault;
    case EINVAL:
      return kWsaEInval;
    case EMFILE:
    case ENFILE:
      return kWsaEMFile;
    // A connect still under way gives EINPROGRESS on Linux but "would block" on Windows, so both
    // share one number. EWOULDBLOCK needs no label of its own, as on Linux it has the value of
    // EAGAIN.
    case EAGAIN:
    case EINPROGRESS:
      return kWsaEWouldBlock;
    case EALREADY:
      return kWsaEAlready;
    case ENOTSOCK:
      return kWsaENotSock;
    case EMSGSIZE:
      return kWsaEMsgSize;
    case EADDRINUSE:
      return kWsaEAddrInUse;
    case EADDRNOTAVAIL:
      return kWsaEAddrNotAvail;
    case ENETDOWN:
      return kWsaENetDown;
    case ENETUNREACH:
      return kWsaENetUnreach;
    case ECONNABORTED:
      return kWsaEConnAborted;
    case ECONNRESET:
    // Writing to a connection that the peer has closed gives EPIPE here, since the sends suppress
    // SIGPIPE; callers see it as a reset.
    case EPIPE:
      return kWsaEConnReset;
    case ENOBUFS:
    case ENOMEM:
      return kWsaENoBufs;
    case EISCONN:
      return kWsaEIsConn;
    case ENOTCONN:
      return kWsaENotConn;
    case ETIMEDOUT:
      return kWsaETimedOut;
    case ECONNREFUSED:
      return kWsaEConnRefused;
    case EHOSTUNREACH:
      return kWsaEHostUnreach;
    default:
      return kWsaEUnknown;
  }
}

Socket OpenUdpSocket() { return Open(SOCK_DGRAM); }
Socket OpenTcpSocket() { return Open(SOCK_STREAM); }

bool ReuseAddress(Socket s) {
  int on = 1;
  // On Linux SO_REUSEPORT lets several sockets bind the same address and port, provided each of
  // them sets it before its bind.
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return Fail(), false;
  }
  return true;
}

bool JoinMulticastGroup(Socket s, std::uint32_t group, std::uint32_t interface_address) {
  int fd = static_cast<int>(s);
  // The interface index stays 0, so the kernel finds the interface by its address.
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_address.s_addr = interface_address;
  unsigned char hops = 1, loop = 1;
  int all = 0;
  in_addr outgoing{};
  outgoing.s_addr = interface_address;
  // The chain stops at the first failure and undoes nothing: options already set, and a membership
  // already joined, stay until the socket is closed. IP_MULTICAST_ALL is on by default and would
  // deliver groups joined by other sockets of the host.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0) {
    return Fail(), false;
  }
  return true;
}

bool AllowBroadcast(Socket s) {
  int on = 1;
  // Without this option Linux refuses a send to a broadcast address with EACCES, which callers see
  // as kWsaEAcces.
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return Fail(), false;
  }
  return true;
}

bool BindSocket(Socket s, std::uint32_t address, std::uint16_t port) {
  // Port 0 lets the system choose a free port, which SocketName then reports.
  sockaddr_in sa = Endpoint(address, port);
  if (::bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(), false;
  }
  return true;
}

bool SocketName(Socket s, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(), false;
  }
  // Either pointer may be null when the caller wants only the other value.
  if (address) *address = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return true;
}

bool SetNonBlocking(Socket s, bool on) {
  int fd = static_cast<int>(s);
  // The current flags are read first so that only O_NONBLOCK changes and the other status flags
  // survive.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Fail(), false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return Fail(), false;
  return true;
}

int CloseSocket(Socket s) {
  if (s != kInvalidSocket) ::close(static_cast<int>(s));
  return 0;
}

int SendTo(Socket s, std::span<const std::uint8_t> data, std::uint32_t address, std::uint16_t port) {
  if (address == 0) return RefuseAny();
  // A socket bound to one local address sends limited broadcasts through the
  // interface of that address (the kernel takes the device from the source).
  sockaddr_in sa = Endpoint(address, port);
  ssize_t n = ::sendto(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return n < 0 ? Fail() : static_cast<int>(n);
}

namespace {

// One datagram and its sender's address into `name`; with `local`, the
// local address that IP_PKTINFO noted for it (0 when there is none).
int ReceiveDatagram(Socket s, std::span<std::uint8_t> buffer, void* name, socklen_t name_size,
                    std::uint32_t* local = nullptr) {
  // The name buffer is untyped so that IPv4 and IPv6 callers can share this code; its size must
  // match the address structure passed.
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = name;
  msg.msg_namelen = name_size;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  // Without a control buffer the kernel discards the ancillary data, so plain receives need no
  // special handling on a socket that reports local addresses.
  if (local != nullptr) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  ssize_t n = ::recvmsg(static_cast<int>(s), &msg, 0);
  if (n < 0) return Fail();
  // The oversized datagram is already off the queue, so the next receive gets the following one.
  if (msg.msg_flags & MSG_TRUNC) {
    // Winsock refuses a datagram that does not fit instead of cutting it.
    last_error = kWsaEMsgSize;
    return -1;
  }
  if (local != nullptr) {
    *local = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info{};
      // Copied out rather than read through a cast, which would rely on the alignment of the
      // control data.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // The address of the receiving interface, not the datagram's
      // destination, which may be a broadcast.
      *local = info.ipi_spec_dst.s_addr;
    }
  }
  return static_cast<int>(n);
}

}  // namespace

int ReceiveFrom(Socket s, std::span<std::uint8_t> buffer, std::uint32_t* sender) {
  sockaddr_in sa{};
  int n = ReceiveDatagram(s, buffer, &sa, sizeof sa);
  // The sender is written only on success; a failed receive leaves the caller's value as it was. A
  // result of 0 is an empty datagram, not an end of data.
  if (n >= 0 && sender) *sender = sa.sin_addr.s_addr;
  return n;
}

bool ReportLocalAddress(Socket s) {
  int on = 1;
  if (::setsockopt(static_cast<int>(s), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return Fail(), false;
  }
  return true;
}

int ReceiveFrom(Socket s, std::span<std::uint8_t> buffer, std::uint32_t* sender, std::uint32_t* local) {
  sockaddr_in sa{};
  // Stays 0 unless ReportLocalAddress was called on the socket beforehand, as only then does the
  // kernel attach the address.
  std::uint32_t noted = 0;
  int n = ReceiveDatagram(s, buffer, &sa, sizeof sa, &noted);
  if (n >= 0 && sender) *sender = sa.sin_addr.s_addr;
  if (n >= 0 && local) *local = noted;
  return n;
}

Socket OpenUdp6Socket() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(), kInvalidSocket;
  int on = 1;
  // Has to be set before the socket is bound. It also leaves the same port free for a separate
  // IPv4 socket.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    // The error is recorded before close, which may overwrite errno.
    Fail();
    ::close(fd);
    return kInvalidSocket;
  }
  return fd;
}

namespace {
sockaddr_in6 Endpoint6(const Ipv6Address& address, std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  std::memcpy(&sa.sin6_addr, address.data(), 16);
  sa.sin6_port = htons(port);
  return sa;
}
}  // namespace

bool BindSocket6(Socket s, const Ipv6Address& address, std::uint16_t port) {
  sockaddr_in6 sa = Endpoint6(address, port);
  if (::bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail(), false;
  return true;
}

bool JoinMulticastGroup6(Socket s, const Ipv6Address& group, std::uint32_t interface_index) {
#ifndef IPV6_MULTICAST_ALL
  // Stands in where the system headers lack the name. A kernel without the option rejects it, and
  // the whole join then fails.
  constexpr int IPV6_MULTICAST_ALL = 29;  // Linux 4.20 and later
#endif
  int fd = static_cast<int>(s);
  ipv6_mreq request{};
  std::memcpy(&request.ipv6mr_multiaddr, group.data(), 16);
  request.ipv6mr_interface = interface_index;
  // The IPv6 options take an int, unlike the single bytes that the IPv4 join passes.
  int hops = 1, loop = 1, all = 0;
  unsigned int index = interface_index;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &all, sizeof all) != 0 ||
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request) != 0 ||
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
    return Fail(), false;
  }
  return true;
}

int SendTo6(Socket s, std::span<const std::uint8_t> data, const Ipv6Address& address, std::uint16_t port) {
  // The unspecified address :: is refused just as SendTo refuses 0.
  if (address == Ipv6Address{}) return RefuseAny();
  sockaddr_in6 sa = Endpoint6(address, port);
  ssize_t n = ::sendto(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int ReceiveFrom6(Socket s, std::span<std::uint8_t> buffer, Ipv6Address* sender) {
  sockaddr_in6 sa{};
  int n = ReceiveDatagram(s, buffer, &sa, sizeof sa);
  if (n >= 0 && sender) std::memcpy(sender->data(), &sa.sin6_addr, 16);
  return n;
}

std::uint32_t ParseDottedAddress(const char* text) { return text ? ::inet_addr(text) : 0xffffffffu; }

bool ResolveHostName(const char* name, std::uint32_t* address) {
  addrinfo hints{};
  // Asking for IPv4 only makes the cast to sockaddr_in below valid. The stream type keeps the
  // resolver from listing each address once per socket type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Failure here leaves both the caller's address and LastSocketError unchanged, since resolver
  // errors are not errno values.
  if (!name || ::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return true;
}

Socket OpenIcmpSocket(std::uint16_t ping_identifier) {
  // A raw ICMP socket needs privileges; when it is refused, the ping socket below is tried, and
  // only that second error is reported.
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return fd;
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return Fail();
  // The kernel writes the bound port into every echo request's identifier.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const std::uint8_t id[2] = {static_cast<std::uint8_t>(ping_identifier >> 8),
                              static_cast<std::uint8_t>(ping_identifier)};
  // The bytes are placed directly, without htons, because they already are in sending order:
  // 0x1234 is stored as 12 34 and appears so in the echo request on any host.
  std::memcpy(&sa.sin_port, id, 2);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Fail();
    ::close(fd);
    return kInvalidSocket;
  }
  return fd;
}

int ReceiveIcmp(Socket s, std::span<std::uint8_t> buffer, std::uint32_t* sender) {
  int type = 0;
  socklen_t len = sizeof type;
  ::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_TYPE, &type, &len);
  // The socket type tells which path OpenIcmpSocket took. Raw sockets already deliver the IPv4
  // header, while ping sockets start at the ICMP message.
  if (type == SOCK_RAW) return ReceiveFrom(s, buffer, sender);
  constexpr std::size_t kHeader = 20;
  // At least one byte must remain behind the made-up header.
  if (buffer.size() <= kHeader) {
    last_error = kWsaEMsgSize;
    return -1;
  }
  // The message is received 20 bytes into the buffer, leaving room for the header in front without
  // moving data. A 64-byte reply thus returns 84.
  int n = ReceiveFrom(s, buffer.subspan(kHeader), sender);
  if (n < 0) return n;
  std::memset(buffer.data(), 0, kHeader);
  // Version 4 in the high half and a length of 5 words in the low half, 5 * 4 = 20 bytes, so a
  // caller that computes the header length finds the message. Byte 9 is the protocol and bytes 12
  // to 15 the source address; the other fields, total length and checksum among them, stay zero.
  buffer[0] = 0x45;
  buffer[9] = IPPROTO_ICMP;
  if (sender) std::memcpy(&buffer[12], sender, 4);
  return n + static_cast<int>(kHeader);
}

bool ConnectSocket(Socket s, std::uint32_t address, std::uint16_t port) {
  if (address == 0) return RefuseAny(), false;
  sockaddr_in sa = Endpoint(address, port);
  // On a non-blocking socket this normally fails with kWsaEWouldBlock, which means the attempt
  // goes on.
  if (::connect(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(), false;
  }
  return true;
}

int PendingError(Socket s) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a second call no longer sees the error. The number is
  // returned directly and last_error is not touched; 0 means that nothing is pending.
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return MapSystemError(errno);
  }
  return MapSystemError(err);
}

bool SetNoDelay(Socket s) {
  int on = 1;
  return ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 || (Fail(), false);
}

bool SetReceiveBuffer(Socket s, int bytes) {
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 || (Fail(), false);
}

int Send(Socket s, std::span<const std::uint8_t> data) {
  // A stream may accept fewer bytes than given, so the caller must send the rest itself.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the process
  // by default.
  ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int Receive(Socket s, std::span<std::uint8_t> buffer) {
  // With a non-empty buffer, 0 means that the peer has closed its side.
  ssize_t n = ::recv(static_cast<int>(s), buffer.data(), buffer.size(), 0);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int PollSockets(std::span<PollEntry> entries, int timeout_ms) {
  std::vector<pollfd> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // poll skips negative descriptors, so an entry holding kInvalidSocket is never ready and
    // causes no error.
    fds[i].fd = static_cast<int>(entries[i].socket);
    fds[i].events = static_cast<short>(((entries[i].want & kReadable) ? POLLIN : 0) |
                                       ((entries[i].want & kWritable) ? POLLOUT : 0));
    entries[i].ready = 0;
  }
  // A negative timeout waits without limit. A signal ends the wait early with -1 and kWsaEIntr.
  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n < 0) return Fail();
  int count = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    short r = fds[i].revents;
    // One closed descriptor fails the whole call, and entries before it may already carry ready
    // bits, so those count only when the result is not -1.
    if (r & POLLNVAL) {
      last_error = kWsaENotSock;
      return -1;
    }
    // poll reports errors and hang-ups even when not asked. They are folded into what was wanted:
    // a hang-up on an entry wanting only kReadable sets just kReadable, and one wanting nothing is
    // not counted.
    bool trouble = (r & (POLLERR | POLLHUP)) != 0;
    if ((r & POLLIN) || (trouble && (entries[i].want & kReadable))) entries[i].ready |= kReadable;
    if ((r & POLLOUT) || (trouble && (entries[i].want & kWritable))) entries[i].ready |= kWritable;
    if (entries[i].ready) ++count;
  }
  return count;
}

bool ParseIpv6(const char* text, std::uint8_t out[16]) {
  in6_addr a{};
  // `out` is written only when the text parses.
  if (!text || inet_pton(AF_INET6, text, &a) != 1) return false;
  std::memcpy(out, &a, 16);
  return true;
}

bool ParseIpv4(const char* text, std::uint32_t* address) {
  in_addr a{};
  if (!text || ::inet_pton(AF_INET, text, &a) != 1) return false;
  // A null address makes this a mere check of the text.
  if (address) *address = a.s_addr;
  return true;
}

std::string Ipv4Text(std::uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  // INET_ADDRSTRLEN has room for the longest quad, 15 characters, and its terminator.
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string Ipv6Text(const std::uint8_t address[16]) {
  in6_addr a{};
  std::memcpy(&a, address, 16);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, text, sizeof text);
  return text;
}

}  // namespace plugins::platform
