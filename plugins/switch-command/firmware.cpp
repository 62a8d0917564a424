/*
 * Writes a firmware file to a switch over a logged-in connection and reports the progress from 0
 * to 100. device_firmware_upgrade registers the switch in a tree keyed by MAC, waits until no
 * other switch with the same address is writing, adds a route and runs fwUpgrade. That sends the
 * file, then waits for the switch's last reply while a second thread keeps the reports moving. The
 * tree is shared by all upgrades under guard_lock, and the record's state moves from 1 to 2 once
 * the upload ends, which lets the next switch start.
 */
#include "plugins/switch-command/firmware.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/platform/tick.hpp"
#include "plugins/switch-command/config.hpp"
#include "plugins/switch-command/containers.hpp"
#include "plugins/switch-command/routes.hpp"
#include "plugins/switch-command/session.hpp"
#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {

namespace pf = plugins::platform;

namespace {

// Only the MAC decides the order, so one MAC has one record whatever its ip or state. The
// comparison is case-sensitive: the same MAC written in other letter case counts as another
// switch.
int CompareGuardMac(const void* a, const void* b) {
  int c = std::strncmp(static_cast<const UpgradeGuardRecord*>(a)->mac,
                       static_cast<const UpgradeGuardRecord*>(b)->mac, sizeof(UpgradeGuardRecord::mac));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::mutex guard_lock;  // guards guard_tree
avl_tree* guard_tree = nullptr;

// Creates the tree on first use. The caller must hold guard_lock, or two threads could each create
// one.
avl_tree* GuardTree() {
  if (!guard_tree) guard_tree = avl_create(sizeof(UpgradeGuardRecord), CompareGuardMac, nullptr);
  return guard_tree;
}

struct Conflict {
  const UpgradeGuardRecord* me;
  bool found;
};
// Called by avl_walk for each record. A conflict is a different MAC at the same ip in state 1: if
// A and B share an address and A is writing, B has to wait, but once A is in state 2 B may start.
// The record's own MAC is skipped, so a switch never blocks itself.
void FindConflict(int, const void* element, void* user) {
  auto* c = static_cast<Conflict*>(user);
  const auto* r = static_cast<const UpgradeGuardRecord*>(element);
  if (r->ip == c->me->ip && std::strncmp(r->mac, c->me->mac, sizeof r->mac) != 0 && r->state == 1) c->found = true;
}

// Shared by an upgrade and its save-progress thread; the thread holds its own
// reference, so the record outlives an upgrade that stopped waiting for it.
struct SaveProgress {
  std::uint32_t length = 0;
  char mac[20] = {};
  progress_fn progress = nullptr;
  std::mutex lock;  // guards stop with wake
  std::condition_variable wake;
  bool stop = false;
  std::atomic<bool> done{false};
};

// Estimates progress by time, as the switch sends nothing until it has saved. For 4194304 bytes, k
// is 4096 and n is 12: step 3 gives 50 + 25 * 0.5, cut to 62, and step 12 gives 100, capped to 95.
// Below 341 KiB n is 0 and the value stays at 50.
void fw_save(std::shared_ptr<SaveProgress> p) {
  const std::uint32_t k = p->length / 1024, n = k / 341;
  int progress = 50;
  for (std::uint32_t c = 0;; ++c) {
    {
      std::lock_guard lock(p->lock);
      if (p->stop) break;
    }
    // The signed 64-bit difference goes below zero on late steps, where an unsigned one would
    // wrap; from then on the last value is repeated. Testing n also prevents a division by zero.
    if (static_cast<std::int64_t>(k) - static_cast<std::int64_t>(c) * 341 > 0 && n > 0)
      progress = 50 + static_cast<int>((c * 100 / n) * 0.5);
    Log("fw_save, progress = %d\n", progress);
    if (progress > 95) progress = 95;
    // Called without the lock, so a slow callback does not keep fwUpgrade from setting stop.
    if (p->progress) p->progress(p->mac, 0, progress, "Save firmware");
    std::unique_lock lock(p->lock);
    // The predicate ends the wait at once when stop is set and ignores spurious wake-ups.
    p->wake.wait_for(lock, std::chrono::milliseconds(CurrentLimits().fw_save_step_ms), [&] { return p->stop; });
  }
  // Set as the last step, so whoever sees it can join the thread without a noticeable wait.
  p->done = true;
}

// Save-progress threads that did not end within the wait; joined once they
// have ended, and at the latest when the library is unloaded.
struct Stragglers {
  std::mutex lock;  // guards threads
  std::vector<std::pair<std::shared_ptr<SaveProgress>, std::thread>> threads;
  // Ended threads are moved out under the lock and joined after it is released, so the lock is
  // held only briefly.
  void Reap() {
    std::vector<std::thread> finished;
    {
      std::lock_guard l(lock);
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->first->done) {
          finished.push_back(std::move(it->second));
          // erase returns the next element, so the iterator is advanced only in the other branch.
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : finished) t.join();
  }
  ~Stragglers() {
    // Destroying a std::thread that is still joinable ends the process, so the rest are joined
    // here, however long they take.
    for (auto& [p, t] : threads) t.join();
  }
};
Stragglers stragglers;

// Keeps its own copy of the MAC, cut to 19 characters, with null taken as empty. Without a
// callback a report does nothing, so callers need no check. The status it passes is 0 in every
// report.
class Reporter {
 public:
  Reporter(const char* mac, progress_fn fn) : fn_(fn) { std::snprintf(mac_, sizeof mac_, "%s", mac ? mac : ""); }
  void operator()(int progress, const char* text) const {
    if (fn_) fn_(mac_, 0, progress, text);
  }
  const char* mac() const { return mac_; }
  progress_fn fn() const { return fn_; }

 private:
  char mac_[20];
  progress_fn fn_;
};

// The MAC must be the text the switch was registered with, since it is the key. States 2 and 3 no
// longer count as a conflict for others.
void SetGuardState(const char* mac, std::uint32_t ip, int state) {
  UpgradeGuardRecord r{};
  r.ip = ip;
  std::snprintf(r.mac, sizeof r.mac, "%s", mac ? mac : "");
  r.state = state;
  upgrade_guard_update(r);
}

}  // namespace

void upgrade_guard_init() {
  std::lock_guard lock(guard_lock);
  GuardTree();
}

// A MAC that is already registered is refused, so a second upgrade of the same switch fails
// instead of queueing. The lookup gets a copy because record is const.
int upgrade_guard_add(const UpgradeGuardRecord& record) {
  std::lock_guard lock(guard_lock);
  UpgradeGuardRecord probe = record;
  if (avl_find(GuardTree(), &probe) == 0) return -1;
  return avl_insert(GuardTree(), &record) == 0 ? 0 : -1;
}

// The search for a conflict and the change to state 1 happen under one lock. If they were apart,
// two switches at one address could both find it free and start together.
int upgrade_guard_try_start(const UpgradeGuardRecord& record) {
  std::lock_guard lock(guard_lock);
  Conflict c{&record, false};
  avl_walk(GuardTree(), FindConflict, &c);
  if (c.found) return -1;
  UpgradeGuardRecord writing = record;
  writing.state = 1;
  return avl_update(GuardTree(), &writing) == 0 ? 0 : -1;
}

// Tries once a second with no time limit. The lock is free during the sleep, so the writing
// upgrade can change its state.
void upgrade_guard_wait(const UpgradeGuardRecord& record) {
  while (upgrade_guard_try_start(record) != 0) {
    Log("%s - %s is blocked to check safe\n", Dotted(record.ip).c_str(), record.mac);
    pf::SleepMs(1000);
  }
  Log("%s - %s start to upgrade firmware\n", Dotted(record.ip).c_str(), record.mac);
}

int upgrade_guard_update(const UpgradeGuardRecord& record) {
  std::lock_guard lock(guard_lock);
  return avl_update(GuardTree(), &record) == 0 ? 0 : -1;
}

// Found by MAC alone; the ip and state in record do not matter here.
int upgrade_guard_remove(const UpgradeGuardRecord& record) {
  std::lock_guard lock(guard_lock);
  return avl_delete(GuardTree(), &record) == 0 ? 0 : -1;
}

int FormatFwXml(char* out, std::size_t capacity, const char* mac, int status, int progress, const char* description) {
  // The MAC text may come from a switch's own text: markup in it is escaped,
  // so that it stays the element's text.
  std::string escaped;
  const char* m = mac ? mac : "";
  // The limit counts characters before escaping, so an escape is never split at this point.
  for (std::size_t i = 0; i < 19 && m[i]; ++i) {
    switch (m[i]) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += m[i];
    }
  }
  int n = std::snprintf(out, capacity,
                        "<FW_XML><mac>%s</mac><status>%d</status><progress>%d</progress><descr>%.127s</descr>"
                        "</FW_XML>",
                        escaped.c_str(), status, progress, description ? description : "");
  // snprintf returns the length the full text would have. With a capacity of 256 and a text of
  // 300, 255 characters were written and 255 is returned. capacity must be at least 1.
  if (n < 0) return 0;
  return static_cast<std::size_t>(n) < capacity ? n : static_cast<int>(capacity - 1);
}

// Returns 0 on success, -4 when no last reply came in time and -1 for other failures. Each way out
// reports 100 and sets state 3, so 100 means finished, not successful.
int fwUpgrade(const char* address, const char* mac, const char* user, const char* password, const char* path,
              progress_fn progress) {
  stragglers.Reap();
  Reporter report(mac, progress);
  const Limits& limits = CurrentLimits();
  std::uint32_t ip = ParseDotted(address);
  int result = 0;
  std::vector<std::uint8_t> file = read_config_file(path);
  // The buffer holds one byte more than the file, so a size of 0 or 1 means nothing to send. The
  // upper bound exists because the length travels in four bytes.
  if (file.size() <= 1 || file.size() - 1 > 0xffffffffu) {
    report(0, "Unable to open firmware file");
    set_cmd_last_error("Open firmware file fail");
    report(100, "Upgrade firmware finished");
    SetGuardState(report.mac(), ip, 3);
    return -1;
  }
  const auto length = static_cast<std::uint32_t>(file.size() - 1);
  // The command byte is followed by the length, lowest byte first: 0x00012345 goes out as 45 23 01
  // 00.
  std::uint8_t request[5] = {0x0d};
  for (int i = 0; i < 4; ++i) request[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  report(5, "Password Authentication and Open Connection");
  pf::Socket s = cmd_login(user, password, address);
  if (s < 0) {
    // A negative socket value is the login's failure code, which selects the error text.
    set_login_error_text(static_cast<int>(s));
    report(100, "Upgrade firmware finished");
    SetGuardState(report.mac(), ip, 3);
    return -1;
  }
  pf::SetNoDelay(s);
  pf::Send(s, request);
  std::uint8_t first[2];
  int n = ReceiveReply(s, first, 2, limits.command_reply_ms);
  if (n < 0) {
    set_cmd_last_error("Upgrade Command: Select to get response from device fail");
    result = -1;
  } else if (n != 2) {
    set_cmd_last_error("Upgrade Command: Length of received data is wrong");
    // The switch answers with the command byte and a status whose high bit marks a refusal;
    // nothing of the file is sent unless both are right.
    result = -1;
  } else if (first[0] != 0x0d) {
    set_cmd_last_error("Upgrade Command: OP code of received data is wrong");
    result = -1;
  } else if (first[1] & 0x80) {
    set_cmd_last_error("Upgrade Command: Ret of received data is wrong");
    result = -1;
  }
  if (result == 0) {
    report(10, "Start to write firmware file");
    int last = 10;
    bool sent_all = true;
    // One deadline, scaled to the file's length, covers the whole upload, so many slow chunks
    // cannot stretch it without end.
    const Deadline upload = TransferDeadline(length, limits.command_reply_ms);
    for (std::uint32_t sent = 0; sent < length;) {
      std::uint32_t chunk = length - sent < 1024 ? length - sent : 1024;
      if (!SendWithin(s, std::span(&file[sent], chunk), limits.command_reply_ms, upload)) {
        set_cmd_last_error("Write firmware data to device fail");
        result = -1;
        sent_all = false;
        break;
      }
      sent += chunk;
      // Maps the upload to 10 to 50: half the file gives 10 + 50 * 0.4 = 30. The product is 64-bit
      // because sent * 100 passes 32 bits from about 42 MB on.
      int p = 10 + static_cast<int>(static_cast<std::uint32_t>(std::uint64_t{sent} * 100 / length) * 0.4);
      // Reports come at least five points apart, not once for each 1024-byte chunk.
      if (p - last >= 5) {
        report(p, "Write firmware file");
        last = p;
      }
    }
    // Set after a failed upload too, so that a waiting switch at the same address can go on while
    // this one saves.
    SetGuardState(report.mac(), ip, 2);
    if (!sent_all) {
      report(50, "Unable to write firmware file");
      set_cmd_last_error("Unable to write firmware file");
    } else {
      report(50, "Wait device to save firmware");
      auto save = std::make_shared<SaveProgress>();
      save->length = length;
      std::snprintf(save->mac, sizeof save->mac, "%s", report.mac());
      save->progress = report.fn();
      std::thread saver(fw_save, save);
      Wait w = WaitReadable(s, limits.final_reply_ms);
      if (w != Wait::kReady) {
        set_cmd_last_error("Upgrade Command: Select last response from device fail");
        result = -4;
      } else {
        std::uint8_t last_reply[2];
        Received r = ReceiveUpTo(s, last_reply, limits.command_reply_ms, Deadline::After(limits.command_reply_ms));
        // Anything but two bytes counts as success, and result stays 0: the switch may close the
        // connection instead of answering.
        if (r.bytes != 2) {
          Log("==================== fwUpgrade ===================\n");
          Log("= Received a packet which is not normal response =\n");
          Log("= The switch closed the connection: accepted     =\n");
          Log("==================================================\n");
        } else if (last_reply[0] != 0x0d) {
          set_cmd_last_error("Upgrade Command: OP code of last response is wrong");
          result = -1;
        } else if (last_reply[1] != 0x01) {
          set_cmd_last_error("Upgrade Command: Ret of last response is wrong");
          result = -1;
        }
      }
      {
        // Changing stop under the lock keeps the thread from missing the wake-up between its test
        // and its wait.
        std::lock_guard lock(save->lock);
        save->stop = true;
      }
      save->wake.notify_all();
      // std::thread::join has no time limit, so done is polled for a bounded time first; a
      // callback that hangs cannot hold the upgrade for ever.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.fw_save_join_ms);
      while (!save->done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (save->done) {
        // Once joined, the thread can make no further report, so the final 100 comes last.
        saver.join();
      } else {
        Log("WaitForSingleObject Error: fw_save_handle\n");
        std::lock_guard lock(stragglers.lock);
        // Moved out because saver is still joinable and must not be destroyed here; a later
        // upgrade's Reap joins it.
        stragglers.threads.emplace_back(save, std::move(saver));
      }
    }
  }
  pf::CloseSocket(s);
  report(100, "Upgrade firmware finished");
  SetGuardState(report.mac(), ip, 3);
  return result;
}

int device_firmware_upgrade(const zorv_odsk_dev* dev, const char* user, const char* password, const char* path,
                            progress_fn progress) {
  UpgradeGuardRecord record{};
  record.ip = dev->ip;
  std::memcpy(record.mac, dev->mac, sizeof record.mac);
  record.mac[sizeof record.mac - 1] = '\0';
  // Nothing has been set up yet, so a refused duplicate returns without any clean-up.
  if (upgrade_guard_add(record) != 0) return -1;
  upgrade_guard_wait(record);
  // Other commands may use the same address meanwhile: the entry is counted
  // and goes when the last of them is done, this upgrade included.
  bool added = arp_route_add(dev->host, dev->mac, dev->ip) == 0;
  int result = fwUpgrade(Dotted(dev->ip).c_str(), record.mac, user, password, path, progress);
  if (added) arp_route_remove(dev->ip);
  // Removed last and after failures too; a record left behind would block later upgrades of this
  // MAC.
  upgrade_guard_remove(record);
  return result;
}

}  // namespace plugins::zorv
