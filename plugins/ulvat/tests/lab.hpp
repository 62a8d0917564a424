#pragma once
// The network of the end-to-end tests: the test's own namespace is the host
// (10.77.0.1/16 on kh0), the far namespace holds the stand-in gateways on
// kf0; a stand-in secure gateway listens on the host's loopback. The
// plug-in is the shared library itself, loaded with dlopen once the network
// is laid out (the gateway client reads the host's addresses when the
// library loads).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/tempdir.hpp"
#include "plugins/testing/gateway_sim.hpp"
#include "plugins/testing/secure_device_sim.hpp"
#include "plugins/ulvat/exports.hpp"
#include "plugins/ulvat/models.hpp"

namespace plugins::ulvat {

inline std::uint32_t Ip(const char* text) { return inet_addr(text); }

// What the result functions saw; they are plain functions.
struct Seen {
  std::mutex lock;
  std::vector<std::string> texts;
};
inline Seen seen;
inline void OnText(const char* text, int length) {
  std::lock_guard l(seen.lock);
  seen.texts.emplace_back(text, static_cast<std::size_t>(length));
}
inline std::vector<std::string> Texts() {
  std::lock_guard l(seen.lock);
  return seen.texts;
}

inline std::string MacText(const plugins::testing::GatewayDevice& d) {
  char text[13];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", d.mac[0], d.mac[1], d.mac[2], d.mac[3], d.mac[4],
                d.mac[5]);
  return text;
}

class UlvatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard l(seen.lock);
      seen.texts.clear();
    }
    ASSERT_EQ(lab.error(), "");
    ASSERT_TRUE(lab.Link("kh0", "kf0"));
    ASSERT_EQ(common::testing::Shell("ip addr add 10.77.0.1/16 dev kh0"), 0);
    ASSERT_EQ(lab.Far("ip addr add 10.77.0.2/16 dev kf0"), 0);
    std::string mac = lab.FarOutput("ip -o link show kf0 | sed -n 's/.*link.ether \\([0-9a-f:]*\\).*/\\1/p'");
    unsigned b[6] = {};
    ASSERT_EQ(std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), 6) << mac;
    for (int i = 0; i < 6; ++i) far_mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b[i]);
    ca = std::make_unique<plugins::testing::TestCa>(dir.path().string());
    std::string secure = (dir / "secure.json").string();
    std::ofstream(secure) << "{\"ca_file\":\"" << ca->anchor_file() << "\",\"request_timeout_ms\":3000}";
    ::chmod(secure.c_str(), 0600);
    ::setenv("TESSVO_SECURE_SETTINGS", secure.c_str(), 1);
    // Short waits, so that silent gateways fail within a test's time.
    std::string own = (dir / "ulvat.json").string();
    std::ofstream(own) << R"({"session_timeout_ms":300,"session_retries":2,"restart_pause_ms":100,
                               "restart_wait_ms":4000,"import_wait_ms":100,"upload_wait_cap_ms":8000,
                               "snmp_text_constant":"lab-snmp-key-016",
                               "version2_constant":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})";
    ::chmod(own.c_str(), 0600);
    ::setenv("ULVAT_DRAVEL_64_SETTINGS", own.c_str(), 1);
    handle = dlopen(ULVAT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    ASSERT_EQ(Fn<decltype(dll_initialize)>("dll_initialize")(), 0);
  }

  // A gateway of a model of the table (row `row`), answering every read the
  // plug-in makes. It answers with the far link's MAC, which the temporary
  // neighbour entries of the exchanges name; gateways of one test differ by
  // model.
  plugins::testing::GatewayDevice Gateway(const char* address, std::uint8_t id, std::size_t row = 0) {
    const ModelInfo& m = ModelTable()[row];
    plugins::testing::GatewayDevice d;
    d.address = address;
    d.apid = m.apid;
    d.hwid = m.hwid;
    d.mac = far_mac;
    d.mac2 = {0x00, 0x90, 0xe8, 0x0a, 0xbd, id};
    d.password = "secret1";
    d.udp_body[35] = {10, 77, 0, 254};                              // gateway
    d.udp_body[34] = {255, 255, 0, 0};                              // netmask
    d.udp_body[39] = {8, 8, 8, 8, 1, 1, 1, 1};                      // DNS
    d.udp_body[22] = {0, 0, 3, 1, 0, 0, 0, 0, 0x39, 0x30, 0, 0, 1, 0, 0, 0};  // V1.3, serial 12345, server
    d.udp_body[36] = {1};                                           // IP configuration
    std::vector<std::uint8_t> snmp(164, 0);
    std::memcpy(snmp.data() + 44, "hall 2", 6);  // the location, sent before the contact
    std::memcpy(snmp.data() + 84, "ops desk", 8);
    d.udp_body[40] = snmp;
    d.udp_body[28] = {60, 0, 0, 0, 1, 0, 0, 0};  // time zone
    d.udp_body[16] = {'g', 'w', '-', static_cast<std::uint8_t>('0' + id % 10), 0};
    d.family_body[1] = std::vector<std::uint8_t>{'S', 'N', '0', '0', '0', '0', '0', '0', '0', '0', '0', static_cast<std::uint8_t>('0' + id % 10)};
    // Security information of the newer series; HTTPS capable.
    d.udp_body[3] = SecurityBody({0, 0, 1, 0}, "SecurityView\tVRK4180V1\r\nEncryptionVer\tV0\r\n");
    // The build date 2025-12-07 by whichever read the model's flags choose:
    // commands 90 and 91 from offset 20, command 92 as its record's last word.
    BuildDate(d, {7, 12, 25, 20});
    return d;
  }

  // A command 3 reply from offset 20: total length, the binary part's
  // length and bytes, three spare bytes, then the text.
  static std::vector<std::uint8_t> SecurityBody(std::vector<std::uint8_t> binary, const std::string& text) {
    const std::size_t total = binary.size() + 6 + text.size();
    std::vector<std::uint8_t> body{static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8),
                                   static_cast<std::uint8_t>(binary.size())};
    body.insert(body.end(), binary.begin(), binary.end());
    body.insert(body.end(), 3, 0);
    body.insert(body.end(), text.begin(), text.end());
    return body;
  }

  static void BuildDate(plugins::testing::GatewayDevice& d, std::array<std::uint8_t, 4> date) {
    d.sub_body[{90, 9}] = std::vector<std::uint8_t>(date.begin(), date.end());
    d.sub_body[{91, 41}] = std::vector<std::uint8_t>(date.begin(), date.end());
    std::vector<std::uint8_t> record(16, 0xee);
    std::copy(date.begin(), date.end(), record.begin() + 12);
    d.sub_body[{92, 1}] = record;
  }

  template <typename F>
  F* Fn(const char* name) {
    auto* f = reinterpret_cast<F*>(dlsym(handle, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
#define ULVAT(name) Fn<decltype(::name)>(#name)

  void Start(std::vector<plugins::testing::GatewayDevice> devices) {
    for (const auto& d : devices) ASSERT_EQ(lab.Far("ip addr add " + d.address + "/16 dev kf0"), 0) << d.address;
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::move(devices));
    ASSERT_EQ(sim->error(), "");
  }

  std::unique_ptr<plugins::testing::SecureDeviceSim> StartSecure(plugins::testing::SecureDeviceConfig config) {
    auto s = std::make_unique<plugins::testing::SecureDeviceSim>(*ca, std::move(config));
    EXPECT_EQ(s->error(), "");
    return s;
  }

  std::string LastError() { return ULVAT(getLastError)(); }

  // Records the gateway at its address by a directed search.
  void Find(const char* address) { ASSERT_NE(ULVAT(search_device_ex)(Ip(address), 0), nullptr); }

  // A secure gateway on the host's loopback, recorded by a list search.
  std::unique_ptr<plugins::testing::SecureDeviceSim> FindSecure(const char* model = "Dravel RK-6100") {
    plugins::testing::SecureDeviceConfig config;
    config.model = model;
    auto s = StartSecure(config);
    const char* list[] = {"127.0.0.1"};
    EXPECT_EQ(ULVAT(dll_unicast_search_list)(nullptr, list, 1, 1, 0), 0);
    return s;
  }

  // TCP command codes the gateways received, in order.
  std::vector<int> TcpCodes() const {
    std::vector<int> out;
    for (const auto& r : sim->requests()) {
      if (r.tcp && !r.bytes.empty()) out.push_back(r.bytes[0]);
    }
    return out;
  }

  common::testing::NetLab lab;
  common::testing::TempDir dir;
  std::unique_ptr<plugins::testing::TestCa> ca;
  void* handle = nullptr;
  std::array<std::uint8_t, 6> far_mac{};
  std::unique_ptr<plugins::testing::GatewaySimulator> sim;
};

}  // namespace plugins::ulvat
