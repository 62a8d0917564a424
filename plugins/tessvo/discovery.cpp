/*
 * Finds devices through both the legacy and the secure client and turns each result into a record
 * or a text. The searches run one after the other, and Walk then feeds the two result lists to the
 * caller's sink, which can stop the walk. StartClients initialises both clients. AddressRange
 * prepares the list that SearchList takes.
 */
#include "plugins/tessvo/discovery.hpp"

#include "plugins/legacy-protocol/search.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/tessvo/frame.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/ping.hpp"
#include "plugins/tessvo/records.hpp"

namespace plugins::tessvo {

namespace {

// Swapping twice restores the value, so AddressRange uses this in both directions.
std::uint32_t HostOrder(std::uint32_t network) { return __builtin_bswap32(network); }

// Legacy devices come first. -1 stands both for two empty lists and for a sink that returned
// false; after a false nothing more is delivered.
int Walk(device_list_node* legacy_head, sds_device_list_node* secure_head, const RecordSink& sink) {
  if (!legacy_head && !secure_head) return -1;
  for (auto* d = legacy_head; d; d = d->next) {
    if (!sink(PelqDevRecord(*d))) return -1;
  }
  for (auto* d = secure_head; d; d = d->next) {
    if (!sink(PelqDevRecord(*d))) return -1;
  }
  return 0;
}

}  // namespace

void StartClients() {
  legacy::dsc_Init();
  secure::sdsc_Init();
}

int SearchBroadcast(int timeout_ms, const RecordSink& sink) {
  // Each search gets the whole timeout in turn, and the sink sees nothing until both have
  // returned.
  device_list_node* legacy_head = search_legacy_devices(timeout_ms);
  sds_device_list_node* secure_head = search_sds_devices(timeout_ms);
  return Walk(legacy_head, secure_head, sink);
}

int SearchList(std::vector<std::uint32_t>& addresses, int rounds, int wait_ms, const RecordSink& sink) {
  int count = static_cast<int>(addresses.size());
  // The legacy client takes signed entries of the same width.
  auto* entries = reinterpret_cast<std::int32_t*>(addresses.data());
  device_list_node* legacy_head = search_legacy_devices_by_list(entries, count, rounds, wait_ms);
  sds_device_list_node* secure_head = search_sds_devices_by_list(addresses.data(), count, rounds, wait_ms);
  return Walk(legacy_head, secure_head, sink);
}

bool AddressRange(const char* first, const char* last, std::vector<std::uint32_t>* out) {
  out->clear();
  std::uint32_t from = HostOrder(platform::ParseDottedAddress(first ? first : ""));
  std::uint32_t to = HostOrder(platform::ParseDottedAddress(last ? last : ""));
  // A reversed range is no error: the list is empty and the result true. False means only that the
  // range is too large.
  if (to < from) return true;
  // Counted in 64 bits, since a range over all addresses has 2^32 entries and would wrap to 0 in
  // 32.
  if (std::uint64_t{to} - from + 1 > kMaxListedAddresses) return false;
  out->reserve(to - from + 1);
  for (std::uint64_t a = from; a <= to; ++a) out->push_back(HostOrder(static_cast<std::uint32_t>(a)));
  return true;
}

bool DeviceInfo(const char* ip, const char* mac, int timeout_ms, const char* user, const char* password,
                std::string* text) {
  DeviceKey key = MakeKey(ip, mac);
  device_list_node legacy_key{};
  sds_device_list_node secure_key{};
  CopyText(legacy_key.ip, key.ip);
  CopyText(legacy_key.mac, key.mac);
  CopyText(secure_key.ip, key.ip);
  CopyText(secure_key.mac, key.mac);
  // The legacy client is asked first and without the account; the secure client follows only if it
  // does not return 0. `*text` stays untouched when both fail.
  if (get_legacy_device_info(&legacy_key, timeout_ms) == 0) {
    *text = DeviceInfoText(legacy_key);
    return true;
  }
  if (get_sds_device_info(&secure_key, timeout_ms, user, password) == 0) {
    *text = DeviceInfoText(secure_key);
    return true;
  }
  return false;
}

int PingAddress(const char* ip, int interval_ms, int count) {
  // A missing address gives 1, the same result as when ping_multiple_times returns 1.
  if (!ip || !*ip) return 1;
  ping_target target;
  target.address = target.address_copy = platform::ParseDottedAddress(ip);
  target.interval_ms = interval_ms;
  target.tries = count;
  return ping_multiple_times(&target) == 1 ? 1 : 0;
}

}  // namespace plugins::tessvo
