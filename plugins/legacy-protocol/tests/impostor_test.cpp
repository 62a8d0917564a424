// A neighbour on the devices' link that answers a request sent to another
// device before that device does.
#include "plugins/testing/impostor.hpp"

#include <vector>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/search.hpp"
#include "plugins/legacy-protocol/socket_set.hpp"
#include "plugins/legacy-protocol/tests/lab.hpp"
#include "plugins/legacy-protocol/transport.hpp"

namespace plugins::legacy {
namespace {

class LegacyImpostor : public LegacyLab {
 protected:
  void SetUp() override {
    LegacyLab::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(dsc_Init(), 1);
    ASSERT_EQ(lab.Far("ip addr add 10.77.0.10/24 dev kf0"), 0);
  }
};

// The replies carry no request id, so a forged one from another address
// would otherwise be taken for the device's.
TEST_F(LegacyImpostor, AnswersFromAnotherAddressThanTheOneAskedAreIgnored) {
  std::vector<std::uint8_t> forged(24, 0xee), real(24, 0x11);
  forged[0] = real[0] = 29 | 0x80;
  forged[1] = real[1] = 0;
  forged[4] = forged[5] = forged[6] = forged[7] = 0;
  real[4] = real[5] = real[6] = real[7] = 0;
  plugins::testing::Impostor impostor(lab, kMainUdpPort, forged, real);
  ASSERT_TRUE(impostor.bound());
  dsc_socket_set set;
  const std::uint32_t locals[] = {Ip("10.77.0.1")};
  ASSERT_EQ(set.Open(locals, true), kTransportOk);
  std::vector<std::uint8_t> request(24, 0);
  request[0] = 29;
  dsc_timing timing{2000, 1, nullptr, nullptr, 60000};
  std::uint8_t reply[28] = {};
  std::size_t received = 0;
  ASSERT_EQ(UdpExchange(kKindMain, set, Ip("10.77.0.10"), request, reply, timing, &received), kTransportOk);
  EXPECT_EQ(received, 24u);
  EXPECT_EQ(reply[8], 0x11);
}

}  // namespace
}  // namespace plugins::legacy
