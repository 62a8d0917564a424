// Single commands to stand-in devices: the temporary path to a device on a
// foreign subnet, retries, dispatch and the TCP status rules.
#include "plugins/legacy-protocol/transport.hpp"

#include <atomic>
#include <thread>

#include "common/testing/netlab.hpp"
#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/routes.hpp"
#include "plugins/legacy-protocol/search.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/legacy-protocol/tests/lab.hpp"

namespace plugins::legacy {
namespace {

using common::testing::Shell;
using common::testing::ShellOutput;
using plugins::testing::LegacyDevice;

constexpr int kRead32 = 4;  // a UDP read that returns a 32-bit value

// The id feeds the apid, the hwid and the last MAC byte: id 2 gives apid 0x0a0b0c02 and a mac1
// ending in 02, which the LAN 2 test checks later.
LegacyDevice Device(const char* address, std::uint8_t id) {
  LegacyDevice d;
  d.address = address;
  d.apid = 0x0a0b0c00u + id;
  d.hwid = id;
  d.mac1 = {0x00, 0x90, 0xe8, 0x00, 0x00, id};
  d.value = 0x20261217;
  return d;
}

// Watches the host's tables from another thread while a command runs.
class TableWatch {
 public:
  // The thread starts in the body, after the address and both flags exist, since its lambda reads
  // and writes them through this.
  explicit TableWatch(std::string address) : address_(std::move(address)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The flags are only ever set, so an entry that appears and vanishes again before Stop
        // still counts, provided one poll falls into its lifetime.
        if (ShellOutput("ip neigh show " + address_ + " nud permanent").find("PERMANENT") !=
            std::string::npos) {
          neighbour_ = true;
        }
        std::string route = ShellOutput("ip route show " + address_ + "/32");
        // Metric and source address must both match, so a route to the same host that someone else
        // added is not counted.
        if (route.find("metric 276") != std::string::npos &&
            route.find("src 10.77.0.1") != std::string::npos) {
          route_ = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  bool neighbour() const { return neighbour_; }
  bool route() const { return route_; }
  // Call it once, before reading the flags for a verdict: the join lets the last poll finish, and
  // a second join on the finished thread would throw.
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::string address_;
  std::atomic<bool> neighbour_{false}, route_{false};
  // Declared last, so it is destroyed first: the jthread stops and joins while the address and the
  // flags it uses are still alive.
  std::jthread thread_;
};

// True when neither table has the address. Only permanent neighbour entries count, so one the
// kernel learned by itself does not matter.
bool Gone(const std::string& address) {
  return ShellOutput("ip neigh show " + address + " nud permanent").empty() &&
         ShellOutput("ip route show " + address + "/32").empty();
}

class LegacyTransport : public LegacyLab {
 protected:
  void SetUp() override {
    LegacyLab::SetUp();
    ASSERT_EQ(dsc_Init(), 1);
  }
  void TearDown() override {
    // Frees what a test left attached, also after a failed ASSERT. Slots that are already empty
    // are skipped.
    for (int i = 0; i < kSessionCount; ++i) {
      if (AttachedSession(i)) dsc_Detach(i);
    }
  }
  // Searches by broadcast (or unicast) and attaches the one device found.
  int Find(const char* address = "255.255.255.255") {
    // A unicast search ends at the answer; the wait matters on a busy host.
    dsc_SetSearchTimeout(1000, 1);
    // The results of an earlier search are dropped, as the size check below expects exactly one
    // device from this one.
    seen = Seen{};
    EXPECT_EQ(dsc_EnumSearch(2, address, Collect), kOk);
    EXPECT_EQ(seen.devices.size(), 1u);
    // Stays -1 when no device answered; tests check the handle before they go on.
    int handle = -1;
    if (!seen.devices.empty()) {
      EXPECT_EQ(dsc_Attach(&seen.devices[0], &handle), kOk);
    }
    return handle;
  }
  int Read(int handle, std::uint32_t* value) {
    Operation op{OperationKind::kRead, kRead32};
    // The operation writes its result through this pointer, so a failed read leaves the caller's
    // value as it was.
    op.args.output = value;
    return RunOperation(handle, op);
  }
  // What reached the devices on one port, leaving out the search requests
  // that may still be arriving from the search before.
  std::vector<plugins::testing::LegacyRequest> Requests(std::uint16_t port) {
    std::vector<plugins::testing::LegacyRequest> out;
    for (auto& r : sim->requests()) {
      // On port 4800 a first byte of 1 marks a search request; on other ports such a byte is kept.
      if (r.port == port && !(port == 4800 && r.bytes.size() >= 1 && r.bytes[0] == 1)) out.push_back(r);
    }
    return out;
  }
  std::size_t CountCommand(std::uint8_t command) {
    std::size_t n = 0;
    // Counts every arrival on the UDP port, so retries of one command add up.
    for (const auto& r : sim->requests()) n += r.port == 4800 && !r.bytes.empty() && r.bytes[0] == command;
    return n;
  }
};

TEST_F(LegacyTransport, ForeignSubnetDeviceIsReachedThroughTemporaryEntriesOnly) {
  LegacyDevice d = Device("192.168.127.254", 1);
  d.mac1 = FarMac();
  // Half a second of delay keeps the read open for many of the watch's polls and still fits the
  // 1000 ms timeout set below.
  d.delay_ms = 500;
  Start({d});
  int handle = Find();
  ASSERT_GE(handle, 0);
  // The broadcast search left the unicast flag clear, and that is what lets the read put temporary
  // entries in place.
  EXPECT_EQ(AttachedSession(handle)->device->flags & kFlagUnicast, 0);

  struct Case {
    bool silent;
    int result;
  } cases[] = {{false, kOk}, {true, kTimeout}};
  // The entries must go away after a timeout just as after a success, so both ends of a read are
  // run with the same checks.
  for (const auto& c : cases) {
    sim->Change(0, [&](LegacyDevice& dev) { dev.silent = c.silent; });
    ASSERT_EQ(dsc_SetTimeout(handle, 1000, 1), kOk);
    TableWatch watch("192.168.127.254");
    std::uint32_t value = 0;
    EXPECT_EQ(Read(handle, &value), c.result);
    // The watch ends before the flags are checked, and Gone then looks at the tables afresh once
    // the read has returned.
    watch.Stop();
    EXPECT_EQ(value, c.silent ? 0u : 0x20261217u);
    EXPECT_TRUE(watch.neighbour()) << c.silent;
    EXPECT_TRUE(watch.route()) << c.silent;
    EXPECT_TRUE(Gone("192.168.127.254")) << c.silent;
  }
  // Without the entries the device cannot be reached at all.
  sim->Change(0, [](LegacyDevice& dev) { dev.delay_ms = 0; });
  // Setting the flag by hand makes the read go without entries. It then fails as a socket error
  // and not as a timeout.
  AttachedSession(handle)->device->flags |= kFlagUnicast;
  std::uint32_t value = 0;
  EXPECT_EQ(Read(handle, &value), kSocketFailure);
}

TEST_F(LegacyTransport, DeviceFoundByUnicastGetsNoEntries) {
  LegacyDevice d = Device("10.77.0.10", 1);
  Start({d});
  int handle = Find("10.77.0.10");
  ASSERT_GE(handle, 0);
  // The delay is set after the search, so it slows only the read and gives the watch time to see
  // an entry if one were made.
  sim->Change(0, [](LegacyDevice& dev) { dev.delay_ms = 300; });
  TableWatch watch("10.77.0.10");
  std::uint32_t value = 0;
  EXPECT_EQ(Read(handle, &value), kOk);
  watch.Stop();
  EXPECT_EQ(value, 0x20261217u);
  EXPECT_FALSE(watch.neighbour());
  EXPECT_FALSE(watch.route());
}

TEST_F(LegacyTransport, SilentReadMakesTheSlotsRetries) {
  LegacyDevice d = Device("10.77.0.10", 1);
  d.mac1 = FarMac();
  Start({d});
  int handle = Find();
  ASSERT_EQ(handle, 0);
  sim->Change(0, [](LegacyDevice& dev) { dev.silent = true; });
  // With -1 as retry count the slot's own number applies. Each attempt is one request at the
  // device, so the two rounds must count 15 and then 5.
  struct Case {
    std::size_t attempts;
  } cases[] = {{15}, {5}};  // a fresh slot, then the same slot once released
  for (const auto& c : cases) {
    // Without this the second round would count the first one's requests too, 20 instead of 5.
    sim->ClearRequests();
    ASSERT_EQ(dsc_SetTimeout(handle, 100, -1), kOk);
    std::uint32_t value = 0;
    EXPECT_EQ(Read(handle, &value), kTimeout);
    EXPECT_EQ(CountCommand(kRead32), c.attempts);
    // Releasing and attaching again must give slot 0 once more, since the second case is about a
    // reused slot.
    ASSERT_EQ(dsc_Detach(handle), kOk);
    ASSERT_EQ(dsc_Attach(&seen.devices[0], &handle), kOk);
    ASSERT_EQ(handle, 0);
  }
}

TEST_F(LegacyTransport, LanTwoAnswerIsReadThroughLanTwoAndSwappedBack) {
  LegacyDevice d = Device("10.77.0.11", 2);
  d.lan2 = "10.77.0.21";
  d.mac2 = FarMac();
  d.answer_from_lan2 = true;
  Start({d});
  int handle = Find();
  ASSERT_GE(handle, 0);
  // Drops the search requests, so that the check at the end sees only the reads.
  sim->ClearRequests();
  // The swap has to be undone after a successful read and after a timeout, so the record is
  // checked in both rounds.
  for (bool silent : {false, true}) {
    sim->Change(0, [&](LegacyDevice& dev) { dev.silent = silent; });
    ASSERT_EQ(dsc_SetTimeout(handle, 200, 1), kOk);
    std::uint32_t value = 0;
    EXPECT_EQ(Read(handle, &value), silent ? kTimeout : kOk);
    const dsc_device& rec = *AttachedSession(handle)->device;
    EXPECT_EQ(Text(rec.lan1_in_use), "10.77.0.11");
    // The last byte 2 comes from the id given to Device; FarMac here would mean the two LAN sides
    // were left swapped.
    EXPECT_EQ(rec.mac1[5], 2);
  }
  // Each request, retries included, must have gone to the LAN 2 address although the record names
  // LAN 1 again.
  for (const auto& r : sim->requests()) EXPECT_EQ(r.to, "10.77.0.21");
}

// Returning 0 asks the exchange to stop. Code and phase are packed into one number, phase from bit
// 16 up, so a single comparison covers both.
int StopAtOnce(std::uint32_t code, std::int32_t phase, std::int32_t, void* user) {
  *static_cast<std::uint32_t*>(user) = code | static_cast<std::uint32_t>(phase) << 16;
  return 0;
}

TEST_F(LegacyTransport, ExchangesWithSelectorsAndAStoppingCallback) {
  Start({Device("10.77.0.10", 1)});
  int handle = Find("10.77.0.10");
  ASSERT_GE(handle, 0);
  dsc_socket_set set;
  ASSERT_EQ(set.Open(LastLocalAddresses(), true), kTransportOk);
  ASSERT_EQ(set.entries().size(), 2u);
  dsc_device& d = *AttachedSession(handle)->device;
  std::vector<std::uint8_t> req = MainHeader(29, d, 24);
  // The selectors sit at bytes 20 and 22 of the 24-byte request, here 1 and 2.
  req[20] = 1, req[22] = 2;
  dsc_timing timing{300, 1, nullptr, nullptr, 60000};
  std::uint8_t reply[28];
  EXPECT_EQ(UdpExchangeSelected(set, Ip("10.77.0.10"), req, reply, timing, 1, 2), kTransportOk);
  // A reply carries the request's code with the top bit set: 29 is 0x1d, so 0x9d is expected.
  EXPECT_EQ(reply[0], 29 | 0x80);
  // The request still carries 1 and 2, but the caller waits for 1 and 3. The answer that arrives
  // does not match and is passed over until the wait runs out.
  EXPECT_EQ(UdpExchangeSelected(set, Ip("10.77.0.10"), req, reply, timing, 1, 3), kTransportTimeout);
  std::uint32_t reported = 0;
  timing.progress = StopAtOnce;
  timing.user_data = &reported;
  EXPECT_EQ(UdpExchange(kKindMain, set, Ip("10.77.0.10"), req, reply, timing), kTransportUserBreak);
  // Plain 29 means the callback saw the request's code with phase 0.
  EXPECT_EQ(reported, 29u);
  // With no local address known the set is empty and exchanges fail.
  dsc_socket_set empty;
  // Opening with no addresses is no error; it only shows at the first exchange. The stopping
  // callback is still set, yet the socket code is what comes back.
  ASSERT_EQ(empty.Open({}, true), kTransportOk);
  EXPECT_EQ(UdpExchange(kKindMain, empty, Ip("10.77.0.10"), req, reply, timing), kTransportSocket);
}

TEST_F(LegacyTransport, UdpCodeInNoTableSendsNothing) {
  Start({Device("10.77.0.10", 1)});
  int handle = Find("10.77.0.10");
  ASSERT_GE(handle, 0);
  sim->ClearRequests();
  // An unknown code still reports success, so the result alone does not tell whether anything was
  // sent.
  EXPECT_EQ(RunOperation(handle, Operation{OperationKind::kRead, 250}), kOk);
  // Gives a datagram that was sent after all time to arrive before the list is found empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Requests(4800).empty());
}

class LegacyTcp : public LegacyTransport {
 protected:
  // A session on the device at 10.77.0.10 with a connection, as a login
  // leaves it.
  int Connected() {
    int handle = Find("10.77.0.10");
    platform::Socket s = platform::kInvalidSocket;
    EXPECT_EQ(TcpConnect(Ip("10.77.0.10"), AttachedSession(handle)->timing, 1, &s), kTransportOk);
    // The session owns the socket from here on: dsc_Detach closes it, so tests keep only a copy of
    // the number.
    AttachedSession(handle)->tcp = s;
    // The search is forgotten, so tests can compare the request list with exactly what they send.
    sim->ClearRequests();
    return handle;
  }
};

TEST_F(LegacyTcp, CodeInNoTableSendsNothing) {
  Start({Device("10.77.0.10", 1)});
  int handle = Connected();
  ASSERT_GE(handle, 0);
  EXPECT_EQ(RunOperation(handle, Operation{OperationKind::kWrite, 200}), kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Requests(4900).empty());
  // A known code on the same connection shows that the empty list above was not due to a dead
  // connection.
  Operation write{OperationKind::kWrite, 9};
  write.args.first = 7;
  EXPECT_EQ(RunOperation(handle, write), kOk);
  auto requests = Requests(4900);
  ASSERT_EQ(requests.size(), 1u);
  // The frame is the command, a 1, the payload size in two bytes and the payload: one byte, 7.
  EXPECT_EQ(requests[0].bytes, (std::vector<std::uint8_t>{9, 1, 0, 1, 7}));
}

TEST_F(LegacyTcp, StatusesMapByCommand) {
  Start({Device("10.77.0.10", 1)});
  int handle = Connected();
  ASSERT_GE(handle, 0);
  // Status 0 is a failure for commands 9 and 14 but a success for 4 and 13. Status 255 shares the
  // result of 252, and 253 counts as a timeout.
  struct Case {
    std::uint8_t command;
    std::uint8_t status;
    int transport;
  } cases[] = {{9, 0, kTransportFailed},    {4, 0, kTransportOk},          {9, 1, kTransportOk},
               {9, 2, kTransportFailed},    {9, 251, kTransportStatus251}, {9, 252, kTransportStatus252},
               {9, 253, kTransportTimeout}, {9, 254, kTransportStatus254}, {9, 255, kTransportStatus252},
               {13, 0, kTransportOk},       {14, 0, kTransportFailed}};
  // The whole table runs on one connection, so an error status must leave the socket usable for
  // the next case.
  platform::Socket s = AttachedSession(handle)->tcp;
  for (const auto& c : cases) {
    sim->Change(0, [&](LegacyDevice& d) { d.tcp_status = c.status; });
    std::uint8_t request[4] = {c.command, 1, 0, 0};
    std::uint8_t reply[4];
    EXPECT_EQ(TcpExchange(request, reply, AttachedSession(handle)->timing, s), c.transport)
        << int(c.command) << "/" << int(c.status);
  }
  // Through the frame: the API codes.
  sim->Change(0, [](LegacyDevice& d) { d.tcp_status = 0; });
  // RunOperation turns the transport code into an API code: status 0 on command 9 arrives as
  // kFailed, and 254 keeps a code of its own.
  EXPECT_EQ(RunOperation(handle, Operation{OperationKind::kWrite, 9}), kFailed);
  sim->Change(0, [](LegacyDevice& d) { d.tcp_status = 254; });
  EXPECT_EQ(RunOperation(handle, Operation{OperationKind::kWrite, 23}), kStatus254);
}

TEST_F(LegacyTcp, ReplyInSeveralSegmentsIsReadWhole) {
  LegacyDevice d = Device("10.77.0.10", 1);
  d.segmented = true;
  Start({d});
  int handle = Connected();
  ASSERT_GE(handle, 0);
  Operation write{OperationKind::kWrite, 28};
  write.args.first = 1;
  write.args.second = 2;
  EXPECT_EQ(RunOperation(handle, write), kOk);
  auto requests = Requests(4900);
  ASSERT_EQ(requests.size(), 1u);
  // Command 28 takes two 32-bit values, low byte first, so the size field says 8 and the values 1
  // and 2 follow as four bytes each.
  EXPECT_EQ(requests[0].bytes, (std::vector<std::uint8_t>{28, 1, 0, 8, 1, 0, 0, 0, 2, 0, 0, 0}));
}

// A reply that comes after its exchange gave up is no answer to the next
// request on the connection.
TEST_F(LegacyTcp, LateReplyIsNotTakenForTheNextOne) {
  LegacyDevice d = Device("10.77.0.10", 1);
  // The delay of 600 ms lies beyond the hasty 200 ms wait and well within the patient 2000 ms one.
  d.delay_ms = 600;
  d.tcp_status = 0;
  Start({d});
  int handle = Connected();
  ASSERT_GE(handle, 0);
  platform::Socket s = AttachedSession(handle)->tcp;
  const std::uint8_t request[5] = {9, 1, 0, 1, 7};
  std::uint8_t reply[4];
  dsc_timing hasty{200, 0, nullptr, nullptr, 60000};
  EXPECT_EQ(TcpExchange(request, reply, hasty, s), kTransportTimeout);
  // The late reply (status 0, a failure for command 9) is there before the
  // next request goes out; the device now answers with success.
  sim->Change(0, [](LegacyDevice& dev) { dev.tcp_status = 1; });
  // Waiting until the socket is readable makes sure the stale reply is already queued. Otherwise
  // the next exchange might pass without having had anything to discard.
  platform::PollEntry late{s, platform::kReadable, 0};
  ASSERT_EQ(platform::PollSockets({&late, 1}, 5000), 1);
  dsc_timing patient{2000, 1, nullptr, nullptr, 60000};
  // Taking the stale reply would give kTransportFailed for its status 0. Success and a 1 in the
  // status byte show that the new answer was read.
  EXPECT_EQ(TcpExchange(request, reply, patient, s), kTransportOk);
  EXPECT_EQ(reply[1], 1);
}

TEST_F(LegacyTcp, ConnectToNobodyTimesOutAfterRetriesWaits) {
  dsc_timing timing{100, 3, nullptr, nullptr, 60000};
  platform::Socket s = platform::kInvalidSocket;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TcpConnect(Ip("10.77.0.99"), timing, 1, &s), kTransportTimeout);
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Three waits of 100 ms make the lower bound of 300. The upper bound is wide, to leave room for
  // a busy host.
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 1500);
  // A failed connect leaves the caller's socket invalid, so there is nothing to close.
  EXPECT_EQ(s, platform::kInvalidSocket);
  // A progress callback hears of each empty wait while connecting and may
  // stop it.
  std::uint32_t reported = 0;
  timing.progress = StopAtOnce;
  timing.user_data = &reported;
  EXPECT_EQ(TcpConnect(Ip("10.77.0.99"), timing, 1, &s), kTransportUserBreak);
  EXPECT_EQ(reported, kConnectProgressCode);
}

// Entries are never written for the host's own addresses, next hops,
// 0 or the broadcast addresses, and others' entries are left alone.
TEST_F(LegacyTransport, HostileAddressesAreNeverPinned) {
  ASSERT_EQ(Shell("ip route add 10.99.0.0/16 via 10.77.0.254"), 0);
  // Next hops of another table and of a route with several paths count too.
  ASSERT_EQ(Shell("ip route add 10.98.0.0/16 via 10.77.0.253 table 100"), 0);
  ASSERT_EQ(Shell("ip route add 10.97.0.0/16 nexthop via 10.77.0.252 nexthop via 10.77.0.251"), 0);
  const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x66};
  const std::uint32_t local = Ip("10.77.0.1");
  // Nor for addresses no device can have: multicast, reserved, loopback and
  // the broadcast address of the host's own subnet.
  for (const char* address :
       {"10.77.0.1", "10.77.0.254", "10.77.0.253", "10.77.0.252", "10.77.0.251", "0.0.0.0", "255.255.255.255",
        "127.0.0.1", "224.0.0.251", "239.1.2.3", "240.0.0.1", "127.0.0.5", "10.77.0.255"}) {
    // Both functions are called directly, as each has to refuse the address by itself.
    dsc_AddArpEntry(Ip(address), mac, local);
    dsc_AddHostRoute(Ip(address), 0xffffffffu, local, local);
    // The whole table is listed and not just this address, so an entry under any other address
    // would show as well. Protocol 123 is the mark on routes written here.
    EXPECT_EQ(ShellOutput("ip neigh show nud permanent"), "") << address;
    EXPECT_EQ(ShellOutput("ip route show proto 123"), "") << address;
  }
  // An address on the subnet of another of the host's links: a reply on this
  // link must not draw the host's traffic for a peer there to itself.
  ASSERT_TRUE(lab.Link("kh1", "kf1"));
  ASSERT_EQ(Shell("ip addr add 10.80.0.1/24 dev kh1"), 0);
  // The local address belongs to kh0 while the peer lies in the subnet of kh1, so both calls must
  // refuse.
  dsc_AddArpEntry(Ip("10.80.0.20"), mac, local);
  dsc_AddHostRoute(Ip("10.80.0.20"), 0xffffffffu, local, local);
  EXPECT_TRUE(Gone("10.80.0.20"));

  // A local address that no interface owns: nothing is written.
  dsc_AddArpEntry(Ip("192.168.127.254"), mac, Ip("10.77.0.77"));
  dsc_AddHostRoute(Ip("192.168.127.254"), 0xffffffffu, Ip("10.77.0.77"), Ip("10.77.0.77"));
  EXPECT_TRUE(Gone("192.168.127.254"));

  // Someone else's static entry and route stay through add and removal.
  ASSERT_EQ(Shell("ip neigh add 192.168.127.254 lladdr 02:00:00:00:00:01 dev kh0 nud permanent"), 0);
  ASSERT_EQ(Shell("ip route add 192.168.127.254/32 dev kh0 metric 50"), 0);
  {
    // The static neighbour entry keeps its MAC, not the one ending in 66 passed here. The route
    // can still be added, because metric 276 does not clash with the existing 50.
    TemporaryPath path(Ip("192.168.127.254"), mac, local, false);
    EXPECT_EQ(ShellOutput("ip neigh show 192.168.127.254"),
              "192.168.127.254 dev kh0 lladdr 02:00:00:00:00:01 PERMANENT \n");
    EXPECT_NE(ShellOutput("ip route show 192.168.127.254/32").find("metric 276"), std::string::npos);
  }
  EXPECT_EQ(ShellOutput("ip neigh show 192.168.127.254"),
            "192.168.127.254 dev kh0 lladdr 02:00:00:00:00:01 PERMANENT \n");
  // The end of the scope removes only the route with metric 276; the one with metric 50 is printed
  // just as it was added.
  EXPECT_EQ(ShellOutput("ip route show 192.168.127.254/32"),
            "192.168.127.254 dev kh0 scope link metric 50 \n");
  // Even one with the metric ours would have: it is not taken over, so it
  // is not taken away either.
  ASSERT_EQ(Shell("ip route add 192.168.127.253/32 dev kh0 metric 276"), 0);
  { TemporaryPath path(Ip("192.168.127.253"), mac, local, false); }
  // Destination and metric are the same as ours, but the line has no proto 123, which tells it
  // apart from a route written here.
  EXPECT_EQ(ShellOutput("ip route show 192.168.127.253/32"),
            "192.168.127.253 dev kh0 scope link metric 276 \n");
}

TEST_F(LegacyTransport, EntriesWeWroteAreOverwrittenNotDuplicated) {
  const std::uint8_t first[6] = {0x02, 0, 0, 0, 0, 0x01}, second[6] = {0x02, 0, 0, 0, 0, 0x02};
  const std::uint32_t local = Ip("10.77.0.1");
  dsc_AddArpEntry(Ip("192.168.127.254"), first, local);
  // The second call must replace the MAC: the table then shows one line, with the address ending
  // in 02.
  dsc_AddArpEntry(Ip("192.168.127.254"), second, local);
  dsc_AddHostRoute(Ip("192.168.127.254"), 0xffffffffu, local, local);
  dsc_AddHostRoute(Ip("192.168.127.254"), 0xffffffffu, local, local);
  // The proto 123 tag marks the entry as ours, which is why it may be overwritten here while an
  // untagged one is left alone.
  EXPECT_EQ(ShellOutput("ip neigh show 192.168.127.254"),
            "192.168.127.254 dev kh0 lladdr 02:00:00:00:00:02 PERMANENT proto 123 \n");
  EXPECT_EQ(ShellOutput("ip route show 192.168.127.254/32"),
            "192.168.127.254 dev kh0 proto 123 scope link src 10.77.0.1 metric 276 \n");
  dsc_DeleteHostRoute(Ip("192.168.127.254"));
  // The MAC passed is the second one, which the entry holds by now.
  dsc_DeleteArpEntry(Ip("192.168.127.254"), local, second);
  EXPECT_TRUE(Gone("192.168.127.254"));
}

}  // namespace
}  // namespace plugins::legacy

namespace plugins::legacy {
namespace {

struct Progress {
  std::vector<std::pair<std::int32_t, std::int32_t>> reports;  // phase, percent
  std::uint32_t code = 0;
  // Counted from 0, so 1 stops at the second report. The default -1 matches no report and lets
  // everything run.
  int stop_at = -1;  // report number that returns 0
};
int Record(std::uint32_t code, std::int32_t phase, std::int32_t percent, void* user) {
  auto* p = static_cast<Progress*>(user);
  p->code = code;
  p->reports.emplace_back(phase, percent);
  // The report is stored before the test, so the one that stops the transfer is in the list too.
  return static_cast<int>(p->reports.size()) - 1 == p->stop_at ? 0 : 1;
}

TEST_F(LegacyTcp, FileGoesInChunksWithProgressAndFlashWait) {
  LegacyDevice d = Device("10.77.0.10", 1);
  d.file_command = 5;
  d.flash_ms = 700;
  Start({d});
  int handle = Connected();
  ASSERT_GE(handle, 0);
  std::vector<std::uint8_t> image(1000);
  // The bytes run 0, 7, 14 and so on modulo 256, so a lost or doubled byte shifts the rest and
  // breaks the comparison with the image.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  std::FILE* file = std::tmpfile();
  ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), file), image.size());
  std::rewind(file);
  Progress progress;
  dsc_timing timing = AttachedSession(handle)->timing;
  timing.progress = Record;
  timing.user_data = &progress;
  std::uint32_t waited = 0;
  EXPECT_EQ(SendFileMain(5, AttachedSession(handle)->tcp, file, 1000, timing, &waited), kTransportOk);
  std::fclose(file);
  auto requests = Requests(4900);
  ASSERT_EQ(requests.size(), 2u);
  // The first request announces the size in four bytes, high byte first: 0x000003e8 is 1000. The
  // file itself follows without a header.
  EXPECT_EQ(requests[0].bytes, (std::vector<std::uint8_t>{5, 1, 0, 4, 0, 0, 0x03, 0xe8}));
  EXPECT_EQ(requests[1].bytes, image);
  // The device takes 700 ms to flash; the bound is lower to allow for timing differences.
  EXPECT_GE(waited, 500u);
  // File transfers report the command with the top bit set, here 5.
  EXPECT_EQ(progress.code, 0x80000005u);
  std::vector<std::pair<std::int32_t, std::int32_t>> sending, flashing;
  for (auto& r : progress.reports) (r.first == 20 ? sending : flashing).push_back(r);
  // The figures fit chunks of 256 bytes with the percentage cut to tens: 256 of 1000 is 25.6 and
  // gives 20, 512 gives 50, 768 gives 70.
  EXPECT_EQ(sending, (std::vector<std::pair<std::int32_t, std::int32_t>>{
                         {20, 0}, {20, 20}, {20, 50}, {20, 70}, {20, 100}}));
  ASSERT_GE(flashing.size(), 2u);
  EXPECT_EQ(flashing.front(), (std::pair<std::int32_t, std::int32_t>{40, 0}));
  EXPECT_EQ(flashing.back(), (std::pair<std::int32_t, std::int32_t>{40, 100}));
}

TEST_F(LegacyTcp, FileSendingStopsOnRequestAndOnAShortFile) {
  LegacyDevice d = Device("10.77.0.10", 1);
  d.file_command = 5;
  Start({d});
  int handle = Connected();
  ASSERT_GE(handle, 0);
  std::FILE* file = std::tmpfile();
  std::vector<std::uint8_t> bytes(600, 1);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
  Progress progress;
  // Stops at the second report, so the transfer is already under way when it is broken off.
  progress.stop_at = 1;
  dsc_timing timing = AttachedSession(handle)->timing;
  timing.progress = Record;
  timing.user_data = &progress;
  EXPECT_EQ(SendFileMain(5, AttachedSession(handle)->tcp, file, 600, timing), kTransportUserBreak);
  // After the callback has returned 0 it must not be called again.
  EXPECT_EQ(progress.reports.size(), 2u);
  std::fclose(file);
  // The stopping report is already past, so the callback cannot end this call; the null file alone
  // decides the result.
  EXPECT_EQ(SendFileMain(5, AttachedSession(handle)->tcp, nullptr, 600, timing), kTransportNoFile);
}

}  // namespace
}  // namespace plugins::legacy

namespace plugins::legacy {
namespace {

TEST_F(LegacyTcp, DetachClosesTheConnection) {
  Start({Device("10.77.0.10", 1)});
  int handle = Connected();
  ASSERT_GE(handle, 0);
  platform::Socket s = AttachedSession(handle)->tcp;
  platform::PollEntry e{s, platform::kWritable, 0};
  // Shows that the connection is alive before the detach, so the error after it can only come from
  // closing.
  ASSERT_EQ(platform::PollSockets({&e, 1}, 0), 1);
  EXPECT_EQ(dsc_Detach(handle), kOk);
  EXPECT_EQ(AttachedSession(handle), nullptr);
  EXPECT_EQ(platform::PollSockets({&e, 1}, 0), -1);
  EXPECT_EQ(platform::LastSocketError(), platform::kWsaENotSock);
  EXPECT_EQ(dsc_Detach(handle), kBadArgument);
}

}  // namespace
}  // namespace plugins::legacy

namespace plugins::legacy {
namespace {

// A progress callback that detaches its own session while the operation
// waits: the operation ends on its record and the slot is freed after it.
struct DetachOnce {
  int handle = -1;
  // 0 until the callback has run, then 1 if the detach was accepted or -1 if it was refused.
  int detached = 0;
};
int DetachFromCallback(std::uint32_t, std::int32_t, std::int32_t, void* user) {
  auto* d = static_cast<DetachOnce*>(user);
  // Only the first report detaches. Returning 1 each time keeps the callback itself from ending
  // the operation.
  if (d->detached == 0) d->detached = dsc_Detach(d->handle) == kOk ? 1 : -1;
  return 1;
}

TEST_F(LegacyTransport, CallbackDetachingItsSessionEndsTheOperationSafely) {
  LegacyDevice d = Device("10.77.0.11", 2);
  d.lan2 = "10.77.0.21";
  d.mac2 = FarMac();
  d.answer_from_lan2 = true;
  d.delay_ms = 200;
  Start({d});
  int handle = Find();
  ASSERT_GE(handle, 0);
  // Nonzero LAN bits mean the read goes through the LAN swap, which is undone on the record after
  // the callback has asked for the detach.
  ASSERT_NE(AttachedSession(handle)->device->lan_bits, 0);
  DetachOnce detach{handle};
  ASSERT_EQ(dsc_SetCallback(handle, DetachFromCallback, &detach), kOk);
  ASSERT_EQ(dsc_SetTimeout(handle, 1000, 1), kOk);
  std::uint32_t value = 0;
  EXPECT_EQ(Read(handle, &value), kOk);
  EXPECT_EQ(value, 0x20261217u);
  EXPECT_EQ(detach.detached, 1);
  EXPECT_EQ(AttachedSession(handle), nullptr);
  // The slot is free again.
  int again = -1;
  ASSERT_EQ(dsc_Attach(&seen.devices[0], &again), kOk);
  // Getting the same handle back shows that the delayed detach really freed the slot.
  EXPECT_EQ(again, handle);
}

TEST_F(LegacyTcp, CallbackDetachingItsSessionKeepsTheConnectionUntilTheEnd) {
  LegacyDevice d = Device("10.77.0.10", 1);
  // The reply comes after the first 1000 ms wait, so the callback hears of an empty wait and
  // detaches while the request is still open.
  d.delay_ms = 1500;
  Start({d});
  int handle = Connected();
  ASSERT_GE(handle, 0);
  platform::Socket s = AttachedSession(handle)->tcp;
  DetachOnce detach{handle};
  ASSERT_EQ(dsc_SetCallback(handle, DetachFromCallback, &detach), kOk);
  ASSERT_EQ(dsc_SetTimeout(handle, 1000, 3), kOk);
  Operation write{OperationKind::kWrite, 9};
  write.args.first = 7;
  // Success is possible only if the socket stayed open after the detach was asked for.
  EXPECT_EQ(RunOperation(handle, write), kOk);
  EXPECT_EQ(detach.detached, 1);
  EXPECT_EQ(AttachedSession(handle), nullptr);
  platform::PollEntry e{s, platform::kWritable, 0};
  // Once the operation is over the delayed detach has closed the socket, so polling it fails.
  EXPECT_EQ(platform::PollSockets({&e, 1}, 0), -1);
}

}  // namespace
}  // namespace plugins::legacy
