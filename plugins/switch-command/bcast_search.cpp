/*
 * Finds switches by broadcasting a search request from local interfaces and reports each distinct
 * MAC through a callback. Run sends the requests and parses the answers on the calling thread,
 * while a worker thread takes records from a shared queue, queries each switch and calls the
 * callback. Run returns only after the worker has emptied the queue, so a search can outlast its
 * timeout.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "plugins/platform/netif.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/platform/tick.hpp"
#include "plugins/switch-command/routes.hpp"
#include "plugins/switch-command/search.hpp"
#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {

namespace pf = plugins::platform;

namespace {

constexpr std::uint32_t kLoopback = 0x0100007fu;  // 127.0.0.1 in network order
constexpr int kMacSlots = 32;

// The result queues of all searches are guarded by this one lock.
std::mutex result_queue_lock;

// Orders records by MAC text alone, as unsigned bytes up to the terminator, so the tree treats
// records with equal MACs as the same switch.
int compare_mac_text(const void* a, const void* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(static_cast<const zorv_odsk_dev*>(a)->mac);
  const auto* y = reinterpret_cast<const unsigned char*>(static_cast<const zorv_odsk_dev*>(b)->mac);
  for (std::size_t i = 0; i < sizeof(zorv_odsk_dev::mac); ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    if (!x[i]) break;
  }
  return 0;
}

// Lives on the stack of Run, which joins the worker before leaving.
struct Search {
  sorted_list* queue = nullptr;
  std::atomic<bool> running{true};
  device_fn callback = nullptr;
};

// The lock covers only the pop. Report runs without it, so a slow query does not stop new answers
// from being queued.
bool Take(Search& s, zorv_odsk_dev* out) {
  std::lock_guard lock(result_queue_lock);
  return sorted_list_pop(s.queue, out) == 0;
}

void Report(Search& s, avl_tree* seen, zorv_odsk_dev& record) {
  zorv_odsk_dev probe;
  std::memcpy(&probe, &record, sizeof probe);
  // Zero means found: this MAC has already been reported.
  if (avl_find(seen, &probe) == 0) return;
  bool pinned = arp_route_add(record.host, record.mac, record.ip) == 0;
  // The return value is not used, so a switch that fails the query is still reported with what its
  // search answer supplied.
  tcp_get_info(&record, 0);
  // Removes the entry only if this call added it.
  if (pinned) arp_route_remove(record.ip);
  avl_insert(seen, &record);
  if (s.callback) s.callback(&record);
}

void Worker(Search* s) {
  avl_tree* seen = avl_create(sizeof(zorv_odsk_dev), compare_mac_text, nullptr);
  auto record = std::make_unique<zorv_odsk_dev>();
  auto drain = [&] {
    while (Take(*s, record.get())) Report(*s, seen, *record);
  };
  while (s->running) {
    drain();
    pf::SleepMs(100);
  }
  // Picks up records queued after the last pass but before running was cleared.
  drain();
  avl_destroy(&seen);
}

void Run(device_fn callback, const std::uint32_t* given, int count, bool all, int timeout_ms) {
  Search search;
  search.callback = callback;
  search.queue = sorted_list_create(sizeof(zorv_odsk_dev), nullptr, nullptr);
  std::thread worker(Worker, &search);

  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // The id lies between 0 and 32767. Answers must repeat it, which filters out replies to a search
  // with another id.
  const auto id = static_cast<std::uint16_t>(std::rand() % 32768);
  std::uint8_t request[198];
  BuildSearchRequest(id, request);
  int used_slots = 0;

  std::vector<pf::PollEntry> sockets;
  for (const auto& row : pf::AddressTable()) {
    if (row.address == kLoopback || row.address == 0) continue;
    if (!all) {
      bool listed = false;
      // With a null list nothing matches, no socket is opened, and the search just waits out its
      // time.
      for (int i = 0; given && i < count; ++i) listed = listed || given[i] == row.address;
      if (!listed) continue;
    }
    pf::Socket s = pf::OpenUdpSocket();
    if (s == pf::kInvalidSocket) continue;
    pf::AllowBroadcast(s);
    pf::SetReceiveBuffer(s, 65535);
    // Port 0 lets the system pick a free port, and the address ties the socket to this interface.
    pf::BindSocket(s, row.address, 0);
    sockets.push_back({s, pf::kReadable, 0});
  }

  // The MACs queued so far: the worker reports a switch once, so a repeated
  // answer would only pile up in the queue while the worker waits on a
  // get-info.
  std::set<std::string> queued;
  const std::time_t start = std::time(nullptr);
  // Whole seconds only: 2500 ms becomes 2, and anything below 1000 ms becomes 0, so no request is
  // sent. The limit is checked between rounds, not while answers are still arriving.
  const std::time_t duration = timeout_ms / 1000;
  auto record = std::make_unique<zorv_odsk_dev>();
  while (std::time(nullptr) - start < duration) {
    if (sockets.empty()) {
      pf::SleepMs(100);
      continue;
    }
    // Each round repeats the request, now carrying the MACs collected in earlier rounds. It ends
    // once 500 ms pass without an answer.
    for (const auto& e : sockets) pf::SendTo(e.socket, request, 0xffffffffu, kConsolePort);
    for (;;) {
      int n = pf::PollSockets(sockets, 500);
      if (n == 0) break;
      if (n < 0) {
        pf::CloseSocket(sockets.front().socket);
        sockets.erase(sockets.begin());
        break;
      }
      for (auto& e : sockets) {
        if (!(e.ready & pf::kReadable)) continue;
        // One byte more than a valid answer, so an overlong datagram cannot be cut to 64 bytes and
        // pass the size check.
        std::uint8_t answer[65];
        std::uint32_t source = 0;
        int got = pf::ReceiveFrom(e.socket, answer, &source);
        if (got < 0) continue;
        if (!ParseSearchAnswer(std::span(answer, static_cast<std::size_t>(got)), id, source, record.get())) continue;
        if (queued.insert(record->mac).second) {
          std::lock_guard lock(result_queue_lock);
          sorted_list_insert(search.queue, record.get());
        }
        if (used_slots < kMacSlots) {
          // Slots start at offset 6; the last of the 32 covers bytes 192 to 197, exactly filling
          // the request.
          std::memcpy(request + 6 + 6 * used_slots, answer + 18, 6);
          ++used_slots;
        }
      }
    }
  }
  for (const auto& e : sockets) pf::CloseSocket(e.socket);
  // The order matters: no more records are queued by now, the worker drains the rest, and only
  // after the join may the queue be destroyed.
  search.running = false;
  worker.join();
  sorted_list_destroy(&search.queue);
}

}  // namespace

void BuildSearchRequest(std::uint16_t search_id, std::uint8_t request[198]) {
  std::memset(request, 0, 198);
  request[0] = 0x48;
  request[2] = 0x00;
  request[3] = 0xc6;
  // Low byte first, so 0x1234 is sent as 34 12; ParseSearchAnswer compares the same two offsets.
  request[4] = static_cast<std::uint8_t>(search_id);
  request[5] = static_cast<std::uint8_t>(search_id >> 8);
}

// A rejected answer leaves the record untouched. The address comes from the datagram's sender, not
// from its contents.
bool ParseSearchAnswer(std::span<const std::uint8_t> a, std::uint16_t search_id, std::uint32_t source,
                       zorv_odsk_dev* record) {
  if (a.size() != 64) return false;
  if (a[4] != static_cast<std::uint8_t>(search_id) || a[5] != static_cast<std::uint8_t>(search_id >> 8)) return false;
  std::memset(record, 0, sizeof *record);
  record->ip = source;
  // Low byte first: bytes 01 02 give 0x0201, or 513.
  record->status = static_cast<std::uint16_t>(a[10] | (a[11] << 8));
  record->serial = static_cast<std::uint16_t>(a[12] | (a[13] << 8));
  std::memcpy(&record->host, &a[14], 4);
  std::snprintf(record->mac, sizeof record->mac, "%02X%02X%02X%02X%02X%02X", a[18], a[19], a[20], a[21], a[22],
                a[23]);
  std::memcpy(record->modelname, &a[24], 40);
  return true;
}

void search_all_interfaces(device_fn callback, int timeout_ms) { Run(callback, nullptr, 0, true, timeout_ms); }

// The callback runs on the worker thread. The address array is needed only during this call and
// must use the byte order of the interface table.
void search_given_interfaces(device_fn callback, const std::uint32_t* addresses, int count, int timeout_ms) {
  Run(callback, addresses, count, false, timeout_ms);
}

}  // namespace plugins::zorv
