/*
 * Runs the socket and tick layer against the host's own network stack, with all traffic kept on
 * loopback. Most tests follow one path: open a socket, bind it to port 0, read the chosen port
 * back, send to it, then compare the received bytes and addresses. Failures are checked in two
 * steps, the return value first and LastSocketError after it, because a later failing call would
 * replace the number. Expected errors are the kWsa numbers on every platform, so the same
 * assertions hold on Windows and POSIX.
 */
#include "plugins/platform/sockets.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "plugins/platform/tick.hpp"

namespace plugins::platform {
namespace {

// 127.0.0.1 in network byte order.
const std::uint32_t kLoopback = [] {
  // Copying the octets keeps their memory order whatever the CPU's byte order; a little-endian
  // host holds 0x0100007f here.
  const std::uint8_t bytes[4] = {127, 0, 0, 1};
  std::uint32_t address = 0;
  std::memcpy(&address, bytes, 4);
  return address;
}();

// The decltype operand is never evaluated, so no socket is opened; it only yields the native
// handle type, SOCKET on Windows and int on POSIX.
int Listen(Socket s) { return ::listen(static_cast<decltype(::socket(0, 0, 0))>(s), 1); }

// A UDP socket on loopback with a port the system picks, so tests never compete for a fixed
// number. It owns the socket and closes it on destruction, so a copy would close the same handle
// twice. The constructor uses EXPECT because the ASSERT macros return from the function, which a
// constructor does not allow.
struct Udp {
  Socket s = OpenUdpSocket();
  std::uint16_t port = 0;
  Udp() {
    EXPECT_TRUE(BindSocket(s, kLoopback, 0));
    EXPECT_TRUE(SocketName(s, nullptr, &port));
  }
  ~Udp() { CloseSocket(s); }
};

TEST(PlatformSockets, DatagramCarriesBytesAndSender) {
  Udp a, b;
  std::vector<std::uint8_t> out{1, 2, 3, 4};
  ASSERT_EQ(SendTo(a.s, out, kLoopback, b.port), 4);
  std::uint8_t buf[16];
  std::uint32_t sender = 0;
  ASSERT_EQ(ReceiveFrom(b.s, buf, &sender), 4);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 4), out);
  EXPECT_EQ(sender, kLoopback);
}

// A socket bound to any address tells which local address each datagram
// came in on; the whole of 127/8 is this host's.
TEST(PlatformSockets, DatagramNotesTheLocalAddressItArrivedOn) {
  Udp a;
  Socket any = OpenUdpSocket();
  ASSERT_TRUE(BindSocket(any, 0, 0));
  std::uint16_t port = 0;
  ASSERT_TRUE(SocketName(any, nullptr, &port));
  const std::vector<std::uint8_t> out{5, 6};
  std::uint8_t buf[16];
  // The 7 can't be mistaken for a result: reading 0 below proves that the call wrote the value.
  std::uint32_t sender = 0, local = 7;
  // Before the socket is asked to note it: 0.
  ASSERT_EQ(SendTo(a.s, out, kLoopback, port), 2);
  ASSERT_EQ(ReceiveFrom(any, buf, &sender, &local), 2);
  EXPECT_EQ(local, 0u);
  ASSERT_TRUE(ReportLocalAddress(any));
  for (const char* text : {"127.0.0.1", "127.0.0.2", "127.1.2.3"}) {
    const std::uint32_t to = ParseDottedAddress(text);
    ASSERT_EQ(SendTo(a.s, out, to, port), 2) << text;
    // Cleared each round, so an address left from the round before can't satisfy the check.
    local = 0;
    ASSERT_EQ(ReceiveFrom(any, buf, &sender, &local), 2) << text;
    EXPECT_EQ(local, to) << text;
    // Only the destination varies; the sender stays the address that a is bound to.
    EXPECT_EQ(sender, kLoopback) << text;
    // The plain form still works on the same socket.
    ASSERT_EQ(SendTo(a.s, out, to, port), 2) << text;
    // This also empties the queue. Left unread, the datagram would be the one the next round
    // receives, carrying the previous address.
    EXPECT_EQ(ReceiveFrom(any, buf, &sender), 2) << text;
  }
  // A datagram too large for the buffer stays refused, with the address.
  const std::vector<std::uint8_t> big(64, 1);
  ASSERT_EQ(SendTo(a.s, big, kLoopback, port), 64);
  EXPECT_EQ(ReceiveFrom(any, buf, &sender, &local), -1);
  EXPECT_EQ(LastSocketError(), kWsaEMsgSize);
  EXPECT_FALSE(ReportLocalAddress(kInvalidSocket));
  CloseSocket(any);
}

TEST(PlatformSockets, OversizedDatagramIsDroppedAsMessageSize) {
  Udp a, b;
  std::vector<std::uint8_t> big(100, 7), small{9};
  // The big datagram goes first so that it heads the queue: 100 bytes against a 64-byte buffer
  // fail, and that failed receive must still consume it for the small one to come next.
  ASSERT_EQ(SendTo(a.s, big, kLoopback, b.port), 100);
  ASSERT_EQ(SendTo(a.s, small, kLoopback, b.port), 1);
  std::uint8_t buf[64];
  EXPECT_EQ(ReceiveFrom(b.s, buf, nullptr), -1);
  EXPECT_EQ(LastSocketError(), kWsaEMsgSize);
  // The next datagram is whole again.
  EXPECT_EQ(ReceiveFrom(b.s, buf, nullptr), 1);
  EXPECT_EQ(buf[0], 9);
}

// Windows Sockets refuses the address 0 as a destination; POSIX would
// deliver to the host itself, to whoever listens there.
TEST(PlatformSockets, AddressZeroIsNoDestination) {
  Socket listener = OpenUdpSocket();
  ASSERT_TRUE(BindSocket(listener, 0, 0));
  std::uint16_t port = 0;
  ASSERT_TRUE(SocketName(listener, nullptr, &port));
  Udp a;
  std::vector<std::uint8_t> out{1};
  EXPECT_EQ(SendTo(a.s, out, 0, port), -1);
  EXPECT_EQ(LastSocketError(), kWsaEAddrNotAvail);
  // The refusal alone would not show that nothing went out, so the listener is watched for 100 ms
  // and must stay silent.
  PollEntry e{listener, kReadable, 0};
  EXPECT_EQ(PollSockets({&e, 1}, 100), 0);
  CloseSocket(listener);

  Socket server = OpenTcpSocket();
  ASSERT_TRUE(BindSocket(server, 0, 0));
  ASSERT_TRUE(SocketName(server, nullptr, &port));
  // With a live listener on the port, a failed connect can only come from the address 0, not from
  // a closed port.
  ASSERT_EQ(Listen(server), 0);
  Socket client = OpenTcpSocket();
  EXPECT_FALSE(ConnectSocket(client, 0, port));
  EXPECT_EQ(LastSocketError(), kWsaEAddrNotAvail);
  CloseSocket(client);
  CloseSocket(server);
}

TEST(PlatformSockets, NonBlockingReceiveWouldBlock) {
  Udp a;
  // Nothing is ever sent to this socket, so a blocking receive would hang the test.
  ASSERT_TRUE(SetNonBlocking(a.s, true));
  std::uint8_t buf[8];
  EXPECT_EQ(ReceiveFrom(a.s, buf, nullptr), -1);
  EXPECT_EQ(LastSocketError(), kWsaEWouldBlock);
}

TEST(PlatformSockets, AddressTextsInTheirStrictForms) {
  struct Case {
    const char* text;
    bool parsed;
  } cases[] = {{"192.168.127.254", true}, {"0.0.0.0", true},    {"255.255.255.255", true},
               {"10.0.0", false},         {"1.2.3.256", false}, {"1.2.3.4 ", false},
               {" 1.2.3.4", false},       {"", false},          {"0x7f.0.0.1", false}};
  for (const auto& c : cases) {
    std::uint32_t address = 1;
    EXPECT_EQ(ParseIpv4(c.text, &address), c.parsed) << c.text;
    if (c.parsed) {
      EXPECT_EQ(Ipv4Text(address), c.text);
    }
  }
  EXPECT_FALSE(ParseIpv4(nullptr, nullptr));
  EXPECT_EQ(Ipv4Text(kLoopback), "127.0.0.1");

  // These are already in the shortest form that the formatter produces, so parsing and printing
  // must give back the same text.
  for (const char* text : {"2001:db8::1", "fe80::1:2", "::"}) {
    std::uint8_t bytes[16];
    ASSERT_TRUE(ParseIpv6(text, bytes)) << text;
    EXPECT_EQ(Ipv6Text(bytes), text);
  }
}

// The error stays the failed call's until another call of the interface
// fails, whatever the thread calls in between.
TEST(PlatformSockets, ErrorOutlivesLaterSuccessfulCalls) {
  Udp a;
  ASSERT_TRUE(SetNonBlocking(a.s, true));
  std::uint8_t buf[8];
  ASSERT_EQ(ReceiveFrom(a.s, buf, nullptr), -1);
  // From here on each call succeeds: opening, binding, naming, closing and sending must all leave
  // the recorded error alone.
  Udp b;
  CloseSocket(OpenTcpSocket());
  std::uint8_t one[1] = {1};
  ASSERT_EQ(SendTo(b.s, one, kLoopback, b.port), 1);
  EXPECT_EQ(LastSocketError(), kWsaEWouldBlock);
}

TEST(PlatformSockets, PollPassesOverEntriesWithoutSocket) {
  Udp a;
  std::uint8_t one[1] = {1};
  ASSERT_EQ(SendTo(a.s, one, kLoopback, a.port), 1);
  PollEntry entries[] = {{kInvalidSocket, kReadable}, {a.s, kReadable}, {kInvalidSocket, kWritable}};
  // The result counts ready entries, and the skipped ones add nothing to it.
  ASSERT_EQ(PollSockets(entries, 1000), 1);
  EXPECT_EQ(entries[0].ready, 0u);
  EXPECT_EQ(entries[1].ready, kReadable);
  EXPECT_EQ(entries[2].ready, 0u);
}

TEST(PlatformSockets, NonBlockingConnectReportsItsOutcomeWhenWritable) {
  // A listener on loopback, and a port where nothing listens.
  Socket listener = OpenTcpSocket();
  ASSERT_TRUE(BindSocket(listener, kLoopback, 0));
  std::uint16_t open_port = 0;
  ASSERT_TRUE(SocketName(listener, nullptr, &open_port));
  // The system completes connections into the backlog, so no accept is needed for the connect
  // below to succeed.
  ASSERT_EQ(Listen(listener), 0);
  // Binding and closing a socket yields a port number that was free a moment ago, which makes a
  // refusal the expected answer.
  Socket probe = OpenTcpSocket();
  ASSERT_TRUE(BindSocket(probe, kLoopback, 0));
  std::uint16_t closed_port = 0;
  ASSERT_TRUE(SocketName(probe, nullptr, &closed_port));
  CloseSocket(probe);

  struct Case {
    std::uint16_t port;
    int outcome;
  } cases[] = {{open_port, 0}, {closed_port, kWsaEConnRefused}};
  for (const auto& c : cases) {
    Socket s = OpenTcpSocket();
    ASSERT_TRUE(SetNonBlocking(s, true));
    // A loopback connect may finish at once; then there is nothing to wait for, and the pending
    // error is still checked.
    if (!ConnectSocket(s, kLoopback, c.port)) {
      ASSERT_EQ(LastSocketError(), kWsaEWouldBlock) << c.port;
      PollEntry e{s, kWritable};
      // A refused connect must also wake the wait as writable; only PendingError tells the two
      // outcomes apart.
      ASSERT_EQ(PollSockets({&e, 1}, 2000), 1);
      EXPECT_EQ(e.ready & kWritable, kWritable);
    }
    EXPECT_EQ(PendingError(s), c.outcome) << c.port;
    CloseSocket(s);
  }
  CloseSocket(listener);
}

TEST(PlatformSockets, PollSeesEverySocketOfALargeSet) {
  // 200 is well past the 64 handles of a default Windows fd_set. The sized constructor builds
  // every element in place, whereas growing the vector would copy sockets and close them early.
  std::vector<Udp> set(200);
  std::vector<PollEntry> entries;
  for (auto& u : set) entries.push_back({u.s, kReadable});
  EXPECT_EQ(PollSockets(entries, 0), 0);
  std::uint8_t one[1] = {1};
  // The targets lie beyond the first 64 entries, and 199 is the very last, so a truncated set
  // would miss them.
  ASSERT_EQ(SendTo(set[0].s, one, kLoopback, set[150].port), 1);
  ASSERT_EQ(SendTo(set[0].s, one, kLoopback, set[199].port), 1);
  ASSERT_EQ(PollSockets(entries, 1000), 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].ready, (i == 150 || i == 199) ? kReadable : 0u) << i;
  }
}

// Windows Sockets reports these numbers itself.
#ifndef _WIN32
TEST(PlatformSockets, SystemErrorsMapToSocketNumbers) {
  // EINPROGRESS and EAGAIN share one number because Windows reports a pending non-blocking connect
  // as would-block too; callers then need a single test.
  struct Case {
    int system;
    int mapped;
  } cases[] = {{0, 0},
               {EINPROGRESS, kWsaEWouldBlock},
               {EAGAIN, kWsaEWouldBlock},
               {EMSGSIZE, kWsaEMsgSize},
               {ECONNRESET, kWsaEConnReset},
               {ECONNREFUSED, kWsaEConnRefused},
               {EADDRINUSE, kWsaEAddrInUse},
               {ETIMEDOUT, kWsaETimedOut},
               {EHOSTUNREACH, kWsaEHostUnreach},
               {ENOTSOCK, kWsaENotSock},
               {EPERM, kWsaEAcces},
               {ENOSYS, kWsaEUnknown}};
  for (const auto& c : cases) EXPECT_EQ(MapSystemError(c.system), c.mapped) << c.system;
}
#endif

TEST(PlatformTick, CountsMillisecondsOfASleep) {
  std::uint32_t start = TickMs();
  SleepMs(60);
  // Unsigned subtraction survives a wrap of the counter: from 0xfffffff0 to 0x2c still gives 60.
  std::uint32_t passed = TickMs() - start;
#ifdef _WIN32
  // The Windows tick advances in steps of the timer interrupt (about 16 ms).
  EXPECT_GE(passed, 60u - 16u);
#else
  EXPECT_GE(passed, 60u);
#endif
  // The generous upper bound allows for a busy machine yet catches a wrong unit, since
  // microseconds would give about 60000.
  EXPECT_LT(passed, 1000u);
}

}  // namespace
}  // namespace plugins::platform
