// TCP writes against stand-in gateways.
#include "plugins/gateway-protocol/writes.hpp"

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/login.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"

namespace plugins::gateway {
namespace {

class GatewayWrites : public GatewayLab {
 protected:
  void Begin(std::uint8_t status) {
    auto g = Gateway("10.77.0.10", 1);
    g.password = "pw";
    g.tcp_status = status;
    Start({g});
    dsc_device d;
    d.apid = g.apid;
    d.hwid = g.hwid;
    std::memcpy(d.mac, g.mac.data(), 6);
    d.address = Ip("10.77.0.10");
    d.local_address = Ip("10.77.0.1");
    d.flags = kFlagDirected;
    ASSERT_EQ(dsc_Attach(&d, &session), kOk);
    ASSERT_EQ(dsc_SetTimeout(session, 300, 2), kOk);
  }
  std::vector<std::vector<std::uint8_t>> Tcp(std::uint8_t command) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : sim->requests()) {
      if (r.tcp && r.bytes[0] == command) out.push_back(r.bytes);
    }
    return out;
  }
  int session = -1;
};

TEST_F(GatewayWrites, SettingsOfAPort) {
  Begin(1);
  EXPECT_EQ(dsc_SetNetmask(session, 1, Ip("255.255.0.0")), kNotLoggedIn);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  EXPECT_EQ(dsc_SetNetmask(session, 255, Ip("255.255.0.0")), kOk);
  EXPECT_EQ(dsc_SetIP(session, 1, Ip("10.77.0.20")), kOk);
  EXPECT_EQ(dsc_SetDNS(session, 2, Ip("8.8.8.8"), Ip("1.1.1.1")), kOk);
  EXPECT_EQ(dsc_SetName(session, "gate"), kOk);
  auto mask = Tcp(34);
  ASSERT_EQ(mask.size(), 1u);
  EXPECT_EQ(mask[0], (std::vector<std::uint8_t>{34, 1, 0, 6, 255, 255, 0, 0, 255, 0}));
  auto dns = Tcp(39);
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(dns[0], (std::vector<std::uint8_t>{39, 1, 0, 12, 2, 0, 0, 0, 8, 8, 8, 8, 1, 1, 1, 1}));
  auto name = Tcp(16);
  ASSERT_EQ(name.size(), 1u);
  EXPECT_EQ(name[0].size(), 44u);
  EXPECT_EQ(name[0][4], 'g');
}

TEST_F(GatewayWrites, RefusedArgumentsSendNothing) {
  Begin(1);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  const std::string long_name(41, 'n');
  struct Case {
    const char* what;
    int result;
  } cases[] = {
      {"ip .0", dsc_SetIP(session, 1, Ip("10.77.0.0"))},
      {"ip .255", dsc_SetIP(session, 1, Ip("10.77.0.255"))},
      {"ip port 65", dsc_SetIP(session, 65, Ip("10.77.0.20"))},
      {"dns port 0", dsc_SetDNS(session, 0, 1, 2)},
      {"mask port -1", dsc_SetNetmask(session, -1, 1)},
      {"name 41", dsc_SetName(session, long_name.c_str())},
      {"name null", dsc_SetName(session, nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, kBadArgument) << c.what;
  for (std::uint8_t command : {16, 33, 34, 39}) EXPECT_TRUE(Tcp(command).empty()) << int(command);
  EXPECT_EQ(dsc_SetIP(session, 1, Ip("10.77.0.1")), kOk);
}

TEST_F(GatewayWrites, DeviceStatusesByTable) {
  struct Case {
    std::uint8_t status;
    int netmask;  // command 34: status 0 is a failure
    int reset;    // command 23
  } cases[] = {{0, kFailed, kFailed}, {251, kBadArgument, kBadArgument}, {252, -9, -9},
               {253, kTimeout, kTimeout}, {254, -7, -7}, {255, -9, -9}, {7, kFailed, kFailed}};
  Begin(1);
  for (const auto& c : cases) {
    sim.reset();
    auto g = Gateway("10.77.0.10", 1);
    g.password = "pw";
    g.tcp_status = c.status;
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
    ASSERT_EQ(dsc_Login(session, "pw"), kOk);
    EXPECT_EQ(dsc_SetNetmask(session, 1, 1), c.netmask) << int(c.status);
    EXPECT_EQ(dsc_SetToFactoryDefault(session), c.reset) << int(c.status);
    // A failed write keeps the login.
    EXPECT_NE(AttachedSession(session)->socket, platform::kInvalidSocket);
  }
}

}  // namespace
}  // namespace plugins::gateway
