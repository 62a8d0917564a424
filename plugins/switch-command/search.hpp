#pragma once
// Searches for switches: UDP broadcast on port 4000 from every local
// interface, and the unicast search over an address range or list (ICMP
// echo sweep, then get-info over TCP in batches).
#include <cstdint>
#include <span>
#include <vector>

#include "plugins/platform/sockets.hpp"
#include "plugins/switch-command/containers.hpp"
#include "plugins/switch-command/device.hpp"

namespace plugins::zorv {

// Called once per switch; the record is valid only during the call.
using device_fn = void (*)(zorv_odsk_dev* record);

void search_all_interfaces(device_fn callback, int timeout_ms);
void search_given_interfaces(device_fn callback, const std::uint32_t* addresses, int count, int timeout_ms);

// The 198-byte request and the check of a 64-byte answer (exposed for the
// fuzz target and tests).
void BuildSearchRequest(std::uint16_t search_id, std::uint8_t request[198]);
bool ParseSearchAnswer(std::span<const std::uint8_t> answer, std::uint16_t search_id, std::uint32_t source,
                       zorv_odsk_dev* record);

// ---- ICMP sweep and unicast search ----

struct icmp_reply {
  std::uint32_t ip;
  std::int32_t answered;
};

struct icmp_s {
  std::uint32_t start_ip = 0;  // range form, network byte order
  std::uint32_t end_ip = 0;
  fifo_list* targets = nullptr;  // list form: 4-byte addresses
  std::int32_t timeout = 0;
  std::int32_t retries = 0;
  fifo_list* replies = nullptr;  // icmp_reply entries
};

void BuildEchoRequest(std::uint8_t request[12]);
std::uint16_t icmp_checksum(const std::uint8_t* data, std::size_t length);
// True for an echo reply (IPv4 header first) carrying our identifier.
bool CheckEchoReply(std::span<const std::uint8_t> datagram);
int compare_ipv4(const void* a, const void* b);
// Byte order of IPv4 addresses.
std::uint32_t HostOrder(std::uint32_t network);
std::uint32_t NetworkOrder(std::uint32_t host);

// The entry of one address in the TCP stage.
struct uni_search {
  std::uint32_t address;
  platform::Socket sockfd;
  std::int32_t state;  // 0 idle, 2 connected, 4 header received, 5 text complete, 7 reported
  std::int32_t data_len;
  std::int32_t received;
  char text[1025];
};

// Adds a `dev_tree` entry (state 0) per address that replied; with
// `allowed`, only for the addresses listed there. `low` and `high` (when
// given) track the lowest and highest address added.
void AddSweepReplies(avl_tree* dev_tree, fifo_list* replies, fifo_list* allowed, std::uint32_t* low,
                     std::uint32_t* high);

int icmp_search_thread(icmp_s* s);
int icmp_search_by_list_thread(icmp_s* s);

int unicast_search_device(device_fn callback, const char* start_ip, const char* end_ip, int passes);
int unicast_search_device_by_IPList(device_fn callback, fifo_list* addresses, int passes, int icmp_timeout_ms);

// The get-info header of the batched exchange: the announced length, or -1.
int ParseInfoHeader(std::span<const std::uint8_t> head);

}  // namespace plugins::zorv
