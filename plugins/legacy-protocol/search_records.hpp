#pragma once
// How search replies become device records: pure functions over the bytes,
// without sockets, so that every length and every hostile reply is testable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "plugins/legacy-protocol/device.hpp"

namespace plugins::legacy {

inline constexpr std::size_t kFoundLimit = 8192;
inline constexpr std::uint32_t kAlwaysNewApid = 0x80006000;

struct SearchState {
  explicit SearchState(bool is_unicast) : unicast(is_unicast) {}
  bool unicast;
  std::vector<std::unique_ptr<dsc_device>> found;
  bool new_mark = false;    // the pass found a new device
  bool known_mark = false;  // a known one-LAN device answered in the pass
};

struct ReplyRecord {
  std::unique_ptr<dsc_device> record;  // a record to offer to the callback
  bool is_new = false;                 // it joins the list after the callback
  bool main_set = false;
  bool two_lan = false;
};

// One reply of the broadcast or unicast search: updates a known device in
// place and gives a new record when the reply names a new device (which the
// caller offers and appends). `kind` is the receiving socket's kind.
ReplyRecord BroadcastReply(SearchState& state, std::span<const std::uint8_t> reply, std::uint32_t sender,
                           std::uint32_t local, int kind);

// One reply of the list search (main set only).
ReplyRecord ListReply(SearchState& state, std::span<const std::uint8_t> reply, std::uint32_t sender,
                      std::uint32_t local);

// Search requests listing the devices found so far.
std::vector<std::uint8_t> MainSearchRequest(const SearchState& state);
std::vector<std::uint8_t> SecondSearchRequest(const SearchState& state, std::uint8_t command);

// The largest number of devices a main-set search request can list in one
// datagram.
inline constexpr std::size_t kMainRequestListLimit = (65507 - 8) / 12;
inline constexpr std::size_t kSecondRequestListLimit = 32;

}  // namespace plugins::legacy
