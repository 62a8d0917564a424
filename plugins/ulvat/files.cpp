// Configuration export and import, GSD export, configuration copy and
// firmware upgrade.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/tcp_rows.hpp"
#include "plugins/gateway-protocol/transfers.hpp"
#include "plugins/gateway-protocol/writes.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/platform/private_file.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/network.hpp"
#include "plugins/secure-client/transfer.hpp"
#include "plugins/ulvat/files.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/models.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/settings.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;

constexpr std::uint16_t kSlowHwidA = 20756;
constexpr std::uint16_t kSlowHwidB = 20761;

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The file functions use the result only as a gate, before they open a file or talk to the device.
// The message set here survives an import, but ConfigExport and ConfigExportGsd replace it with
// "export error".
const ModelInfo* ModelRow(const LegacyDeviceEntry& e) {
  const ModelInfo* m = FindModel(e.device.apid, e.device.hwid);
  if (m == nullptr) SetLastError("Get Model Index Error");
  return m;
}

bool Slow(const LegacyDeviceEntry& e) { return e.device.hwid == kSlowHwidA || e.device.hwid == kSlowHwidB; }

// The session's request timing for a long transfer, restored afterwards.
class LongRequests {
 public:
  // Stays active only if the current values could be read. Otherwise the destructor would write
  // the initial zeros back as the session's timing.
  LongRequests(int session, bool active) : session_(session), active_(active) {
    if (active_) active_ = gw::dsc_GetTimeout(session_, &timeout_, &retries_) == gw::kOk;
    if (active_) gw::dsc_SetTimeout(session_, 1000, 180);
  }
  ~LongRequests() {
    if (active_) gw::dsc_SetTimeout(session_, static_cast<std::int32_t>(timeout_), static_cast<std::int32_t>(retries_));
  }

 private:
  int session_;
  bool active_;
  std::uint32_t timeout_ = 0, retries_ = 0;
};

// Runs after success as well as failure and prints whatever the last error text holds at that
// moment.
void PrintImportOutcome() {
  console_print("---------------------\n");
  console_print("%s\n", LastError().c_str());
  console_print("---------------------\n");
}

void Pause(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int export_config_file(int session, const char* path, const LegacyDeviceEntry& e) {
  if (ModelRow(e) == nullptr) return -1;
  // The image carries the device's accounts: its owner's alone, in place
  // only when complete.
  platform::PrivateFile file(path);
  if (!file) {
    console_print("invalid\n");
    return -1;
  }
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kConfigBufferSize]);
  if (!buffer) return -1;
  std::uint32_t total = 0;
  int result;
  {
    // The inner block ends the long timing as soon as the transfer is done, before the result is
    // checked and the file written.
    LongRequests timing(session, Slow(e));
    result = gw::dsc_ExportConfig(session, buffer.get(), kConfigBufferSize, &total);
  }
  // An image larger than the buffer would be written cut: refused.
  if (result != gw::kOk || total > kConfigBufferSize) return -1;
  // A short write skips Commit, so an incomplete image does not take the place of the file at
  // path.
  return std::fwrite(buffer.get(), 1, total, file.get()) == total && file.Commit() ? 0 : -1;
}

int export_gsd_file(int session, const char* path, const LegacyDeviceEntry& e) {
  if (ModelRow(e) == nullptr) return -1;
  File file(std::fopen(path, "wb"));
  if (!file) {
    console_print("invalid\n");
    return -1;
  }
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kGsdBufferSize]);
  if (!buffer) return -1;
  gw::dsc_gsd_output record;
  // Carries the buffer's capacity into the call and the size of the exported data out of it. It is
  // therefore checked against the capacity again before it is used as a write length.
  record.length = kGsdBufferSize;
  record.buffer = buffer.get();
  int result;
  {
    // Active for every model, unlike in the configuration export, where only two hardware ids get
    // the long timing.
    LongRequests timing(session, true);
    result = gw::dsc_ExportGsd(session, 0, 1, "", &record);
  }
  if (result != gw::kOk || record.length > kGsdBufferSize) return -1;
  return std::fwrite(buffer.get(), 1, record.length, file.get()) == record.length ? 0 : -1;
}

int import_config_file(int session, const char* path, const LegacyDeviceEntry& e) {
  if (ModelRow(e) == nullptr) return -1;
  File file(std::fopen(path, "rb"));
  if (!file) {
    console_print("INVALID:%x\n", static_cast<unsigned>(errno));
    SetLastError("CreateFile Error");
    return -1;
  }
  // The extra byte reveals a file that is too long: with a limit of N, a longer file reads as N +
  // 1 bytes and is refused, while one of exactly N bytes passes.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kConfigBufferSize + 1]);
  if (!buffer) {
    SetLastError("malloc Error");
    return -1;
  }
  std::size_t length = std::fread(buffer.get(), 1, kConfigBufferSize + 1, file.get());
  // A short count is normal at the end of the file, so only the error flag tells a failed read
  // from a small file.
  if (std::ferror(file.get())) return -1;
  // A longer file would reach the device cut, as if it were whole.
  if (length > kConfigBufferSize) {
    SetLastError("Over max limit");
    return -1;
  }
  std::uint32_t saved = 0;
  // The longer limit is set only when the old one could be read, so that there is a value to put
  // back after the import, whether it succeeds or not.
  bool slow = Slow(e) && gw::dsc_GetUpgradeTimeout(session, &saved) == gw::kOk;
  if (slow) gw::dsc_SetUpgradeTimeout(session, 180000);
  int result = gw::dsc_ImportConfig(session, buffer.get(), static_cast<std::uint32_t>(length));
  if (slow) gw::dsc_SetUpgradeTimeout(session, saved);
  return result == gw::kOk ? 0 : -1;
}

// Compares the file with the model's tag in one of two ways. A raw image must start with the eight
// tag bytes. For the build 90 and 91 flags, the word at offset 84 gives the position of a second
// word, which must equal the first four tag bytes. A model with none of these flags, or a file too
// short to read, does not match.
bool FirmwareMatches(const char* path, const ModelInfo& m) {
  File file(std::fopen(path, "rb"));
  if (!file) return false;
  if (m.flags & kFlagRawFirmware) {
    char head[8];
    return std::fread(head, 1, 8, file.get()) == 8 && std::memcmp(head, m.firmware_tag, 8) == 0;
  }
  if ((m.flags & (kFlagBuild90 | kFlagBuild91)) == 0) return false;
  std::uint8_t word[4];
  auto read_at = [&](long offset) {
    return std::fseek(file.get(), offset, SEEK_SET) == 0 && std::fread(word, 1, 4, file.get()) == 4;
  };
  // Joins the bytes with the lowest first, whatever the host's byte order: 00 01 00 00 gives 256,
  // so the tag is then read at offset 256.
  auto le = [&] {
    return static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8 |
           static_cast<std::uint32_t>(word[2]) << 16 | static_cast<std::uint32_t>(word[3]) << 24;
  };
  if (!read_at(84)) return false;
  std::uint32_t at = le();
  // long has 32 bits on Windows, where a larger offset would turn negative in the cast; the range
  // test comes first for that reason.
  if (at > 0x7fffffffu || !read_at(static_cast<long>(at))) return false;
  // The casts through uint8_t stop sign extension where char is signed: a tag byte 0x80 would
  // otherwise become 0xffffff80 and overwrite the other three bytes.
  std::uint32_t tag = static_cast<std::uint8_t>(m.firmware_tag[0]) |
                      static_cast<std::uint32_t>(static_cast<std::uint8_t>(m.firmware_tag[1])) << 8 |
                      static_cast<std::uint32_t>(static_cast<std::uint8_t>(m.firmware_tag[2])) << 16 |
                      static_cast<std::uint32_t>(static_cast<std::uint8_t>(m.firmware_tag[3])) << 24;
  return le() == tag;
}

int ConfigExport(const char* mac, const char* user, const char* password, const char* path) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    return LegacyFrame(*e, user, password, true, [&](int session) {
      if (export_config_file(session, path, *e) == 0) return 0;
      SetLastError("export error");
      return -1;
    });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    if (check_result(sc::sdsc_ExportConfig(session, path)) == 0) return 0;
    SetLastError("export error");
    return -1;
  });
}

int ConfigExportGsd(const char* mac, const char* user, const char* password, const char* path) {
  LegacyDeviceEntry* e = find_device_by_mac(mac);
  if (e == nullptr) return -1;
  return LegacyFrame(*e, user, password, true, [&](int session) {
    if (export_gsd_file(session, path, *e) == 0) return 0;
    SetLastError("export error");
    return -1;
  });
}

int ConfigImport(const char* mac, const char* user, const char* password, const char* path, int update_network,
                 bool c_form) {
  int result;
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    result = LegacyFrame(*e, user, password, true, [&](int session) {
      std::int64_t flags = find_model_flags(e->device.apid, e->device.hwid);
      // The test for -1 has to come first: -1 has all bits set, so an unknown model would
      // otherwise pass the flag test as if it supported import.
      if (flags == -1 || (flags & kFlagImport) == 0) return -1;
      if (import_config_file(session, path, *e) != 0) {
        console_print("error1\n");
        return -1;
      }
      if (check_result(gw::dsc_SaveAndRestart(session)) != 0) {
        console_print("error2\n");
        return -1;
      }
      return 0;
    });
  } else if (SecureDeviceEntry* se = find_secure_device_by_mac(mac)) {
    if (c_form) debug_print("update_network_setting:%d", update_network);
    result = SecureFrame(*se, user, password, [&](int session) {
      sc::sdsc_transfer_result reply{};
      if (check_result(sc::sdsc_ImportConfig(session, path, update_network, &reply)) == 0) return 0;
      SetLastError("import error");
      return -1;
    });
    // Waits after a failed import too, since the result is not looked at before the pause.
    Pause(Settings().import_wait_ms);
  } else {
    return -1;
  }
  PrintImportOutcome();
  return result;
}

int CopyConfig(const char* mac, const char* user, const char* password, const char* new_ip, const char* path) {
  std::uint32_t address = 0xffffffffu;  // kept when the text is no address
  platform::ParseIpv4(new_ip, &address);
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    return LegacyFrame(*e, user, password, true, [&](int session) {
      // A failed import stops the copy: the device keeps its address and
      // is not restarted into a configuration it did not take.
      std::int64_t flags = find_model_flags(e->device.apid, e->device.hwid);
      if (flags == -1 || (flags & kFlagImport) == 0 || import_config_file(session, path, *e) != 0) return -1;
      // The new address is set after the import, so the file's own address cannot replace it, and
      // before the save and restart that ends the sequence.
      if (check_result(gw::dsc_SetIP(session, gw::kDefaultPort, address)) != 0) return -1;
      return check_result(gw::dsc_SaveAndRestart(session));
    });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  // Turns the record's selector into an array index: 2 means the second IPv4 entry, any other
  // value the first.
  const int lan = se->record.lan_selector == 2 ? 1 : 0;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_transfer_result reply{};
    if (check_result(sc::sdsc_ImportConfig(session, path, 1, &reply)) != 0) return -1;
    sc::sdsc_network_setting setting{};
    // The write takes the whole network block, so the block is read back after the import and only
    // one address in it is replaced. The other values stay as the device reports them.
    if (check_result(sc::sdsc_GetNetworkSetting(session, &setting)) != 0) return -1;
    std::snprintf(setting.ipv4[lan].address, sizeof setting.ipv4[lan].address, "%s", new_ip);
    sc::sdsc_network_setting echoed{};
    return check_result(sc::sdsc_SetNetworkSetting(session, &setting, &echoed));
  });
}

int FirmwareUpgrade(const char* mac, const char* user, const char* password, const char* path) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    const ModelInfo* m = FindModel(e->device.apid, e->device.hwid);
    // The file is checked before a session is opened, so a firmware file for another model is
    // turned away without contacting the device.
    if (m == nullptr || !FirmwareMatches(path, *m)) return -1;
    return LegacyFrame(*e, user, password, true, [&](int session) {
      return check_result((m->flags & kFlagRawFirmware) ? gw::dsc_ConsoleDownload(session, path)
                                                        : gw::dsc_UpgradeFirmware(session, path));
    });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_transfer_result reply{};
    int result = check_result(sc::sdsc_FirmwareUpgrade(session, path, &reply));
    // The device's own estimate of its upgrade, within the settings' cap.
    std::uint64_t wait = reply.total_time > 0 ? static_cast<std::uint64_t>(reply.total_time) * 1000 : 0;
    // Both the product and the cap are compared in 64 bits before narrowing: an estimate of
    // 5,000,000 gives 5,000,000,000, which does not fit 32 bits. An estimate of 90 gives 90000 ms,
    // or the cap if that is lower. The reply starts zeroed, so a call that fails without filling
    // it in causes no wait.
    Pause(static_cast<std::uint32_t>(std::min<std::uint64_t>(wait, Settings().upload_wait_cap_ms)));
    return result;
  });
}

}  // namespace plugins::ulvat
