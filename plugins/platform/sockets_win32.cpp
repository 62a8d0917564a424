// Windows: Windows Sockets itself. Its error numbers are the ones of the
// interface, so they pass through unchanged.
#include <winsock2.h>
// After winsock2.h, which the others build on.
#include <mswsock.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

#include "plugins/platform/sockets.hpp"

namespace plugins::platform {
namespace {

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

// The error of the calling thread's last failed call of this interface,
// kept apart from WSAGetLastError, which later calls of the thread
// (closing the socket, taking a lock) may overwrite before it is read.
thread_local int last_error = 0;

int Fail() {
  last_error = ::WSAGetLastError();
  return -1;
}

// The address 0 is no destination; Windows Sockets says so itself for
// most calls, and this makes it the same for all of them.
int RefuseAny() {
  last_error = kWsaEAddrNotAvail;
  return -1;
}

sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

sockaddr_in6 Endpoint6(const Ipv6Address& address, std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  std::memcpy(&sa.sin6_addr, address.data(), 16);
  sa.sin6_port = htons(port);
  return sa;
}

// An ICMP port-unreachable answer to an earlier datagram would fail the
// next receive of a UDP socket with a connection reset; a search waits for
// the devices that do answer, as it does on Linux, where unconnected
// datagram sockets never report such errors.
void IgnorePortUnreachable(SOCKET s) {
  BOOL off = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

Socket Open(int family, int type, int protocol) {
  SOCKET s = ::socket(family, type, protocol);
  if (s == INVALID_SOCKET) return Fail(), kInvalidSocket;
  // Child processes do not inherit the plug-in's sockets.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (type == SOCK_DGRAM && protocol != IPPROTO_ICMP) IgnorePortUnreachable(s);
  return static_cast<Socket>(s);
}

bool Option(Socket s, int level, int name, const void* value, int size) {
  return ::setsockopt(Native(s), level, name, static_cast<const char*>(value), size) == 0 || (Fail(), false);
}

}  // namespace

bool StartSockets(int major, int minor) {
  WSADATA data{};
  return ::WSAStartup(MAKEWORD(major, minor), &data) == 0;
}

int LastSocketError() { return last_error; }

int MapSystemError(int system_error) { return system_error; }

Socket OpenUdpSocket() { return Open(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }
Socket OpenTcpSocket() { return Open(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

// Raw ICMP needs administrator rights on Windows; there is no unprivileged
// form, so the identifier is the caller's to put into its requests.
Socket OpenIcmpSocket(std::uint16_t) { return Open(AF_INET, SOCK_RAW, IPPROTO_ICMP); }

// A raw socket delivers the IPv4 header with the message already.
int ReceiveIcmp(Socket s, std::span<std::uint8_t> buffer, std::uint32_t* sender) {
  return ReceiveFrom(s, buffer, sender);
}

bool AllowBroadcast(Socket s) {
  BOOL on = TRUE;
  return Option(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

bool ReuseAddress(Socket s) {
  BOOL on = TRUE;
  return Option(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Windows hands a socket the multicast of the groups it joined only.
bool JoinMulticastGroup(Socket s, std::uint32_t group, std::uint32_t interface_address) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = interface_address;
  DWORD hops = 1, loop = 1;
  in_addr outgoing{};
  outgoing.s_addr = interface_address;
  return Option(s, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) &&
         Option(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) &&
         Option(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) &&
         Option(s, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing);
}

bool BindSocket(Socket s, std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa = Endpoint(address, port);
  return ::bind(Native(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || (Fail(), false);
}

bool SocketName(Socket s, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(Native(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Fail(), false;
  if (address) *address = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return true;
}

bool SetNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(Native(s), FIONBIO, &mode) == 0 || (Fail(), false);
}

bool SetNoDelay(Socket s) {
  BOOL on = TRUE;
  return Option(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool SetReceiveBuffer(Socket s, int bytes) { return Option(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

int CloseSocket(Socket s) {
  if (s != kInvalidSocket) ::closesocket(Native(s));
  return 0;
}

int SendTo(Socket s, std::span<const std::uint8_t> data, std::uint32_t address, std::uint16_t port) {
  if (address == 0) return RefuseAny();
  sockaddr_in sa = Endpoint(address, port);
  int n = ::sendto(Native(s), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                   reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return n == SOCKET_ERROR ? Fail() : n;
}

// A datagram larger than the buffer fails with WSAEMSGSIZE by itself.
int ReceiveFrom(Socket s, std::span<std::uint8_t> buffer, std::uint32_t* sender) {
  sockaddr_in sa{};
  int len = sizeof sa;
  int n = ::recvfrom(Native(s), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                     reinterpret_cast<sockaddr*>(&sa), &len);
  if (n == SOCKET_ERROR) return Fail();
  if (sender) *sender = sa.sin_addr.s_addr;
  return n;
}

bool ReportLocalAddress(Socket s) {
  DWORD on = 1;
  if (::setsockopt(Native(s), IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Fail(), false;
  }
  return true;
}

namespace {
// WSARecvMsg is no export of ws2_32: the provider hands it out per socket.
LPFN_WSARECVMSG RecvMsgFunction(SOCKET s) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr,
                 nullptr) != 0) {
    return nullptr;
  }
  return fn;
}
}  // namespace

int ReceiveFrom(Socket s, std::span<std::uint8_t> buffer, std::uint32_t* sender, std::uint32_t* local) {
  LPFN_WSARECVMSG recv_msg = RecvMsgFunction(Native(s));
  if (!recv_msg) return Fail();
  sockaddr_in sa{};
  WSABUF data{static_cast<ULONG>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&sa);
  msg.namelen = sizeof sa;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control.len = sizeof control;
  msg.Control.buf = control;
  DWORD n = 0;
  if (recv_msg(Native(s), &msg, &n, nullptr, nullptr) == SOCKET_ERROR) return Fail();
  std::uint32_t noted = 0;
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      noted = info.ipi_addr.s_addr;
    }
  }
  if (sender) *sender = sa.sin_addr.s_addr;
  if (local) *local = noted;
  return static_cast<int>(n);
}

bool ConnectSocket(Socket s, std::uint32_t address, std::uint16_t port) {
  if (address == 0) return RefuseAny(), false;
  sockaddr_in sa = Endpoint(address, port);
  return ::connect(Native(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || (Fail(), false);
}

int PendingError(Socket s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return Fail(), last_error;
  }
  return err;
}

int Send(Socket s, std::span<const std::uint8_t> data) {
  int n = ::send(Native(s), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0);
  return n == SOCKET_ERROR ? Fail() : n;
}

int Receive(Socket s, std::span<std::uint8_t> buffer) {
  int n = ::recv(Native(s), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
  return n == SOCKET_ERROR ? Fail() : n;
}

Socket OpenUdp6Socket() {
  Socket s = Open(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (s == kInvalidSocket) return s;
  DWORD on = 1;
  if (!Option(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on)) {
    ::closesocket(Native(s));
    return kInvalidSocket;
  }
  return s;
}

bool BindSocket6(Socket s, const Ipv6Address& address, std::uint16_t port) {
  sockaddr_in6 sa = Endpoint6(address, port);
  return ::bind(Native(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || (Fail(), false);
}

bool JoinMulticastGroup6(Socket s, const Ipv6Address& group, std::uint32_t interface_index) {
  ipv6_mreq request{};
  std::memcpy(&request.ipv6mr_multiaddr, group.data(), 16);
  request.ipv6mr_interface = interface_index;
  DWORD hops = 1, loop = 1, index = interface_index;
  return Option(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) &&
         Option(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) &&
         Option(s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request) &&
         Option(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
}

int SendTo6(Socket s, std::span<const std::uint8_t> data, const Ipv6Address& address, std::uint16_t port) {
  if (address == Ipv6Address{}) return RefuseAny();
  sockaddr_in6 sa = Endpoint6(address, port);
  int n = ::sendto(Native(s), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                   reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return n == SOCKET_ERROR ? Fail() : n;
}

int ReceiveFrom6(Socket s, std::span<std::uint8_t> buffer, Ipv6Address* sender) {
  sockaddr_in6 sa{};
  int len = sizeof sa;
  int n = ::recvfrom(Native(s), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                     reinterpret_cast<sockaddr*>(&sa), &len);
  if (n == SOCKET_ERROR) return Fail();
  if (sender) std::memcpy(sender->data(), &sa.sin6_addr, 16);
  return n;
}

std::uint32_t ParseDottedAddress(const char* text) { return text ? ::inet_addr(text) : 0xffffffffu; }

bool ResolveHostName(const char* name, std::uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (!name || ::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return true;
}

bool ParseIpv6(const char* text, std::uint8_t out[16]) {
  in6_addr a{};
  if (!text || ::inet_pton(AF_INET6, text, &a) != 1) return false;
  std::memcpy(out, &a, 16);
  return true;
}

namespace {

// An fd_set of any size: Windows Sockets reads the count and then that many
// handles, whatever FD_SETSIZE was at compile time.
class SocketSet {
 public:
  explicit SocketSet(std::size_t capacity) : words_(1 + capacity) {}
  void Add(SOCKET s) { words_[1 + count()++] = s; }
  bool Has(SOCKET s) const {
    for (u_int i = 0; i < count(); ++i) {
      if (words_[1 + i] == s) return true;
    }
    return false;
  }
  bool empty() const { return count() == 0; }
  fd_set* get() { return count() ? reinterpret_cast<fd_set*>(words_.data()) : nullptr; }

 private:
  // fd_count is a u_int padded to the size of a SOCKET, like the array after it.
  u_int& count() { return *reinterpret_cast<u_int*>(words_.data()); }
  u_int count() const { return *reinterpret_cast<const u_int*>(words_.data()); }
  std::vector<SOCKET> words_;
};

}  // namespace

// select, not WSAPoll: WSAPoll did not report a failed connect on Windows
// releases before 10 2004, and the connect's outcome is what the callers
// wait for. A failed connect shows in the exception set.
int PollSockets(std::span<PollEntry> entries, int timeout_ms) {
  SocketSet read(entries.size()), write(entries.size()), failed(entries.size());
  for (auto& e : entries) {
    e.ready = 0;
    // Entries without a socket are passed over, as poll passes over
    // negative descriptors; select would fail the whole call.
    if (e.socket == kInvalidSocket) continue;
    if (e.want & kReadable) read.Add(Native(e.socket));
    if (e.want & kWritable) {
      write.Add(Native(e.socket));
      failed.Add(Native(e.socket));
    }
  }
  if (read.empty() && write.empty()) {
    // select refuses empty sets; a wait on nothing is a sleep.
    if (timeout_ms > 0) ::Sleep(static_cast<DWORD>(timeout_ms));
    return 0;
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int n = ::select(0, read.get(), write.get(), failed.get(), timeout_ms < 0 ? nullptr : &tv);
  if (n == SOCKET_ERROR) return Fail();
  int count = 0;
  for (auto& e : entries) {
    if (e.socket == kInvalidSocket) continue;
    SOCKET s = Native(e.socket);
    if ((e.want & kReadable) && read.Has(s)) e.ready |= kReadable;
    if ((e.want & kWritable) && (write.Has(s) || failed.Has(s))) e.ready |= kWritable;
    if (e.ready) ++count;
  }
  return count;
}

bool ParseIpv4(const char* text, std::uint32_t* address) {
  in_addr a{};
  if (!text || ::inet_pton(AF_INET, text, &a) != 1) return false;
  if (address) *address = a.s_addr;
  return true;
}

std::string Ipv4Text(std::uint32_t address) {
  in_addr a{};
  a.s_addr = address;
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
