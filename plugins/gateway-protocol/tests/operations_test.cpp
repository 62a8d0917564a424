// UDP reads against stand-in gateways.
#include "plugins/gateway-protocol/operations.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/udp_table.hpp"

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"

namespace plugins::gateway {
namespace {

class GatewayReads : public GatewayLab {
 protected:
  // Each call takes another slot and overwrites session, so a test with two devices must copy the
  // first number before attaching the second. A failed ASSERT leaves just this helper; the test
  // itself runs on.
  void Attach(const plugins::testing::GatewayDevice& g) {
    dsc_device d;
    d.apid = g.apid;
    d.hwid = g.hwid;
    std::memcpy(d.mac, g.mac.data(), 6);
    d.address = Ip(g.address.c_str());
    d.local_address = Ip("10.77.0.1");
    d.flags = kFlagDirected;
    ASSERT_EQ(dsc_Attach(&d, &session), kOk);
  }
  std::vector<std::vector<std::uint8_t>> Udp(std::uint8_t command) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : sim->requests()) {
      // The empty check has to stand before bytes[0], because a datagram may carry no bytes at
      // all.
      if (!r.tcp && !r.bytes.empty() && r.bytes[0] == command) out.push_back(r.bytes);
    }
    return out;
  }
  int session = -1;
};

TEST_F(GatewayReads, ValuesOfTheDevice) {
  auto g = Gateway("10.77.0.10", 1);
  g.udp_body[34] = {255, 255, 254, 0};
  g.udp_body[16] = {'g', 'a', 't', 'e', 0};
  g.udp_body[39] = {8, 8, 8, 8, 1, 1, 1, 1};
  // Little-endian fields: 4, 3, 2, 1 reads as 0x01020304, 0x39, 0x30 at offset 8 as 0x3039 =
  // 12345, and the flags 0x20 stand at offset 12.
  g.udp_body[22] = {4, 3, 2, 1, 0, 0, 0, 0, 0x39, 0x30, 0, 0, 0x20, 0, 0, 0};
  // Two bytes on the wire fill a 32-bit result, with the upper half zero.
  g.udp_body[25] = {0x10, 0};
  Start({g});
  Attach(g);
  std::uint32_t mask = 0, dns1 = 0, dns2 = 0, console = 0;
  char name[40];
  dsc_kernel_info kernel;
  EXPECT_EQ(dsc_GetNetmask(session, 255, &mask), kOk);
  EXPECT_EQ(mask, Ip("255.255.254.0"));
  EXPECT_EQ(dsc_GetName(session, name), kOk);
  EXPECT_STREQ(name, "gate");
  EXPECT_EQ(dsc_GetDNS(session, 1, &dns1, &dns2), kOk);
  EXPECT_EQ(dns1, Ip("8.8.8.8"));
  EXPECT_EQ(dns2, Ip("1.1.1.1"));
  EXPECT_EQ(dsc_GetKernelInfo(session, &kernel), kOk);
  EXPECT_EQ(kernel.firmware_version, 0x01020304u);
  EXPECT_EQ(kernel.serial_number, 12345u);
  EXPECT_EQ(kernel.flags, 0x20);
  EXPECT_EQ(dsc_GetConsole(session, &console), kOk);
  EXPECT_EQ(console, 0x10u);

  // Requests: the port at 20, the session's request id counted on.
  auto netmask = Udp(34);
  ASSERT_EQ(netmask.size(), 1u);
  // 20 bytes come before the port, and two more start with it.
  EXPECT_EQ(netmask[0].size(), 22u);
  EXPECT_EQ(netmask[0][20], 255);
  auto dns = Udp(39);
  ASSERT_EQ(dns.size(), 1u);
  // The id at byte 4 counts from 0: the mask read took 0, the name read 1 and this one 2.
  EXPECT_EQ(dns[0][4], 2);  // the third request of the session
  EXPECT_EQ(dns[0][20], 1);
}

// Arguments are checked before anything is sent. The closing count looks at netmask requests
// alone, so the DNS and time-zone refusals are pinned by their result code.
TEST_F(GatewayReads, BadArgumentsSendNothing) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Attach(g);
  std::uint32_t v = 0;
  // 255 is accepted in the test above, so refusing 254 shows that 255 is a value of its own and
  // not the top of a range.
  for (std::int32_t port : {65, -1, 254}) EXPECT_EQ(dsc_GetNetmask(session, port, &v), kBadArgument) << port;
  EXPECT_EQ(dsc_GetNetmask(session, 1, nullptr), kBadArgument);
  EXPECT_EQ(dsc_GetDNS(session, 1, &v, nullptr), kBadArgument);
  EXPECT_EQ(dsc_GetTimeZone(session, nullptr, &v), kBadArgument);
  // Slots run from 0 to kSessionCount - 1, so this is the first number past the table.
  EXPECT_EQ(dsc_GetNetmask(kSessionCount, 1, &v), kBadArgument);
  EXPECT_EQ(dsc_GetNetmask(session + 1, 1, &v), kBadArgument);  // a free slot
  EXPECT_TRUE(Udp(34).empty());
}

TEST_F(GatewayReads, SilentDeviceGetsEveryRetryWithOneId) {
  auto g = Gateway("10.77.0.10", 1);  // answers nothing but searches
  Start({g});
  Attach(g);
  // The -1 keeps the slot's retry count at its default of 15, which is where the 15 requests below
  // come from.
  ASSERT_EQ(dsc_SetTimeout(session, 100, -1), kOk);
  std::uint32_t v = 0xabcd;
  EXPECT_EQ(dsc_GetNetmask(session, 1, &v), kTimeout);
  EXPECT_EQ(v, 0xabcdu);
  auto sent = Udp(34);
  ASSERT_EQ(sent.size(), 15u);
  // Whole requests are compared, so the id at byte 4 has to stay the same from one try to the
  // next.
  for (const auto& s : sent) EXPECT_EQ(s, sent[0]);
}

// A value is stored only when the reply holds the full answer. The time zone needs two 32-bit
// values, eight bytes, and gets six: even the complete first value is not handed out, and a keeps
// its 7.
TEST_F(GatewayReads, ShortAndRefusedReplies) {
  auto g = Gateway("10.77.0.10", 1);
  g.udp_body[28] = {1, 0, 0, 0, 2, 0};  // the second value is cut short
  g.udp_body[34] = {};                  // no value at all
  Start({g});
  Attach(g);
  ASSERT_EQ(dsc_SetTimeout(session, 200, 2), kOk);
  std::uint32_t a = 7, b = 9;
  EXPECT_EQ(dsc_GetTimeZone(session, &a, &b), kUnexpectedReply);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 9u);
  EXPECT_EQ(dsc_GetNetmask(session, 1, &a), kUnexpectedReply);
  EXPECT_EQ(a, 7u);
}

TEST_F(GatewayReads, SerialNumberIsAskedOnce) {
  auto g = Gateway("10.77.0.10", 1);
  // An 8-byte key header (class 2 at offset 4, key 1 at offset 6) stands before the twelve
  // characters.
  g.udp_body[122] = {1, 0, 0, 0, 2, 0, 1, 0, 'S', 'N', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  auto silent = Gateway("10.77.0.11", 2);
  Start({g, silent});
  Attach(g);
  dsc_serial_number serial;
  ASSERT_EQ(dsc_GetSerialNumber(session, &serial), kOk);
  EXPECT_EQ(std::string(serial.text, 12), "SN0123456789");
  auto sent = Udp(122);
  ASSERT_EQ(sent.size(), 1u);
  // 20 bytes of head and the same 8-byte key header, which puts the class at 24 and the key at 26.
  ASSERT_EQ(sent[0].size(), 28u);
  EXPECT_EQ(sent[0][24], 2);
  EXPECT_EQ(sent[0][26], 1);

  // The second device is attached by hand so that session stays on the first one.
  int other = -1;
  dsc_device d;
  d.apid = silent.apid;
  std::memcpy(d.mac, silent.mac.data(), 6);
  d.address = Ip("10.77.0.11");
  d.flags = kFlagDirected;
  ASSERT_EQ(dsc_Attach(&d, &other), kOk);
  ASSERT_EQ(dsc_SetTimeout(other, 300, -1), kOk);
  // Filled with a visible character, so that the zero found after the failed call must have been
  // written by it.
  std::memset(serial.text, 'x', sizeof serial.text);
  EXPECT_EQ(dsc_GetSerialNumber(other, &serial), kTimeout);
  EXPECT_EQ(serial.text[0], 0);    // cleared before asking
  // One request from the first device and one from this one.
  EXPECT_EQ(Udp(122).size(), 2u);  // one try, not fifteen
  // The single try belongs to this call alone: the slot's retry count must still read 15
  // afterwards.
  std::uint32_t timeout = 0, retries = 0;
  ASSERT_EQ(dsc_GetTimeout(other, &timeout, &retries), kOk);
  EXPECT_EQ(retries, 15u);
}

// The device's mask, made here with the library rather than the client.
std::vector<std::uint8_t> MaskedCommunity(const std::string& community, const std::array<std::uint8_t, 6>& mac) {
  unsigned char digest[16];
  unsigned int n = 0;
  // The pad is the MD5 of the six MAC bytes, used not as 16 raw bytes but as its 32 lowercase hex
  // digits.
  EVP_Digest(mac.data(), 6, digest, &n, EVP_md5(), nullptr);
  char hex[33];
  // The size 3 covers two digits and a terminator. Each round overwrites the terminator of the one
  // before, and the last lands in hex[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  std::vector<std::uint8_t> field(40, 0xee);  // bytes past the mask are junk
  for (int i = 0; i < 32; ++i) {
    // Past the end of the text a zero is masked, so the field shows the bare hex digit there.
    // "public-ro" has nine characters, so bytes 9 to 31 are pure pad.
    char c = i < static_cast<int>(community.size()) ? community[static_cast<std::size_t>(i)] : 0;
    field[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c ^ hex[i]);
  }
  return field;
}

// Bit 0x20 of the kernel flags decides whether the client unmasks the community. Both rounds serve
// the same masked bytes and differ in that flag alone, on one session.
TEST_F(GatewayReads, SnmpCommunityByKernelFlag) {
  for (std::uint8_t flags : {0x20, 0x00}) {
    auto g = Gateway("10.77.0.10", 1);
    std::vector<std::uint8_t> body(164, 0);
    body[0] = 1;
    auto masked = MaskedCommunity("public-ro", g.mac);
    std::copy(masked.begin(), masked.end(), body.begin() + 4);
    // On the wire the location is at 44 and the contact at 84; the caller's record has the two
    // swapped.
    std::memcpy(&body[44], "the-location", 12);
    std::memcpy(&body[84], "the-contact", 11);
    std::memcpy(&body[124], "10.0.0.9", 8);
    g.udp_body[40] = body;
    g.udp_body[22] = std::vector<std::uint8_t>(16, 0);
    g.udp_body[22][12] = flags;
    sim.reset();
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
    // First round only: adding the same address to the interface a second time would fail, and the
    // session carries over.
    if (session < 0) {
      ASSERT_EQ(lab.Far("ip addr add 10.77.0.10/24 dev kf0"), 0);
      Attach(g);
    }
    std::uint8_t record[164];
    std::memset(record, 0x55, sizeof record);
    ASSERT_EQ(dsc_GetSNMP(session, record), kOk) << int(flags);
    EXPECT_EQ(record[0], 1);
    EXPECT_STREQ(reinterpret_cast<char*>(record + 44), "the-contact");
    EXPECT_STREQ(reinterpret_cast<char*>(record + 84), "the-location");
    EXPECT_STREQ(reinterpret_cast<char*>(record + 124), "10.0.0.9");
    if (flags) {
      EXPECT_STREQ(reinterpret_cast<char*>(record + 4), "public-ro");
      for (int i = 36; i < 44; ++i) EXPECT_EQ(record[i], 0) << i;
    } else {
      // Without the flag the 40 bytes pass through as they came, junk included.
      EXPECT_EQ(std::memcmp(record + 4, masked.data(), 40), 0);
    }
  }
}

TEST_F(GatewayReads, RefusalEndsAtOnce) {
  auto g = Gateway("10.77.0.10", 1);
  g.refuse = true;
  g.udp_body[34] = {255, 255, 255, 0};
  Start({g});
  Attach(g);
  std::uint32_t v = 0;
  EXPECT_EQ(dsc_GetNetmask(session, 1, &v), kFailed);
  // The default of 15 tries is in force, so a single request shows that a refusal is not retried.
  EXPECT_EQ(Udp(34).size(), 1u);
}

// Builds a list reply: a little-endian 16-bit count, then n * entry bytes rising from 1 and
// wrapping at 256. Counted(5, 2) gives 5, 0, 1, 2 and so on to 10.
std::vector<std::uint8_t> Counted(std::uint16_t n, std::size_t entry) {
  std::vector<std::uint8_t> r{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  for (std::size_t i = 0; i < n * entry; ++i) r.push_back(static_cast<std::uint8_t>(i + 1));
  return r;
}

// A list's key and the size of one of its items in bytes.
struct ListCase {
  std::uint16_t key;
  std::size_t entry;
};

// Lists within the caller's maximum are copied; a longer one gives 0 (API
// -1) with the count stored and the items untouched.
TEST_F(GatewayReads, FamilyListsKeepToTheCallersMaximum) {
  constexpr ListCase kCases[] = {{5, 2}, {7, 134}, {8, 194}, {10, 2}, {13, 4}};
  auto fits = Gateway("10.77.0.10", 1);
  auto over = Gateway("10.77.0.11", 2);
  for (const auto& c : kCases) {
    fits.family_body[c.key] = Counted(5, c.entry);
    over.family_body[c.key] = Counted(7, c.entry);
  }
  Start({fits, over});
  Attach(fits);
  // The next Attach overwrites session.
  const int within = session;
  Attach(over);
  const int beyond = session;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    legacy::dsc_family_request request;
    request.klass = 2;
    request.sub = c.key;
    // The maximum counts items, not bytes: five fit under it and seven do not, while the buffer is
    // 6 * entry bytes.
    request.first_size = 6;
    std::uint16_t count = 0;
    std::vector<std::uint8_t> items(6 * c.entry, 0xee);
    legacy::dsc_family_outputs outputs;
    outputs.first = &count;
    outputs.second = items.data();
    ASSERT_EQ(dsc_GetFamily(within, request, outputs), kOk);
    EXPECT_EQ(count, 5);
    const auto expect = Counted(5, c.entry);
    EXPECT_TRUE(std::equal(expect.begin() + 2, expect.end(), items.begin()));
    // The sixth item's place stays as it was, so only what the reply counted is copied.
    EXPECT_EQ(items[5 * c.entry], 0xee);

    std::fill(items.begin(), items.end(), 0xee);
    // Calls the layer under dsc_GetFamily to see the transport result itself; the public call
    // below turns the same outcome into kFailed.
    EXPECT_EQ(dsc_ReadFamily(*AttachedSession(beyond)->device, AttachedSession(beyond)->timing, request, outputs),
              kTransportFailed);
    EXPECT_EQ(count, 7);
    EXPECT_TRUE(std::all_of(items.begin(), items.end(), [](std::uint8_t b) { return b == 0xee; }));
    EXPECT_EQ(dsc_GetFamily(beyond, request, outputs), kFailed);
  }
  // Each request carries the key header and the maximum at 28.
  auto sent = Udp(122);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].size(), 30u);
  EXPECT_EQ(std::vector<std::uint8_t>(sent[0].begin() + 20, sent[0].end()),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 5, 0, 6, 0}));
}

TEST_F(GatewayReads, FamilyNotificationTextsKeepToTheirMaxima) {
  auto g = Gateway("10.77.0.10", 1);
  auto h = Gateway("10.77.0.11", 2);
  // Each text follows its own little-endian 16-bit length.
  g.family_body[4] = {2, 0, 'h', 'i', 3, 0, 'b', 'a', 'd'};
  // 241 is one more than the maximum of 240 asked for below.
  h.family_body[4] = {241, 0};
  h.family_body[4].resize(2 + 241, 'x');
  h.family_body[4].insert(h.family_body[4].end(), {1, 0, 'y'});
  Start({g, h});
  legacy::dsc_family_request request;
  request.klass = 2;
  request.sub = 4;
  request.first_size = 240;
  request.second_size = 240;
  std::vector<char> login(240, '.'), failure(240, '.');
  std::uint16_t lengths[2] = {};
  legacy::dsc_family_outputs outputs;
  outputs.first = login.data();
  outputs.second = failure.data();
  outputs.lengths = lengths;
  Attach(g);
  ASSERT_EQ(dsc_GetFamily(session, request, outputs), kOk);
  EXPECT_EQ(lengths[0], 2);
  EXPECT_EQ(lengths[1], 3);
  // The dot after the text shows that no terminator is added; the caller has to use the lengths.
  EXPECT_EQ(std::string(login.data(), 3), "hi.");
  EXPECT_EQ(std::string(failure.data(), 4), "bad.");
  auto sent = Udp(122);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(sent[0].begin() + 20, sent[0].end()),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 4, 0, 240, 0, 240, 0}));

  std::fill(login.begin(), login.end(), '.');
  std::fill(failure.begin(), failure.end(), '.');
  Attach(h);
  // One text over its maximum stops both: its length is reported, but not even the short second
  // text is copied.
  EXPECT_EQ(dsc_GetFamily(session, request, outputs), kFailed);
  EXPECT_EQ(lengths[0], 241);
  EXPECT_TRUE(std::all_of(login.begin(), login.end(), [](char c) { return c == '.'; }));
  EXPECT_TRUE(std::all_of(failure.begin(), failure.end(), [](char c) { return c == '.'; }));
}

TEST_F(GatewayReads, FamilyRecords) {
  auto g = Gateway("10.77.0.10", 1);
  g.family_body[3] = {0x34, 0x12};
  // A packed record of ten bytes: 16 bits, then two 32-bit values at offsets 2 and 6.
  g.family_body[6] = {1, 0, 5, 0, 0, 0, 60, 0, 0, 0};
  g.family_body[11] = std::vector<std::uint8_t>(648, 0x5a);
  g.family_body[11][647] = 2;
  Start({g});
  Attach(g);
  legacy::dsc_family_request request;
  request.klass = 2;
  std::uint16_t value = 0, enable = 0;
  std::uint32_t retries = 0, lockout = 0;
  legacy::dsc_family_outputs outputs;
  outputs.first = &value;
  request.sub = 3;
  ASSERT_EQ(dsc_GetFamily(session, request, outputs), kOk);
  EXPECT_EQ(value, 0x1234);
  request.sub = 6;
  outputs = {&enable, &retries, &lockout};
  ASSERT_EQ(dsc_GetFamily(session, request, outputs), kOk);
  EXPECT_EQ(enable, 1);
  EXPECT_EQ(retries, 5u);
  EXPECT_EQ(lockout, 60u);
  std::vector<std::uint8_t> agent(648, 0);
  request.sub = 11;
  // Assigning a fresh set also clears the pointers left from the previous key.
  outputs = {agent.data()};
  ASSERT_EQ(dsc_GetFamily(session, request, outputs), kOk);
  EXPECT_EQ(agent, g.family_body[11]);
  // Keys without a read send nothing.
  const auto before = Udp(122).size();
  // Key 1 is the one dsc_GetSerialNumber asks for, yet it cannot be read through this call.
  for (std::uint16_t key : {1, 2, 9, 12, 14}) {
    request.sub = key;
    EXPECT_EQ(dsc_GetFamily(session, request, outputs), kFailed) << key;
  }
  EXPECT_EQ(Udp(122).size(), before);
  // Key 3 has no maximum to send, so the request ends after the key header.
  EXPECT_EQ(Udp(122)[0].size(), 28u);
}

}  // namespace
}  // namespace plugins::gateway
