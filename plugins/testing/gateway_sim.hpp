#pragma once
// Stand-in protocol gateways of the older generation for tests: they answer
// the search and UDP reads on port 4800, each gateway from its own address,
// inside the far namespace of a NetLab. Replies are laid out here from the
// wire tables, independently of the client's code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

  // Logins over TCP 4900: the password checked by both logins and changed
  // by a password change that proves itself, the account of the account
  // login, the nonce sent for command 0.
  std::string password;
  std::string user = "admin";
  std::array<std::uint8_t, 4> nonce{0x11, 0x22, 0x33, 0x44};
  std::uint8_t refused_status = 0;  // status of a refused digest
  std::uint8_t tcp_status = 1;      // status of every other TCP command
  std::vector<std::uint16_t> refused_keys;  // 122 settings writes answered with refused_status
  bool bare_nonce = false;          // the nonce reply carries no nonce
  // Connection faults: the answers below go out in two pieces, the first
  // `split_at` bytes, a short pause, then the rest (0: whole); a frame of
  // command `reset_on` is answered by resetting the connection (-1: never).
  std::size_t split_at = 0;
  int reset_on = -1;
  // Those answers go out one byte at a time, `drip_ms` apart (0: whole).
  std::uint32_t drip_ms = 0;

  // The configuration image that command 3 announces and streams; the
  // stream stops after `stop_after` bytes.
  std::vector<std::uint8_t> config_image;
  std::size_t stop_after = SIZE_MAX;
  // Status of the final answer after file data (commands 4, 5, 6 and 8).
  std::uint8_t final_status = 1;

  // The gateway's own TCP reads. Secrets are masked with MD5 of the first 15
  // characters of `mask_text` (16 for command 114) and a tick value of the
  // stand-in's, sent with each reply.
  std::string mask_text;
  std::vector<std::array<std::uint8_t, 116>> records;          // 114, secrets at 24 in clear
  std::vector<std::pair<std::string, std::string>> accounts;   // 116: names and secrets
  std::vector<std::array<std::uint8_t, 40>> records118;        // 118: reply bytes 8-47
  std::vector<std::pair<std::string, std::string>> ppp_users;  // 120: names and secrets
  // Command 92, key 4097: the status word and the file, announced with its
  // size unless `gsd_announce` is set, streamed up to `gsd_stop_after` bytes.
  std::uint32_t gsd_status = 0;
  std::vector<std::uint8_t> gsd_file;
  std::int64_t gsd_announce = -1;
  std::size_t gsd_stop_after = SIZE_MAX;
  // Command 92's other keys: the reply bytes from 4 by key (4112, 8224,
  // 8225, 8226); key 4096 takes its data after the head and keeps it with
  // the files.
  std::map<std::uint16_t, std::vector<std::uint8_t>> keyed_body;
  // Replies sent as they are in place of the answer to a command.
  std::map<std::uint8_t, std::vector<std::uint8_t>> tcp_reply;
  // From the `fail_from`-th frame (counted from 1) of `fail_command` on, the
  // answer carries `refused_status`.
  std::uint8_t fail_command = 0;
  std::size_t fail_from = 0;

  // Reply bytes of UDP reads from offset 20, by command.
  std::map<std::uint8_t, std::vector<std::uint8_t>> udp_body;
  // Reply records of 122 reads from offset 28, by key (the request's key
  // header is echoed at 20); these take precedence over udp_body[122].
  std::map<std::uint16_t, std::vector<std::uint8_t>> family_body;
  // Reply bytes from offset 20 of the sub-coded reads (90, 91, 95: the
  // 32-bit sub-code at 20; 92: the key at 26), by command and sub-code, and
  // of paged reads by command and the page index at 22 (a missing page is
  // not answered). Both take precedence over udp_body.
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::vector<std::uint8_t>> sub_body;
  std::map<std::uint8_t, std::vector<std::vector<std::uint8_t>>> udp_pages;
  // Reply bytes from offset 20 of reads that name a row in byte 20 (81), by
  // command and row; a missing row is not answered. These take precedence
  // over udp_pages and udp_body.
  std::map<std::uint8_t, std::map<std::uint8_t, std::vector<std::uint8_t>>> udp_rows;
};

struct GatewayRequest {
  std::string to;  // destination address as text
  std::vector<std::uint8_t> bytes;
  bool tcp = false;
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
  // The device's password now.
  std::string password(std::size_t device) const;
  // File data received (commands 4, 5, 6 and 8), in order, by command.
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> files() const;
  // Successful logins of each device so far.
  int logins(std::size_t device) const;

 private:
  void Serve(std::stop_token stop, const common::testing::NetLab* lab);
  void OnDatagram(int fd);
  // Reads and answers one frame; false when the connection ended.
  bool OnFrame(int fd);

  mutable std::mutex lock_;  // guards everything below but thread_
  std::vector<GatewayDevice> devices_;
  std::vector<GatewayRequest> requests_;
  std::vector<int> logins_;
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> files_;
  std::string error_;
  bool ready_ = false;
  std::jthread thread_;
};

}  // namespace plugins::testing
