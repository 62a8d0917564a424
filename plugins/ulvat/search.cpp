/*
 * Runs the device searches in worker threads and turns what they find into records and C chains. A
 * search clears the done flags and sets the clients' timing before it starts its workers, whose
 * callbacks report the devices. It then waits and joins the workers, and only after that walks the
 * device lists, reading further details from each legacy device it can attach to. Broadcast, range
 * and list searches hand their record texts to the caller's function, while the legacy-only search
 * returns its chain. The chains are kept here between calls and freed by the next search that
 * rebuilds them or by an explicit release.
 */
#include "plugins/ulvat/search.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/search.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/platform/tick.hpp"
#include "plugins/secure-client/discovery.hpp"
#include "plugins/secure-client/gateway_search.hpp"
#include "plugins/secure-client/mdns_search.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/legacy_reads.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;

DeviceSummary* legacy_results = nullptr;
DeviceSummary* secure_results = nullptr;
// Kept apart from the other two chains because SearchEx hands its head to the caller, and
// SearchDone must not free it.
DeviceSummary* ex_results = nullptr;

// Decides how BuildAndDeliver treats gaps: a broadcast does not read the gateway and delivers no
// record without an address, a range drops an attached device whose gateway cannot be read, and a
// list keeps it.
enum class Kind { kBroadcast, kRange, kList };

// Waits the full time even if the workers are done. It sleeps in steps of 500 ms, so it can
// overrun: a check at 1400 ms of 1500 ends at about 1900.
void WaitAtLeast(std::uint32_t start, int ms) {
  while (static_cast<std::int64_t>(platform::TickMs() - start) < ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// The tail is read only when the head is set, so both must belong to the same chain. A null node,
// from a failed allocation, is left out.
void Append(DeviceSummary*& head, DeviceSummary*& tail, DeviceSummary* node) {
  if (node == nullptr) return;
  (head ? tail->next : head) = node;
  tail = node;
}

// Device fields may be full without a terminator, so the length is bounded by the field's size.
std::string FieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// Reads every recorded device, builds both chains and delivers the records.
void BuildAndDeliver(Kind kind, const DeliverRecord& deliver) {
  FreeChain(legacy_results);
  FreeChain(secure_results);
  // Each node with its record text, in chain order.
  std::vector<std::pair<const DeviceSummary*, std::string>> records;
  DeviceSummary* tail = nullptr;
  for (LegacyDeviceEntry& e : legacy_devices()) {
    int session = -1;
    // A device that cannot be attached still gets a record, made from what its entry already
    // holds.
    bool attached = check_result(AttachLegacy(e, &session)) == 0;
    std::string name, location;
    if (attached) {
      std::int32_t port = lan_index_of(e);
      // The order of the tests matters: a broadcast stops at the first and never sends the read, a
      // list sends it and ignores a failure, and only a range goes on to drop the device.
      if (kind != Kind::kBroadcast && read_gateway(session, port, e) != 0 && kind == Kind::kRange) {
        check_result(gw::dsc_Detach(session));
        continue;
      }
      read_netmask(session, port, e);
      read_dns(session, e);
      read_kernel_info(session, e);
      std::uint8_t snmp[gw::kSnmpRecordSize] = {};
      if (check_result(gw::dsc_GetSNMP(session, snmp)) == 0) {
        location = FieldText(reinterpret_cast<const char*>(snmp + 84), 40);
      }
      char server_name[40] = {};
      if (check_result(gw::dsc_GetName(session, server_name)) == 0) name = FieldText(server_name, 40);
      read_security_info(session, e);
      read_serial_number(session, e);
      read_build_date(session, e);
      check_result(gw::dsc_Detach(session));
    }
    Summary s = fill_legacy_summary(e, name, location);
    DeviceSummary* node = NewDeviceSummary(s);
    Append(legacy_results, tail, node);
    if (node != nullptr) records.emplace_back(node, FormatUlvatDev(s));
  }
  tail = nullptr;
  for (const SecureDeviceEntry& e : secure_devices()) {
    // Secure devices are not queried here, so their serial and firmware come out as asterisks.
    Summary s = fill_secure_summary(e.record, nullptr, nullptr);
    DeviceSummary* node = NewDeviceSummary(s);
    Append(secure_results, tail, node);
    if (node != nullptr) records.emplace_back(node, FormatUlvatDev(s));
  }
  legacy_search_done = false;
  secure_search_done = false;
  // All texts are complete before the first delivery. The receiver must not free the chains from
  // inside the call, since a broadcast still reads the nodes in this loop.
  for (const auto& [node, text] : records) {
    if (kind == Kind::kBroadcast && node->ip[0] == '\0') continue;
    deliver(text);
  }
}

// Both list workers over the context's addresses, joined before the reads.
void RunListWorkers(PluginContext* context) {
  // Each worker has its own copy of the list. The copies are declared before the threads, so at
  // the end of the function the threads are joined first and the lists they use are destroyed
  // after.
  std::vector<std::uint32_t> legacy_list = context->addresses;
  std::vector<std::uint32_t> secure_list = context->addresses;
  std::jthread legacy_worker([&] {
    gw::dsc_EnumSearch_list(legacy_list.data(), on_legacy_device_found, static_cast<std::int32_t>(legacy_list.size()));
    legacy_search_done = true;
  });
  std::jthread secure_worker([&] {
    sc::sdsc_EnumSearch_list(secure_list.data(), on_secure_device_found, static_cast<int>(secure_list.size()));
    secure_search_done = true;
  });
}

int ListLikeSearch(std::vector<std::uint32_t> addresses, Kind kind, int retry, int timeout_ms, bool c_form,
                   const DeliverRecord& deliver) {
  std::uint32_t start = platform::TickMs();
  PluginContext* context = ensure_context();
  legacy_search_done = false;
  secure_search_done = false;
  // The address list travels through the context, so without one nothing is searched or delivered
  // and the earlier chains stay.
  if (context == nullptr) return 0;
  context->addresses = std::move(addresses);
  if (c_form) {
    // Only the C form uses the caller's retries, with 3 in place of anything below 1; the other
    // form ignores them and uses the time-out just for the wait below.
    int rounds = retry < 1 ? 3 : retry;
    gw::dsc_SetSearchTimeout(timeout_ms, rounds);
    sc::sdsc_SetSearchTimeout(timeout_ms, rounds);
    console_print("timeout = %d, retry = %d\n", timeout_ms, rounds);
  } else {
    gw::dsc_SetSearchTimeout(1000, 1);
    sc::sdsc_SetSearchTimeout(1000, 1);
  }
  {
    std::jthread waiter([&] { RunListWorkers(context); });
    // A time-out of 2000 waits 3500 ms in the C form and 2500 otherwise. The block then ends by
    // joining the waiter, so slower workers make it last longer.
    WaitAtLeast(start, std::max(timeout_ms, c_form ? 3000 : 1000) + 500);
  }
  BuildAndDeliver(kind, deliver);
  return 0;
}

std::uint32_t ParseDotted(const char* text) {
  std::uint32_t address = 0;
  return platform::ParseIpv4(text, &address) ? address : 0;
}

}  // namespace

// Works in host order so that addresses can be compared and counted up, and converts each one back
// for the list. A text that cannot be parsed becomes 0 and gives an empty result.
std::vector<std::uint32_t> RangeAddresses(const char* start_text, const char* end_text) {
  std::vector<std::uint32_t> out;
  std::uint32_t start = platform::NetworkToHost(ParseDotted(start_text)),
                end = platform::NetworkToHost(ParseDotted(end_text));
  if (start == 0 || end == 0 || end < start) return out;
  // Addresses ending in .0 are skipped; the walk ends at the end address
  // or after the list's 65,536 places.
  for (std::uint64_t a = start; a <= end && out.size() < kAddressListLimit;) {
    out.push_back(platform::HostToNetwork(static_cast<std::uint32_t>(a)));
    ++a;
    if ((a & 0xff) == 0) ++a;
  }
  return out;
}

std::uint32_t ListAddress(const char* text) {
  std::uint32_t address = 0;
  return platform::ParseIpv4(text, &address) ? address : 0xffffffffu;
}

int BroadcastSearch(int timeout_ms, const DeliverRecord& deliver) {
  if (check_timeout_arg(timeout_ms) != 0) return 0;
  std::uint32_t start = platform::TickMs();
  legacy_search_done = false;
  secure_search_done = false;
  ensure_context();
  // The clients' timing is fixed here; the caller's time-out only sets how long the search lasts
  // at least.
  gw::dsc_SetSearchTimeout(1000, 1);
  sc::sdsc_SetSearchTimeout(1000, 1);
  {
    std::jthread legacy_worker([] {
      gw::dsc_EnumSearch(0xffffffffu, on_legacy_device_found);
      legacy_search_done = true;
    });
    std::jthread secure_worker([] {
      // One after the other: each takes the secure client's search lock itself.
      sc::sdsc_EnumSearch("_zorv._tcp", on_secure_device_found);
      sc::sdsc_EnumSearch_ip(sc::kFamilyIPv4, "", on_secure_device_found);
      secure_search_done = true;
    });
    // A time-out of 300 waits 1500 ms and one of 5000 waits 5500. Both workers are joined at the
    // end of this block, before BuildAndDeliver walks the lists.
    WaitAtLeast(start, std::max(timeout_ms, 1000) + 500);
  }
  BuildAndDeliver(Kind::kBroadcast, deliver);
  return 0;
}

int RangeSearch(const char* start, const char* end, int retry, int timeout_ms, bool c_form,
                const DeliverRecord& deliver) {
  std::vector<std::uint32_t> addresses = RangeAddresses(start, end);
  if (check_timeout_arg(timeout_ms) != 0) return 0;
  return ListLikeSearch(std::move(addresses), Kind::kRange, retry, timeout_ms, c_form, deliver);
}

int ListSearch(const char* const* texts, int count, int retry, int timeout_ms, bool c_form,
               const DeliverRecord& deliver) {
  if (c_form) console_print("dll_unicast_search_list\n");
  if (check_timeout_arg(timeout_ms) != 0) {
    if (c_form) console_print("checkTimeoutError failed timeout = %d \n", timeout_ms);
    return 0;
  }
  std::vector<std::uint32_t> addresses;
  // The test for a positive count comes before the cast, which would turn a negative one into a
  // huge size. Null or empty input still runs the search, with no addresses.
  if (texts != nullptr && count > 0) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), kAddressListLimit);
    for (std::size_t i = 0; i < n; ++i) addresses.push_back(ListAddress(texts[i]));
  }
  return ListLikeSearch(std::move(addresses), Kind::kList, retry, timeout_ms, c_form, deliver);
}

// The returned chain stays owned here: the caller must not free it, and it is valid until the next
// SearchEx that gets past the time-out check or until FreeAllChains. Null means a refused time-out
// or no node.
DeviceSummary* SearchEx(std::uint32_t address, int timeout_ms) {
  if (check_timeout_arg(timeout_ms) != 0) return nullptr;
  std::uint32_t start = platform::TickMs();
  PluginContext* context = ensure_context();
  legacy_search_done = false;
  secure_search_done = false;
  std::uint32_t target = context ? address : 0;
  if (context) context->search_target = address;
  // One round for each full second, at least one: 3500 gives 3 rounds and 400 gives 1.
  int rounds = timeout_ms < 1000 ? 1 : timeout_ms / 1000;
  gw::dsc_SetSearchTimeout(1000, rounds);
  secure::sdsc_SetSearchTimeout(1000, rounds);
  {
    std::jthread worker([target] {
      gw::dsc_EnumSearch(target, on_legacy_device_found);
      legacy_search_done = true;
    });
    int limit = std::max(timeout_ms, 1000) + 500;
    // Unlike WaitAtLeast, this stops soon after the worker is done. Reaching the limit only ends
    // the polling, because leaving the block still joins the worker.
    while (!legacy_search_done && static_cast<std::int64_t>(platform::TickMs() - start) < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  FreeChain(ex_results);
  DeviceSummary* tail = nullptr;
  for (LegacyDeviceEntry& e : legacy_devices()) {
    int session = -1;
    if (check_result(AttachLegacy(e, &session)) == 0) {
      std::int32_t port = lan_index_of(e);
      read_gateway(session, port, e);
      read_netmask(session, port, e);
      check_result(gw::dsc_Detach(session));
    }
    // The device is added even if it could not be attached; its name and location stay empty
    // because they are not read here.
    Append(ex_results, tail, NewDeviceSummary(fill_legacy_summary(e, "", "")));
  }
  legacy_search_done = false;
  return ex_results;
}

void SearchDone() {
  FreeChain(legacy_results);
  FreeChain(secure_results);
}

// This also frees the chain that SearchEx returned, so the caller must be finished with that
// pointer.
void FreeAllChains() {
  SearchDone();
  FreeChain(ex_results);
}

}  // namespace plugins::ulvat
