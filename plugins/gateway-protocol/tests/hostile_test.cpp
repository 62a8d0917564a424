// Hostile peers on the gateways' link: answers to a request sent to one
// device that come from someone else.
#include <cstring>
#include <span>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"
#include "plugins/gateway-protocol/transport.hpp"
#include "plugins/testing/impostor.hpp"

namespace plugins::gateway {
namespace {

class GatewayHostile : public GatewayLab {};

// A forged answer (or a forged refusal) from another address than the one
// asked is not taken for the device's.
TEST_F(GatewayHostile, AnswersFromAnotherAddressThanTheOneAskedAreIgnored) {
  ASSERT_EQ(lab.Far("ip addr add 10.77.0.10/24 dev kf0"), 0);
  struct Case {
    const char* name;
    std::uint8_t forged_status;
  } cases[] = {{"forged answer", 0}, {"forged refusal", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> forged(24, 0xee), real(24, 0x11);
    forged[0] = real[0] = 0x80 | 0x21;
    forged[1] = c.forged_status;
    real[1] = 0;
    // The neighbour answers first; both answers carry the request's id.
    plugins::testing::Impostor impostor(
        lab, kDeviceUdpPort, forged, real,
        [](std::span<const std::uint8_t> asked, std::vector<std::uint8_t>& forged_answer,
           std::vector<std::uint8_t>& real_answer) {
          if (asked.size() < 8) return false;
          std::memcpy(forged_answer.data() + 4, asked.data() + 4, 4);
          std::memcpy(real_answer.data() + 4, asked.data() + 4, 4);
          return true;
        });
    ASSERT_TRUE(impostor.bound());
    dsc_socket_set set;
    ASSERT_EQ(set.Open({}), kTransportOk);
    std::vector<std::uint8_t> request(20, 0);
    request[0] = 0x21;
    request[4] = 7;
    std::uint8_t reply[64] = {};
    dsc_timing timing;
    timing.timeout = 2000;
    timing.retries = 1;
    dsc_reply info;
    ASSERT_EQ(dsc_UdpRequest(set, Ip("10.77.0.10"), request, reply, timing, &info), kTransportOk);
    EXPECT_EQ(info.sender, Ip("10.77.0.10"));
    EXPECT_EQ(info.length, 24u);
    EXPECT_EQ(reply[8], 0x11);
  }
}

}  // namespace
}  // namespace plugins::gateway
