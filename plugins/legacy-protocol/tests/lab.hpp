#pragma once
// The network of the end-to-end tests: the test's own namespace is the host
// (10.77.0.1/24 on kh0), the far namespace holds the stand-in devices on kf0.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/netlab.hpp"
#include "plugins/legacy-protocol/device.hpp"
#include "plugins/testing/legacy_device_sim.hpp"

namespace plugins::legacy {

inline std::uint32_t Ip(const char* text) { return inet_addr(text); }
inline std::string Text(std::uint32_t a) { return inet_ntoa(in_addr{a}); }

// What the search callback saw; the callback is a plain function.
struct Seen {
  std::vector<dsc_device> devices;
  int nulls = 0;
  int answer = 1;
};
inline Seen seen;
inline int Collect(const dsc_device* d) {
  if (!d) {
    ++seen.nulls;
    return 1;
  }
  seen.devices.push_back(*d);
  return seen.answer;
}

class LegacyLab : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = Seen{};
    ASSERT_EQ(lab.error(), "");
    ASSERT_TRUE(lab.Link("kh0", "kf0"));
    ASSERT_EQ(common::testing::Shell("ip addr add 10.77.0.1/24 dev kh0"), 0);
    // Devices on foreign subnets answer from addresses the host has no
    // route back to.
    ASSERT_EQ(
        common::testing::Shell("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.kh0.rp_filter=0"), 0);
    ASSERT_EQ(lab.Far("ip addr add 10.77.0.2/24 dev kf0"), 0);
    far_mac = lab.FarOutput("ip -o link show kf0 | sed -n 's/.*link.ether \\([0-9a-f:]*\\).*/\\1/p'");
    ASSERT_EQ(far_mac.size(), 18u) << far_mac;
  }

  // Starts the devices, giving each of their addresses to the far link.
  void Start(std::vector<plugins::testing::LegacyDevice> devices) {
    for (const auto& d : devices) {
      for (const auto& a : {d.address, d.lan2}) {
        if (a.empty()) continue;
        std::string prefix = a.rfind("10.77.0.", 0) == 0 ? "/24" : "/32";
        ASSERT_EQ(lab.Far("ip addr add " + a + prefix + " dev kf0"), 0) << a;
      }
    }
    sim = std::make_unique<plugins::testing::LegacySimulator>(lab, std::move(devices));
    ASSERT_EQ(sim->error(), "");
  }

  // The far link's MAC, for devices that must be reached through it.
  std::array<std::uint8_t, 6> FarMac() const {
    std::array<std::uint8_t, 6> mac{};
    unsigned b[6];
    if (std::sscanf(far_mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6) {
      for (int i = 0; i < 6; ++i) mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b[i]);
    }
    return mac;
  }

  common::testing::NetLab lab;
  std::string far_mac;
  std::unique_ptr<plugins::testing::LegacySimulator> sim;
};

}  // namespace plugins::legacy
