#pragma once
// Stand-in managed switches for tests: the broadcast search on UDP 4000 and
// the get-info and command exchanges on TCP 4000, each switch at its own
// address, inside the far namespace of a NetLab. Replies are laid out here
// from the wire tables, independently of the plug-in's encoder. The far
// namespace's kernel answers the echo requests of the sweep.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"

namespace plugins::testing {

using Bytes = std::vector<std::uint8_t>;

struct SimSwitch {
  std::string address;
  std::array<std::uint8_t, 6> mac{};
  std::string model = "SW-16";
  std::uint16_t serial = 1;
  std::uint16_t status = 0;
  std::string info;  // get-info text; empty: made from model, MAC and serial
  std::string user = "admin";
  std::string password = "secret";
  std::array<std::uint8_t, 4> id{0x11, 0x22, 0x33, 0x44};
  Bytes config;  // what an export sends

  // Faults. An empty reply override means the normal reply.
  bool silent = false;             // no search answer
  std::size_t answer_size = 64;    // search answer length
  bool wrong_search_id = false;
  Bytes info_head;                 // get-info header in place of 21 + length
  bool info_split = false;         // header and text in separate segments, header split too
  int info_close_after = -1;       // close after this many text bytes
  Bytes id_reply, login_reply, export_head, first_reply, final_reply, password_reply, save_reply, network_reply;
  bool export_stall = false;       // the export header and then nothing
  bool final_silent = false;       // no final answer after a transfer
  bool final_close = false;        // close in place of the final answer
  bool reset_on_network = false;   // reset the connection in place of the set-network reply
  bool tcp_silent = false;         // accept and never answer
  int info_delay_ms = 0;           // before the get-info reply
  bool segmented = false;          // command replies in two segments
  int final_delay_ms = 0;          // before the final answer of a transfer
  int drip_ms = 0;                 // every byte sent on TCP alone, this far apart
};

struct SimMessage {
  std::string to;   // the switch's address
  std::uint8_t code = 0;
  Bytes bytes;      // the request as received, code included
  Bytes file;       // data that followed an import or upgrade request
};

struct SimDatagram {
  std::string from;
  Bytes bytes;
};

class SwitchSimulator {
 public:
  SwitchSimulator(const common::testing::NetLab& lab, std::vector<SimSwitch> switches);
  ~SwitchSimulator();
  SwitchSimulator(const SwitchSimulator&) = delete;
  SwitchSimulator& operator=(const SwitchSimulator&) = delete;

  std::string error() const;
  std::vector<SimMessage> messages() const;
  std::vector<SimDatagram> datagrams() const;
  // Connections accepted so far.
  int connections() const;

 private:
  void Serve(std::stop_token stop, const common::testing::NetLab* lab);
  void OnDatagram(int fd);
  void Connection(std::stop_token stop, int fd);
  const SimSwitch* Find(std::uint32_t address) const;
  void Record(SimMessage m);

  mutable std::mutex lock_;  // guards messages_, datagrams_, error_, connections_, workers_
  std::vector<SimSwitch> switches_;
  std::vector<SimMessage> messages_;
  std::vector<SimDatagram> datagrams_;
  std::string error_;
  bool ready_ = false;
  int connections_ = 0;
  std::vector<std::jthread> workers_;
  std::jthread thread_;
};

}  // namespace plugins::testing
