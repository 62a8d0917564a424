#pragma once
// The network of the end-to-end tests: the test's own namespace is the host
// (10.77.0.1/24 on kh0), the far namespace holds the stand-in gateways on kf0.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/netlab.hpp"
#include "plugins/gateway-protocol/device.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/testing/gateway_sim.hpp"

namespace plugins::gateway {

inline std::uint32_t Ip(const char* text) { return inet_addr(text); }

// What the search callback saw; the callback is a plain function.
struct Seen {
  std::vector<dsc_device> devices;
  int nulls = 0;
  int answer = 1;       // for devices
  int null_answer = 1;  // for the end of a round
};
inline Seen seen;
inline int Collect(const dsc_device* d) {
  if (!d) {
    ++seen.nulls;
    return seen.null_answer;
  }
  seen.devices.push_back(*d);
  return seen.answer;
}

inline plugins::testing::GatewayDevice Gateway(const char* address, std::uint8_t id) {
  plugins::testing::GatewayDevice d;
  d.address = address;
  d.apid = 0x80001200u + id;
  d.hwid = static_cast<std::uint16_t>(0x0100 + id);
  d.mac = {0x00, 0x90, 0xe8, 0x00, 0x00, id};
  return d;
}

class GatewayLab : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = Seen{};
    ASSERT_EQ(lab.error(), "");
    ASSERT_TRUE(lab.Link("kh0", "kf0"));
    ASSERT_EQ(common::testing::Shell("ip addr add 10.77.0.1/24 dev kh0"), 0);
    ASSERT_EQ(lab.Far("ip addr add 10.77.0.2/24 dev kf0"), 0);
    // The client reads the host's addresses when it starts.
    ASSERT_TRUE(dsc_Startup());
  }

  void Start(std::vector<plugins::testing::GatewayDevice> devices) {
    for (const auto& d : devices) ASSERT_EQ(lab.Far("ip addr add " + d.address + "/24 dev kf0"), 0) << d.address;
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::move(devices));
    ASSERT_EQ(sim->error(), "");
  }

  common::testing::NetLab lab;
  std::unique_ptr<plugins::testing::GatewaySimulator> sim;
};

}  // namespace plugins::gateway
