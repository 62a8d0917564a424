#pragma once
// Stand-in protocol gateways of the older generation for tests: they answer
// the search and UDP reads on port 4800, each gateway from its own address,
// inside the far namespace of a NetLab. Replies are laid out here from the
// wire tables, independently of the client's code.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"

namespace plugins::testing {

struct GatewayDevice {
  std::string address;  // the address it answers from
  std::string lan1;     // LAN1 as reported; empty: `address`
  std::string lan2;     // LAN2 as reported; empty: none
  std::array<std::uint8_t, 6> mac{};   // of the answering interface
  std::array<std::uint8_t, 6> mac2{};  // LAN2
  std::uint32_t apid = 0;
  std::uint16_t hwid = 0;

  // Switches.
  bool silent = false;
  bool refuse = false;          // replies carry status 4
  std::size_t reply_size = 40;  // bytes of a search reply
  bool ignore_listing = false;  // answers even when the search lists it

  // Reply bytes of UDP reads from offset 20, by command.
  std::map<std::uint8_t, std::vector<std::uint8_t>> udp_body;
};

struct GatewayRequest {
  std::string to;  // destination address as text
  std::vector<std::uint8_t> bytes;
};

class GatewaySimulator {
 public:
  GatewaySimulator(const common::testing::NetLab& lab, std::vector<GatewayDevice> devices);
  ~GatewaySimulator();
  GatewaySimulator(const GatewaySimulator&) = delete;
  GatewaySimulator& operator=(const GatewaySimulator&) = delete;

  // Empty when the ports were opened, else what failed.
  std::string error() const;
  std::vector<GatewayRequest> requests() const;

 private:
  void Serve(std::stop_token stop, const common::testing::NetLab* lab);
  void OnDatagram(int fd);

  mutable std::mutex lock_;  // guards everything below but thread_
  std::vector<GatewayDevice> devices_;
  std::vector<GatewayRequest> requests_;
  std::string error_;
  bool ready_ = false;
  std::jthread thread_;
};

}  // namespace plugins::testing
