#pragma once
// Stand-in legacy devices for tests: they answer the search and a few reads
// over UDP 4800 and 1029 and frames over TCP 4900 and 4000, each device from
// its own address, inside the far namespace of a NetLab. Replies are laid
// out here from the wire tables, independently of the client's encoder.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/netlab.hpp"

namespace plugins::testing {

struct LegacyDevice {
  std::string address;   // LAN1, the address it answers from
  std::string reported;  // LAN1 as the device reports it; empty: `address`
  std::string lan2;      // empty for a one-LAN device
  std::array<std::uint8_t, 6> mac1{};
  std::array<std::uint8_t, 6> mac2{};
  std::uint32_t apid = 0;
  std::uint16_t hwid = 0;
  bool second_set = false;
  std::uint16_t number = 0;     // second-set device number
  std::uint32_t challenge = 0;  // second-set challenge value
  bool answer_from_lan2 = false;
  std::string reply_only_to;  // answer searches only from this host address

  // Switches.
  bool silent = false;
  bool status6 = false;      // second-set replies carry status 6
  bool bad_lengths = false;  // replies shorter than their fields
  bool segmented = false;    // TCP replies in two segments
  std::uint8_t tcp_status = 1;
  std::uint32_t value = 0;        // the 32-bit value of the UDP reads
  int delay_ms = 0;               // before every reply to a command other than the search
  std::uint8_t file_command = 0;  // a TCP command that is followed by file data
  std::uint8_t final_status = 1;  // status of the reply after the file data
  int flash_ms = 0;               // time taken to "write" received file data
  bool firmware = false;          // commands 5, 6 and 8 are file commands too

  // Credentials and what the device answers. The password is checked by
  // every login, second-set digest and password change, and changed by a
  // password change that proves itself.
  std::string password;
  std::string user;                 // account of the account login
  std::uint32_t nonce = 0xa55a0ff0;  // login nonce, sent as these four bytes (little-endian)
  std::uint8_t family_length = 8;   // body length of the replies of the 122 family
  // Reply bytes of main-set UDP reads from offset 20, by command.
  std::map<std::uint8_t, std::vector<std::uint8_t>> udp_body;
  // Reply bytes of second-set UDP commands from offset 18, by wire command.
  std::map<std::uint8_t, std::vector<std::uint8_t>> second_body;
  // Reply bodies (after the 4-byte head) of main TCP commands, by command.
  std::map<std::uint8_t, std::vector<std::uint8_t>> tcp_body;
  // Second-set information block fields.
  std::string name;
  std::array<std::uint8_t, 16> modes{};
  std::string netmask = "255.255.255.0";
  // The configuration image that command 3 announces and streams; the
  // stream stops after `stop_after` bytes.
  std::vector<std::uint8_t> config_image;
  std::size_t stop_after = SIZE_MAX;

  // Masked tables: the PPP accounts and the mail login, kept in clear; the
  // device masks its replies with `mask_time`.
  std::vector<std::pair<std::string, std::string>> ppp;
  std::string mail_user, mail_password;
  std::uint32_t mask_time = 0x13572468;

  // What the device saw (read back through Snapshot).
  int logins = 0;             // successful logins
  int refused = 0;            // refused digests (logins, second-set requests, password changes)
  std::string changed_to;     // the last password a change set
  std::vector<std::uint8_t> last_digest_field;  // of the last account login
};

struct LegacyRequest {
  std::uint16_t port = 0;
  std::string to;    // destination address as text
  std::string from;  // sender address as text
  std::vector<std::uint8_t> bytes;
};

class LegacySimulator {
 public:
  LegacySimulator(const common::testing::NetLab& lab, std::vector<LegacyDevice> devices);
  ~LegacySimulator();
  LegacySimulator(const LegacySimulator&) = delete;
  LegacySimulator& operator=(const LegacySimulator&) = delete;

  // Empty when all four ports were opened, else what failed.
  std::string error() const;
  std::vector<LegacyRequest> requests() const;
  void ClearRequests();
  LegacyDevice Snapshot(std::size_t device) const {
    std::lock_guard lock(lock_);
    return devices_.at(device);
  }
  template <typename F>
  void Change(std::size_t device, F&& change) {
    std::lock_guard lock(lock_);
    change(devices_.at(device));
  }

 private:
  void Serve(std::stop_token stop, const common::testing::NetLab* lab);
  void OnDatagram(int fd, std::uint16_t port);
  void OnFrame(int fd, std::uint16_t port);
  void OnSecondFrame(int fd, std::uint16_t port);
  void OnMainFrame(int fd, std::uint16_t port, std::vector<std::uint8_t> req, const std::string& local,
                   const std::string& peer, std::size_t device);
  int FindDevice(std::uint32_t local) const;  // with lock_ held
  std::vector<std::uint8_t> SecondReply(std::size_t index, const std::vector<std::uint8_t>& req);

  mutable std::mutex lock_;  // guards devices_, requests_, error_
  std::vector<LegacyDevice> devices_;
  std::vector<LegacyRequest> requests_;
  std::string error_;
  bool ready_ = false;
  std::jthread thread_;
};

}  // namespace plugins::testing
