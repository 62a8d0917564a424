// UDP reads against stand-in gateways.
#include "plugins/gateway-protocol/operations.hpp"

#include <openssl/evp.h>

#include <cstdio>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"

namespace plugins::gateway {
namespace {

class GatewayReads : public GatewayLab {
 protected:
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
  g.udp_body[22] = {4, 3, 2, 1, 0, 0, 0, 0, 0x39, 0x30, 0, 0, 0x20, 0, 0, 0};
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
  EXPECT_EQ(netmask[0].size(), 22u);
  EXPECT_EQ(netmask[0][20], 255);
  auto dns = Udp(39);
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(dns[0][4], 2);  // the third request of the session
  EXPECT_EQ(dns[0][20], 1);
}

TEST_F(GatewayReads, BadArgumentsSendNothing) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Attach(g);
  std::uint32_t v = 0;
  for (std::int32_t port : {65, -1, 254}) EXPECT_EQ(dsc_GetNetmask(session, port, &v), kBadArgument) << port;
  EXPECT_EQ(dsc_GetNetmask(session, 1, nullptr), kBadArgument);
  EXPECT_EQ(dsc_GetDNS(session, 1, &v, nullptr), kBadArgument);
  EXPECT_EQ(dsc_GetTimeZone(session, nullptr, &v), kBadArgument);
  EXPECT_EQ(dsc_GetNetmask(kSessionCount, 1, &v), kBadArgument);
  EXPECT_EQ(dsc_GetNetmask(session + 1, 1, &v), kBadArgument);  // a free slot
  EXPECT_TRUE(Udp(34).empty());
}

TEST_F(GatewayReads, SilentDeviceGetsEveryRetryWithOneId) {
  auto g = Gateway("10.77.0.10", 1);  // answers nothing but searches
  Start({g});
  Attach(g);
  ASSERT_EQ(dsc_SetTimeout(session, 100, -1), kOk);
  std::uint32_t v = 0xabcd;
  EXPECT_EQ(dsc_GetNetmask(session, 1, &v), kTimeout);
  EXPECT_EQ(v, 0xabcdu);
  auto sent = Udp(34);
  ASSERT_EQ(sent.size(), 15u);
  for (const auto& s : sent) EXPECT_EQ(s, sent[0]);
}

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
  g.udp_body[122] = {1, 0, 0, 0, 2, 0, 1, 0, 'S', 'N', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  auto silent = Gateway("10.77.0.11", 2);
  Start({g, silent});
  Attach(g);
  dsc_serial_number serial;
  ASSERT_EQ(dsc_GetSerialNumber(session, &serial), kOk);
  EXPECT_EQ(std::string(serial.text, 12), "SN0123456789");
  auto sent = Udp(122);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 28u);
  EXPECT_EQ(sent[0][24], 2);
  EXPECT_EQ(sent[0][26], 1);

  int other = -1;
  dsc_device d;
  d.apid = silent.apid;
  std::memcpy(d.mac, silent.mac.data(), 6);
  d.address = Ip("10.77.0.11");
  d.flags = kFlagDirected;
  ASSERT_EQ(dsc_Attach(&d, &other), kOk);
  ASSERT_EQ(dsc_SetTimeout(other, 300, -1), kOk);
  std::memset(serial.text, 'x', sizeof serial.text);
  EXPECT_EQ(dsc_GetSerialNumber(other, &serial), kTimeout);
  EXPECT_EQ(serial.text[0], 0);    // cleared before asking
  EXPECT_EQ(Udp(122).size(), 2u);  // one try, not fifteen
  std::uint32_t timeout = 0, retries = 0;
  ASSERT_EQ(dsc_GetTimeout(other, &timeout, &retries), kOk);
  EXPECT_EQ(retries, 15u);
}

// The device's mask, made here with the library rather than the client.
std::vector<std::uint8_t> MaskedCommunity(const std::string& community, const std::array<std::uint8_t, 6>& mac) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(mac.data(), 6, digest, &n, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  std::vector<std::uint8_t> field(40, 0xee);  // bytes past the mask are junk
  for (int i = 0; i < 32; ++i) {
    char c = i < static_cast<int>(community.size()) ? community[static_cast<std::size_t>(i)] : 0;
    field[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c ^ hex[i]);
  }
  return field;
}

TEST_F(GatewayReads, SnmpCommunityByKernelFlag) {
  for (std::uint8_t flags : {0x20, 0x00}) {
    auto g = Gateway("10.77.0.10", 1);
    std::vector<std::uint8_t> body(164, 0);
    body[0] = 1;
    auto masked = MaskedCommunity("public-ro", g.mac);
    std::copy(masked.begin(), masked.end(), body.begin() + 4);
    std::memcpy(&body[44], "the-location", 12);
    std::memcpy(&body[84], "the-contact", 11);
    std::memcpy(&body[124], "10.0.0.9", 8);
    g.udp_body[40] = body;
    g.udp_body[22] = std::vector<std::uint8_t>(16, 0);
    g.udp_body[22][12] = flags;
    sim.reset();
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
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
  EXPECT_EQ(Udp(34).size(), 1u);
}

}  // namespace
}  // namespace plugins::gateway
