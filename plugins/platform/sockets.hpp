#pragma once
// Windows Sockets as the plug-ins use them, behind one small interface: the
// Linux build maps it onto POSIX sockets, the Windows build onto Winsock.
// Addresses are IPv4 in network byte order; ports in host order.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace plugins::platform {

using Socket = std::intptr_t;
inline constexpr Socket kInvalidSocket = -1;

// Socket error numbers as Windows Sockets reports them; LastSocketError maps
// the system's errors onto these.
inline constexpr int kWsaEIntr = 10004;
inline constexpr int kWsaEBadF = 10009;
inline constexpr int kWsaEAcces = 10013;
inline constexpr int kWsaEFault = 10014;
inline constexpr int kWsaEInval = 10022;
inline constexpr int kWsaEMFile = 10024;
inline constexpr int kWsaEWouldBlock = 10035;
inline constexpr int kWsaEInProgress = 10036;
inline constexpr int kWsaEAlready = 10037;
inline constexpr int kWsaENotSock = 10038;
inline constexpr int kWsaEMsgSize = 10040;
inline constexpr int kWsaEAddrInUse = 10048;
inline constexpr int kWsaEAddrNotAvail = 10049;
inline constexpr int kWsaENetDown = 10050;
inline constexpr int kWsaENetUnreach = 10051;
inline constexpr int kWsaEConnAborted = 10053;
inline constexpr int kWsaEConnReset = 10054;
inline constexpr int kWsaENoBufs = 10055;
inline constexpr int kWsaEIsConn = 10056;
inline constexpr int kWsaENotConn = 10057;
inline constexpr int kWsaETimedOut = 10060;
inline constexpr int kWsaEConnRefused = 10061;
inline constexpr int kWsaEHostUnreach = 10065;
inline constexpr int kWsaEUnknown = 10000;

// The standard dotted-quad parser (inet_addr): 255.255.255.255 for text it
// does not take.
std::uint32_t ParseDottedAddress(const char* text);
// The first IPv4 address of a host name; false when it does not resolve.
bool ResolveHostName(const char* name, std::uint32_t* address);

// Starts the socket library at the given version; false when it cannot.
bool StartSockets(int major, int minor);

// Error of the calling thread's last failed socket call, as a number above.
int LastSocketError();
// Maps a system error number onto the numbers above (exposed for tests).
int MapSystemError(int system_error);

Socket OpenUdpSocket();
Socket OpenTcpSocket();
// An ICMP socket for echo requests: raw where the process may open one, else
// an unprivileged ping socket whose echo identifier is `ping_identifier`
// (the two bytes as sent, first byte first).
Socket OpenIcmpSocket(std::uint16_t ping_identifier);
// One ICMP datagram, always behind an IPv4 header of 20 bytes or more (ping
// sockets get a plain one made up), like a raw socket delivers it.
int ReceiveIcmp(Socket s, std::span<std::uint8_t> buffer, std::uint32_t* sender);
bool AllowBroadcast(Socket s);
// Lets several sockets of the process bind the same port (mDNS).
bool ReuseAddress(Socket s);
// Joins the IPv4 group on the interface that owns `interface_address` and
// sends multicast through it with hop limit 1 and loopback on. The socket
// then receives only the groups it joined itself, on that interface: bind it
// to any address, since a socket bound to a unicast address gets no
// multicast on Linux.
bool JoinMulticastGroup(Socket s, std::uint32_t group, std::uint32_t interface_address);
bool BindSocket(Socket s, std::uint32_t address, std::uint16_t port);
// The bound address and port of a socket (address 0 when bound to any).
bool SocketName(Socket s, std::uint32_t* address, std::uint16_t* port);
bool SetNonBlocking(Socket s, bool on);
// Sends small writes at once (TCP no-delay).
bool SetNoDelay(Socket s);
bool SetReceiveBuffer(Socket s, int bytes);
// Always returns 0; closing an invalid socket does nothing.
int CloseSocket(Socket s);

// Datagrams. The sender of a limited broadcast (255.255.255.255) leaves
// through the interface that owns the socket's bound address.
// Results: bytes sent or received, or -1 with LastSocketError set. A datagram
// larger than the buffer is dropped and reported as kWsaEMsgSize. The address
// 0 is no destination (kWsaEAddrNotAvail), for datagrams and connections.
int SendTo(Socket s, std::span<const std::uint8_t> data, std::uint32_t address, std::uint16_t port);
int ReceiveFrom(Socket s, std::span<std::uint8_t> buffer, std::uint32_t* sender);
// Makes an IPv4 datagram socket note, for each datagram, the local address
// of the interface it arrived on (IP_PKTINFO), so that one socket bound to
// any address can tell which of the host's networks a reply came through.
bool ReportLocalAddress(Socket s);
// ReceiveFrom that also gives that local address: 0 when the socket does
// not report it.
int ReceiveFrom(Socket s, std::span<std::uint8_t> buffer, std::uint32_t* sender, std::uint32_t* local);

// Streams. A non-blocking connect that has not finished yet fails with
// kWsaEWouldBlock; its outcome is read with PendingError once writable.
bool ConnectSocket(Socket s, std::uint32_t address, std::uint16_t port);
int PendingError(Socket s);
int Send(Socket s, std::span<const std::uint8_t> data);
int Receive(Socket s, std::span<std::uint8_t> buffer);

// IPv6 datagrams, for multicast DNS on IPv6 links. Addresses are the 16
// bytes in network order.
using Ipv6Address = std::array<std::uint8_t, 16>;
// An IPv6-only socket (no IPv4-mapped traffic).
Socket OpenUdp6Socket();
bool BindSocket6(Socket s, const Ipv6Address& address, std::uint16_t port);
// The IPv6 form of JoinMulticastGroup: membership on the interface with this
// index, multicast sent through it with hop limit 1 and loopback on, and
// only the socket's own memberships received.
bool JoinMulticastGroup6(Socket s, const Ipv6Address& group, std::uint32_t interface_index);
int SendTo6(Socket s, std::span<const std::uint8_t> data, const Ipv6Address& address, std::uint16_t port);
int ReceiveFrom6(Socket s, std::span<std::uint8_t> buffer, Ipv6Address* sender);

// An IPv6 address in its text form (RFC 4291) to its 16 bytes; false for
// anything else.
bool ParseIpv6(const char* text, std::uint8_t out[16]);

// The strict forms of inet_pton and inet_ntop: a dotted quad of exactly four
// decimal parts (false for anything else), and the texts of an IPv4 address
// and of an IPv6 address's 16 bytes (RFC 5952).
bool ParseIpv4(const char* text, std::uint32_t* address);
std::string Ipv4Text(std::uint32_t address);
std::string Ipv6Text(const std::uint8_t address[16]);
// The number of the IPv4 address family (AF_INET), the same on Linux and
// Windows.
inline constexpr std::uint32_t kIpv4Family = 2;

// An address between network byte order and the host's (ntohl, htonl).
constexpr std::uint32_t NetworkToHost(std::uint32_t v) {
  return std::endian::native == std::endian::little ? std::byteswap(v) : v;
}
constexpr std::uint32_t HostToNetwork(std::uint32_t v) { return NetworkToHost(v); }

// Readiness of any number of sockets at once (no 64-socket limit). An error
// or hang-up on a socket counts as ready for what was asked.
inline constexpr unsigned kReadable = 1;
inline constexpr unsigned kWritable = 2;
struct PollEntry {
  Socket socket = kInvalidSocket;
  unsigned want = 0;
  unsigned ready = 0;
};
// Number of ready entries, 0 when the wait passed, -1 on failure.
int PollSockets(std::span<PollEntry> entries, int timeout_ms);

}  // namespace plugins::platform
