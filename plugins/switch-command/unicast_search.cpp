/*
 * Finds switches among given IPv4 addresses in two stages: an ICMP sweep collects the addresses
 * that answer, then TCP connections ask those for their get-info text. RunSweep sends probes on
 * the calling thread while a receiver thread gathers replies into a list; AddSweepReplies turns
 * that list into dev_tree, keyed by address. TcpPass then takes entries in state 0 through
 * connect, request, header, text and parse, and hands each parsed record to the callback. The tree
 * outlives the passes, so an address that failed is tried again and one already reported is
 * skipped.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/platform/icmp_echo.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/platform/tick.hpp"
#include "plugins/switch-command/search.hpp"
#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {

namespace pf = plugins::platform;

namespace {

// Goes into each request and is matched against each reply. RunSweep joins the two bytes high byte
// first, giving 0x4c07.
constexpr std::uint8_t kEchoId[2] = {0x4c, 0x07};
// Bounds the sockets one pass holds open at a time: 120 answering addresses are served as 50, 50
// and 20.
constexpr int kBatch = 50;

// One sweep's shared state: the sender and its receiver share one tree and
// one lock, so sweeps of several callers do not meet.
struct Sweep {
  // Borrowed from the caller, who must keep it alive until the sweep returns. While the sweep
  // runs, its reply list belongs to the receiver thread.
  icmp_s* params = nullptr;
  pf::Socket raw = pf::kInvalidSocket;
  std::mutex lock;  // guards tree
  avl_tree* tree = nullptr;
  // Set before the receiver starts and cleared after the last pass has waited for its replies.
  std::atomic<bool> running{false};
};

// Receiver side of a sweep. The timeout is in milliseconds and the log line splits it: 2500 shows
// as 2 s and 500000 us. After running is cleared, a silent socket can delay the return by up to
// one such timeout.
int icmp_search_response_thread(Sweep* sw) {
  if (sw->raw == pf::kInvalidSocket) {
    Log("Incorrect raw socket\n");
    return -1;
  }
  const int timeout = sw->params->timeout;
  Log("timeout.tv_sec = %d ; timeout.tv_usec = %d\n", timeout / 1000, (timeout % 1000) * 1000);
  // In a do-while, continue jumps to the condition, so the early exits below still notice that
  // running was cleared.
  do {
    pf::PollEntry e{sw->raw, pf::kReadable, 0};
    if (pf::PollSockets(std::span(&e, 1), timeout) <= 0) {
      Log("icmp_search_response_thread: select timeout\n");
      continue;
    }
    std::uint8_t datagram[1024];
    std::uint32_t source = 0;
    int n = pf::ReceiveIcmp(sw->raw, datagram, &source);
    if (n <= 0) {
      Log("wrong len\n");
      continue;
    }
    std::span<const std::uint8_t> d(datagram, static_cast<std::size_t>(n));
    pf::EchoCheck check = pf::CheckEchoReply(d, kEchoId);
    if (check == pf::EchoCheck::kShort || check == pf::EchoCheck::kWrongType) {
      Log("wrong type\n");
      continue;
    }
    if (check == pf::EchoCheck::kWrongId) {
      Log("wrong id: %d\n", pf::EchoReplyIdentifier(d));
      continue;
    }
    icmp_reply entry{source, 0};
    bool again = false;
    {
      std::lock_guard lock(sw->lock);
      if (!sw->tree) continue;
      icmp_reply probe{source, 0};
      // avl_find fills probe from the stored record, so the flag is changed in that copy and
      // written back with avl_update. Both steps share one lock because Probe reads and inserts
      // from the sending thread.
      if (avl_find(sw->tree, &probe) == 0) {
        again = probe.answered != 0;
        probe.answered = 1;
        avl_update(sw->tree, &probe);
        entry.answered = 1;
      }
    }
    // Replies are not authenticated: only the first one of an address we
    // probed is kept, so forged or repeated replies cannot grow the lists.
    if (!entry.answered) {
      Log("Not in the icmp_search_tree???, ip %s\n", Dotted(source).c_str());
      continue;
    }
    if (again) continue;
    Log("recv addr: %s\n", Dotted(source).c_str());
    // Appended outside the lock: no other thread touches this list until the receiver has been
    // joined.
    fifo_append(sw->params->replies, &entry);
  } while (sw->running);
  return 0;
}

// Probes one target unless it answered already.
void Probe(Sweep& sw, const std::uint8_t request[12], std::uint32_t target, bool list_form) {
  {
    // The address enters the tree before the request is sent; otherwise a fast reply would look
    // like one from an address nobody probed. The lock is released before sending and sleeping, so
    // the receiver is not held up.
    std::lock_guard lock(sw.lock);
    icmp_reply probe{target, 0};
    if (avl_find(sw.tree, &probe) == 0) {
      if (probe.answered) return;
    } else {
      avl_insert(sw.tree, &probe);
    }
  }
  pf::SendTo(sw.raw, std::span(request, 12), target, 0);
  if (list_form) Log("Send To: %ul\n", target);
  // Paces the sweep: 254 silent addresses take about 5 s per pass. Addresses that answered return
  // earlier and cost no delay.
  pf::SleepMs(20);
}

// Blocks until all passes are done and the receiver has ended. Returns -1 if the raw socket cannot
// be opened, with nothing sent and the reply list untouched.
int RunSweep(icmp_s* params, bool list_form) {
  Sweep sw;
  sw.params = params;
  sw.tree = avl_create(sizeof(icmp_reply), compare_ipv4, nullptr);
  sw.raw = pf::OpenIcmpSocket(static_cast<std::uint16_t>((kEchoId[0] << 8) | kEchoId[1]));
  if (sw.raw == pf::kInvalidSocket) {
    Log("Cannot open the raw socket\n");
    avl_destroy(&sw.tree);
    return -1;
  }
  std::uint8_t request[12];
  BuildEchoRequest(request);
  // Must precede the thread start, or the receiver could leave its loop after one round.
  sw.running = true;
  Log(list_form ? "[icmp_search_by_list_thread] icmp_s->timeout = %d\n" : "[icmp_search_thread] icmp_s->timeout = %d\n",
      params->timeout);
  std::thread receiver(icmp_search_response_thread, &sw);
  for (int pass = 0; pass < params->retries; ++pass) {
    if (list_form) {
      if (fifo_rewind(params->targets) == 0) {
        do {
          std::uint32_t target = 0;
          fifo_get(params->targets, &target);
          Probe(sw, request, target, true);
        } while (fifo_next(params->targets) == 0);
      }
      Log("retry=%d\n", pass);
    } else {
      const std::uint32_t first = HostOrder(params->start_ip), last = HostOrder(params->end_ip);
      for (std::uint64_t a = first; a <= last; ++a) Probe(sw, request, NetworkOrder(static_cast<std::uint32_t>(a)), false);
    }
    // Gives the last probes of this pass time to be answered, so the next pass can skip them.
    pf::SleepMs(static_cast<std::uint32_t>(params->timeout));
  }
  // The receiver uses both the socket and the tree, so it is stopped and joined before either is
  // released.
  sw.running = false;
  receiver.join();
  pf::CloseSocket(sw.raw);
  std::lock_guard lock(sw.lock);
  avl_destroy(&sw.tree);
  return 0;
}

// One pass of the TCP stage over `targets` (in order), for entries of
// `dev_tree` in state 0.
template <typename Next>
void TcpPass(avl_tree* dev_tree, Next&& next, device_fn callback, bool list_form) {
  // Entry states: 0 to be tried, 2 connected, 4 header read, 5 text ended, 7 reported. The batch
  // holds copies; the tree sees the outcome in step 8.
  bool walking = true;
  while (walking) {
    Log("STEP 1 Initialization\n");
    std::vector<uni_search> batch;
    while (batch.size() < kBatch) {
      std::uint32_t address = 0;
      // Running out of addresses ends the walk, but a partly filled batch is still served below.
      if (!next(&address)) {
        walking = false;
        break;
      }
      uni_search probe{};
      probe.address = address;
      // Skips addresses that did not answer the sweep and those an earlier pass reported. If no
      // socket can be opened below, the stored state stays 0 and a later pass may try again.
      if (avl_find(dev_tree, &probe) != 0 || probe.state != 0) continue;
      probe.sockfd = pf::OpenTcpSocket();
      if (probe.sockfd == pf::kInvalidSocket) {
        Log("INVALID_SOCKET");
        continue;
      }
      // Non-blocking, so the connects of a batch run side by side instead of one after another.
      pf::SetNonBlocking(probe.sockfd, true);
      batch.push_back(probe);
    }
    if (batch.empty()) break;
    Log("STEP 2: Connect batch_count = %d\n", static_cast<int>(batch.size()));
    for (auto& e : batch) pf::ConnectSocket(e.sockfd, e.address, kConsolePort);

    // Waits for readiness of the entries `wanted` picks; `each` handles a ready one.
    auto serve = [&](unsigned want, int wait_ms, auto&& wanted, auto&& each, Deadline until = Deadline::Never()) {
      // Lets a handler drop an entry for the rest of this step without changing its state.
      std::vector<bool> open(batch.size(), true);
      // The poll list is rebuilt each round because handlers change states. The step ends when no
      // entry is wanted, the deadline has passed, or one wait brings nothing; the wait starts anew
      // after each ready round.
      for (;;) {
        std::vector<pf::PollEntry> polls;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (open[i] && wanted(batch[i])) {
            polls.push_back({batch[i].sockfd, want, 0});
            // Maps poll slots back to batch entries: if entries 0 and 2 are wanted, slot 1 belongs
            // to entry 2.
            index.push_back(i);
          }
        }
        if (polls.empty() || until.Passed()) return;
        int n = pf::PollSockets(polls, until.Clamp(wait_ms));
        if (n <= 0) return;
        Log("ret = %d\n", n);
        for (std::size_t k = 0; k < polls.size(); ++k) {
          if (polls[k].ready) each(batch[index[k]], open, index[k]);
        }
      }
    };

    Log("STEP 3: Select Connect Status \n");
    serve(
        pf::kWritable, CurrentLimits().info_connect_ms, [](const uni_search& e) { return e.state == 0; },
        [](uni_search& e, std::vector<bool>& open, std::size_t i) {
          Log("uni_search.sockfd = %d\n", static_cast<int>(e.sockfd));
          // A failed connect also makes a socket ready, so the pending error decides. A failed
          // entry keeps state 0 and must be closed to polling, or it could be picked again in
          // every round.
          if (pf::PendingError(e.sockfd) != 0) {
            open[i] = false;
            return;
          }
          pf::SetNonBlocking(e.sockfd, false);
          e.state = 2;
        });

    Log("STEP 4: Send Command \n");
    const std::uint8_t request = 0x21;
    for (auto& e : batch) {
      if (e.state == 2) pf::Send(e.sockfd, std::span(&request, 1));
    }

    // The answers of a batch (headers and texts) have one bound, so switches
    // that trickle their bytes cannot hold the search.
    const Deadline answers = Deadline::After(CurrentLimits().info_total_ms);
    // Steps 5 and 6 share the deadline, so time spent on headers is taken from the texts.
    Log("STEP 5: Select Command Response\n");
    serve(
        pf::kReadable, 1000, [](const uni_search& e) { return e.state == 2; },
        [&](uni_search& e, std::vector<bool>& open, std::size_t i) {
          // The header may arrive in more than one segment.
          std::uint8_t head[3];
          Received r = ReceiveUpTo(e.sockfd, head, 1000, answers);
          int length = r.bytes == 3 ? ParseInfoHeader(head) : -1;
          if (length < 0) {
            if (list_form && r.bytes != 3) Log("#1 Socket Disconnected\n");
            open[i] = false;
            return;
          }
          e.data_len = length;
          e.state = 4;
          Log("uni_search.data_len = %d\n", length);
        },
        answers);

    Log("STEP 6: Receive Info Buffer \n");
    serve(
        pf::kReadable, 1000, [](const uni_search& e) { return e.state == 4; },
        [](uni_search& e, std::vector<bool>&, std::size_t) {
          // Appends at the current offset and asks for no more than the remainder, so received
          // cannot pass data_len.
          int n = pf::Receive(e.sockfd, std::span(reinterpret_cast<std::uint8_t*>(e.text) + e.received,
                                                  static_cast<std::size_t>(e.data_len - e.received)));
          Log("len = %d\n", n);
          // A connection that ends early still counts as finished, and the parser judges what
          // arrived: a text cut after "Model\tHALF\n" gives a record with a model and an empty
          // name.
          if (n <= 0) {
            e.state = 5;
            return;
          }
          e.received += n;
          if (e.received >= e.data_len) e.state = 5;
        },
        answers);

    Log("STEP 7: Parse Buffer \n");
    auto record = std::make_unique<zorv_odsk_dev>();
    for (auto& e : batch) {
      // Entries that failed or ran out of time go back to 0 for the next pass.
      if (e.state != 5) {
        e.state = 0;
        continue;
      }
      // With the largest accepted length of 1024 this writes index 1024, so text needs room for
      // 1025 bytes.
      e.text[e.received] = '\0';
      std::memset(record.get(), 0, sizeof *record);
      if (parse_unicast_search_dev(e.text, record.get()) != 0) {
        e.state = 0;
        continue;
      }
      // Set after parsing, and taken from the address connected to rather than from the switch's
      // text.
      record->ip = e.address;
      record->svrflag = 4;
      pf::CloseSocket(e.sockfd);
      e.sockfd = pf::kInvalidSocket;
      // The record is reused for the next entry and freed with the batch, so the callback must
      // copy what it wants to keep. Without a callback the entry still counts as reported.
      if (callback) callback(record.get());
      e.state = 7;
    }

    Log("STEP 8: Renew data \n");
    for (auto& e : batch) {
      pf::CloseSocket(e.sockfd);
      e.sockfd = pf::kInvalidSocket;
      // A retry must start again at the beginning of text. The update then stores state 0 or 7,
      // which is what the next pass looks at.
      e.received = 0;
      e.data_len = 0;
      avl_update(dev_tree, &e);
    }
  }
}

void CollectAddress(int, const void* element, void* user) {
  fifo_append(static_cast<fifo_list*>(user), &static_cast<const uni_search*>(element)->address);
}

}  // namespace

// Adds the replies to dev_tree as entries in state 0. A null allowed list accepts every reply; low
// and high are tracked when both are given, with 0 meaning not set yet.
void AddSweepReplies(avl_tree* dev_tree, fifo_list* replies, fifo_list* allowed, std::uint32_t* low,
                     std::uint32_t* high) {
  if (fifo_rewind(replies) != 0) return;
  do {
    icmp_reply r{};
    fifo_get(replies, &r);
    if (allowed) {
      bool listed = false;
      // The list keeps its own cursor, so it is rewound for each reply; the search stops at the
      // first match.
      if (fifo_rewind(allowed) == 0) {
        do {
          std::uint32_t a = 0;
          fifo_get(allowed, &a);
          listed = listed || a == r.ip;
        } while (!listed && fifo_next(allowed) == 0);
      }
      if (!listed) continue;
    }
    auto entry = std::make_unique<uni_search>();
    std::memset(entry.get(), 0, sizeof *entry);
    entry->address = r.ip;
    entry->sockfd = pf::kInvalidSocket;
    // The lookup gets a copy because avl_find overwrites its argument. An address already in the
    // tree keeps its entry and state.
    uni_search probe = *entry;
    if (avl_find(dev_tree, &probe) != 0) avl_insert(dev_tree, entry.get());
    if (low && high) {
      if (*low == 0 || HostOrder(r.ip) < HostOrder(*low)) {
        *low = r.ip;
        Log("\nStartIP:%ul", r.ip);
      }
      if (*high == 0 || HostOrder(r.ip) > HostOrder(*high)) {
        *high = r.ip;
        Log("\nEndIP:%ul", r.ip);
      }
    }
  } while (fifo_next(replies) == 0);
}

std::uint32_t HostOrder(std::uint32_t network) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&network);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::uint32_t NetworkOrder(std::uint32_t host) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                       static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
  std::uint32_t out;
  std::memcpy(&out, b, 4);
  return out;
}

int compare_ipv4(const void* a, const void* b) {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  std::uint32_t u = x[0] | (x[1] << 8) | (x[2] << 16) | (std::uint32_t{x[3]} << 24);
  std::uint32_t v = y[0] | (y[1] << 8) | (y[2] << 16) | (std::uint32_t{y[3]} << 24);
  return u < v ? -1 : u > v ? 1 : 0;
}

std::uint16_t icmp_checksum(const std::uint8_t* data, std::size_t length) {
  return pf::IcmpChecksum(data, length);
}

void BuildEchoRequest(std::uint8_t request[12]) { pf::BuildEchoRequest(kEchoId, request); }

bool CheckEchoReply(std::span<const std::uint8_t> d) {
  return pf::CheckEchoReply(d, kEchoId) == pf::EchoCheck::kMatch;
}

// Returns the text length, or -1 for a wrong size, a wrong first byte or a length above 1024. The
// length is high byte first: 04 00 is 1024 and accepted, 04 01 is 1025 and refused.
int ParseInfoHeader(std::span<const std::uint8_t> head) {
  if (head.size() != 3 || head[0] != 0x21) return -1;
  int length = (head[1] << 8) | head[2];
  return length <= 1024 ? length : -1;
}

int icmp_search_thread(icmp_s* s) { return RunSweep(s, false); }
int icmp_search_by_list_thread(icmp_s* s) { return RunSweep(s, true); }

// Range form. The sweep has its own fixed two rounds; passes counts only the TCP rounds.
int unicast_search_device(device_fn callback, const char* start_ip, const char* end_ip, int passes) {
  avl_tree* dev_tree = avl_create(sizeof(uni_search), compare_ipv4, nullptr);
  if (!dev_tree) {
    Log("Unable to create unicast dev_tree\n");
    return -1;
  }
  icmp_s sweep;
  sweep.start_ip = ParseDotted(start_ip);
  sweep.end_ip = ParseDotted(end_ip);
  sweep.timeout = 2000;
  sweep.retries = 2;
  sweep.replies = fifo_create(sizeof(icmp_reply), nullptr);
  Log("[unicast_search_device] icmp_s.timeout = %d\n", sweep.timeout);
  // Joined at once, so the sweep has ended before its replies are read. If it could not start, the
  // list is empty and nothing is reported.
  std::thread([&] { icmp_search_thread(&sweep); }).join();
  AddSweepReplies(dev_tree, sweep.replies, nullptr, nullptr, nullptr);
  fifo_destroy(&sweep.replies);
  const std::uint32_t first = HostOrder(sweep.start_ip), last = HostOrder(sweep.end_ip);
  for (int pass = 0; pass < passes; ++pass) {
    // Each pass restarts at the first address, while batches within a pass continue from the
    // shared cursor. It has 64 bits so that it can step past 255.255.255.255.
    std::uint64_t at = first;
    TcpPass(
        dev_tree,
        [&](std::uint32_t* address) {
          if (at > last) return false;
          *address = NetworkOrder(static_cast<std::uint32_t>(at++));
          return true;
        },
        callback, false);
  }
  avl_destroy(&dev_tree);
  return 0;
}

// List form: passes sets both the sweep rounds and the TCP rounds. The caller keeps ownership of
// addresses, but its cursor is moved.
int unicast_search_device_by_IPList(device_fn callback, fifo_list* addresses, int passes, int icmp_timeout_ms) {
  avl_tree* dev_tree = avl_create(sizeof(uni_search), compare_ipv4, nullptr);
  if (!dev_tree) {
    Log("Unable to create unicast dev_tree\n");
    return -1;
  }
  icmp_s sweep;
  sweep.targets = addresses;
  sweep.timeout = icmp_timeout_ms;
  sweep.retries = passes;
  sweep.replies = fifo_create(sizeof(icmp_reply), nullptr);
  if (!sweep.replies) {
    avl_destroy(&dev_tree);
    return -1;
  }
  std::thread([&] { icmp_search_by_list_thread(&sweep); }).join();
  std::uint32_t low = 0, high = 0;
  // Only the caller's addresses are tried: a reply from elsewhere (an answer
  // to a broadcast address, say) does not widen the search.
  AddSweepReplies(dev_tree, sweep.replies, addresses, &low, &high);
  // Read before the list is destroyed. It counts replies from unlisted addresses too; if there are
  // no others, the tree is empty and the passes below end without a batch.
  bool none = fifo_count(sweep.replies) == 0;
  fifo_destroy(&sweep.replies);
  if (none) {
    avl_destroy(&dev_tree);
    return 0;
  }
  fifo_list* order = fifo_create(sizeof(std::uint32_t), nullptr);
  // Copies the addresses in tree order, last octet first, so the passes step through a list while
  // TcpPass updates the tree.
  avl_walk(dev_tree, CollectAddress, order);
  for (int pass = 0; pass < passes; ++pass) {
    bool started = false;
    TcpPass(
        dev_tree,
        [&](std::uint32_t* address) {
          // The first call of a pass rewinds the list and later calls advance it, so the walk
          // carries on across batches.
          if (!started) {
            started = true;
            if (fifo_rewind(order) != 0) return false;
          } else if (fifo_next(order) != 0) {
            return false;
          }
          return fifo_get(order, address) == 0;
        },
        callback, true);
  }
  fifo_destroy(&order);
  avl_destroy(&dev_tree);
  return 0;
}

}  // namespace plugins::zorv
