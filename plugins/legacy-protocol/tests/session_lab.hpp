#pragma once
// A lab with one attached session per case: the device is searched for,
// attached, and its requests are read back from the stand-in.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"
#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/search.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/legacy-protocol/tests/lab.hpp"

namespace plugins::legacy {

inline plugins::testing::LegacyDevice MainDevice(const char* address, std::uint8_t id) {
  plugins::testing::LegacyDevice d;
  d.address = address;
  d.apid = 0x0a0b0c00u + id;
  d.hwid = id;
  d.mac1 = {0x00, 0x90, 0xe8, 0x00, 0x00, id};
  d.password = "sixteen-chars-pw";
  return d;
}

inline plugins::testing::LegacyDevice SecondDevice(const char* address, std::uint8_t id) {
  plugins::testing::LegacyDevice d = MainDevice(address, id);
  d.second_set = true;
  d.number = 0x0207;
  d.challenge = 0x31415926;
  return d;
}

class SessionLab : public LegacyLab {
 protected:
  void SetUp() override {
    LegacyLab::SetUp();
    ASSERT_EQ(dsc_Init(), 1);
  }
  void TearDown() override {
    for (int i = 0; i < kSessionCount; ++i) {
      if (AttachedSession(i)) dsc_Detach(i);
    }
  }
  // Starts the devices, finds the first by broadcast and attaches it with
  // short waits.
  int Attach(std::vector<plugins::testing::LegacyDevice> devices, const char* address = "255.255.255.255") {
    // The temporary neighbour entries must name the far link's real MAC.
    for (auto& d : devices) {
      d.mac1 = FarMac();
      if (!d.lan2.empty()) d.mac2 = FarMac();
    }
    Start(std::move(devices));
    dsc_SetSearchTimeout(1000, 1);
    seen = Seen{};
    EXPECT_EQ(dsc_EnumSearch(2, address, Collect), kOk);
    EXPECT_EQ(seen.devices.size(), 1u);
    int handle = -1;
    if (seen.devices.empty()) return handle;
    EXPECT_EQ(dsc_Attach(&seen.devices[0], &handle), kOk);
    dsc_SetTimeout(handle, 300, 2);
    // Search requests may still be arriving.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim->ClearRequests();
    return handle;
  }
  // The requests one port saw, in order.
  std::vector<std::vector<std::uint8_t>> Sent(std::uint16_t port) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& r : sim->requests()) {
      if (r.port == port) out.push_back(r.bytes);
    }
    return out;
  }
  plugins::testing::LegacyDevice Device() { return sim->Snapshot(0); }
};

}  // namespace plugins::legacy
