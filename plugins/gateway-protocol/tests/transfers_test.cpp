// Transfers against stand-in gateways.
#include "plugins/gateway-protocol/transfers.hpp"

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/login.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"

namespace plugins::gateway {
namespace {

class GatewayTransfers : public GatewayLab {
 protected:
  void Begin(std::size_t image, std::size_t stop_after = SIZE_MAX) {
    auto g = Gateway("10.77.0.10", 1);
    g.password = "pw";
    for (std::size_t i = 0; i < image; ++i) g.config_image.push_back(static_cast<std::uint8_t>(i * 7));
    g.stop_after = stop_after;
    Start({g});
    dsc_device d;
    d.apid = g.apid;
    std::memcpy(d.mac, g.mac.data(), 6);
    d.address = Ip("10.77.0.10");
    d.flags = kFlagDirected;
    ASSERT_EQ(dsc_Attach(&d, &session), kOk);
    ASSERT_EQ(dsc_SetTimeout(session, 200, 2), kOk);
    ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  }
  int session = -1;
};

TEST_F(GatewayTransfers, ExportKeepsWhatFitsAndDrainsTheRest) {
  Begin(3000);
  std::vector<std::uint8_t> buffer(101, 0xaa);
  std::uint32_t total = 0;
  EXPECT_EQ(dsc_ExportConfig(session, buffer.data(), 100, &total), kOk);
  EXPECT_EQ(total, 3000u);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(i * 7)) << i;
  EXPECT_EQ(buffer[100], 0xaa);
  // The connection holds nothing of the old image: the next export starts clean.
  std::vector<std::uint8_t> whole(4000);
  EXPECT_EQ(dsc_ExportConfig(session, whole.data(), 4000, &total), kOk);
  EXPECT_EQ(total, 3000u);
  EXPECT_EQ(whole[2999], static_cast<std::uint8_t>(2999 * 7));
}

TEST_F(GatewayTransfers, ExportArgumentsAndAStoppedStream) {
  Begin(3000, 1000);
  std::vector<std::uint8_t> buffer(5000);
  std::uint32_t total = 0;
  EXPECT_EQ(dsc_ExportConfig(session, nullptr, 10, &total), kBadArgument);
  EXPECT_EQ(dsc_ExportConfig(session, buffer.data(), 0, &total), kBadArgument);
  EXPECT_EQ(dsc_ExportConfig(session, buffer.data(), 5000, &total), kTimeout);
  EXPECT_EQ(total, 3000u);
  ASSERT_EQ(dsc_Logout(session), kOk);
  EXPECT_EQ(dsc_ExportConfig(session, buffer.data(), 10, &total), kNotLoggedIn);
}

}  // namespace
}  // namespace plugins::gateway
