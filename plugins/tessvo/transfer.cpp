/*
 * Moves configuration files and firmware between the host and one device. Each public operation
 * records its timeout, fills an OperationCalls with a legacy and a secure lambda, and hands both
 * to RunOperation with the key and the credentials. The lambdas capture arguments and locals by
 * reference, so they must not be called after the operation has returned. The legacy ones look the
 * device up through Target and choose the method by its security level; the secure ones call the
 * sdsc functions, where success is 1 and not kOk. A step that fails is logged on the spot and ends
 * its lambda with -1.
 */
#include "plugins/tessvo/transfer.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/legacy-protocol/transfer.hpp"
#include "plugins/platform/private_file.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/network.hpp"
#include "plugins/secure-client/transfer.hpp"
#include "plugins/tessvo/config_file.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/network_steps.hpp"

namespace plugins::tessvo {
namespace {

// An unlisted key leaves level -1 and a zeroed record. As -1 equals none of the levels tested
// below, such a device gets the image transfer and the framed upgrade.
struct LegacyTarget {
  int level = -1;
  legacy::dsc_device record{};
};
// The listed device of the key, as the frame has just refreshed it.
LegacyTarget Target(const DeviceKey& key) {
  LegacyTarget t;
  int i = LegacyIndex(key);
  // One index serves both lists, so entry i of each must describe the same device.
  if (i >= 0) {
    t.level = Lists().zorv_device_list[static_cast<std::size_t>(i)].security_level;
    t.record = Lists().dsc_device_list[static_cast<std::size_t>(i)];
  }
  return t;
}

// Asks for the length, receives the image into memory and opens the file last, so a transfer that
// fails midway leaves nothing at path.
int ExportImage(int handle, const char* path) {
  auto buffer = std::make_unique<std::uint8_t[]>(kConfigImageSize);
  std::uint32_t length = 0;
  int rc = legacy::dsc_GetConfigLength(handle, &length);
  if (rc != legacy::kOk) {
    Log("dsc_GetConfigLength fail = %d\n", rc);
    return -1;
  }
  // The buffer is fixed; a longer image fails instead of overrunning it.
  if (length > kConfigImageSize) {
    Log("dsc_GetConfigLength fail = %d\n", -1);
    return -1;
  }
  if (legacy::dsc_receive_data(handle, buffer.get(), static_cast<std::int32_t>(length)) != legacy::kOk) {
    Log("dsc_receive_data failed\n");
    return -1;
  }
  // The image carries the device's accounts: its owner's alone, in place
  // only when complete.
  platform::PrivateFile file(path);
  if (!file) {
    Log("File Open failed\n");
    return -1;
  }
  // A short write skips Commit through the order of the condition below. A length of 0 compares
  // equal too and commits an empty file.
  bool written = std::fwrite(buffer.get(), 1, length, file.get()) == length;
  if (!written || !file.Commit()) {
    Log("File Write failed\n");
    return -1;
  }
  return 0;
}

// The kernel bytes are dropped; only the result of the call counts. Both text file paths run this
// before they take the session's config device.
int KernelCheck(int handle) {
  std::uint8_t kernel[16] = {};
  int rc = legacy::dsc_GetKernelInfo(handle, kernel);
  if (rc != legacy::kOk) {
    Log("dsc_GetKernelInfo fail = %d\n", rc);
    return -1;
  }
  return 0;
}

// restart is passed on as given: config_import sends 1, while copy_config sends 0 and goes on
// using the handle to set the address.
int ImportText(int handle, const legacy::dsc_device& record, const char* path, int restart) {
  if (KernelCheck(handle) != 0) return -1;
  auto device = SessionConfigDevice(handle);
  int rc = Import_Config_File(*device, record, path, restart);
  if (rc != legacy::kOk) {
    Log("Import_Config_File fail = %d\n", rc);
    return -1;
  }
  return 0;
}

int UpdateImage(int handle, const char* path) {
  int rc = legacy::dsc_UpdateConfig(handle, path);
  if (rc != legacy::kOk) {
    Log("dsc_UpdateConfig fail = %d\n", rc);
    return -1;
  }
  return 0;
}

// Holds pointers, not copies: the callback and the MAC must outlive the transfer.
struct ProgressContext {
  const FirmwareProgress* progress;
  const char* mac;
};

// A plain function, as the callback slot takes no closure; user brings the context back. Phase and
// percent arrive in one order and leave in the other. The inner test matters because calling an
// empty std::function throws.
int firmware_progress(std::uint32_t, std::int32_t phase, std::int32_t percent, void* user) {
  auto* context = static_cast<ProgressContext*>(user);
  if (context && context->progress && *context->progress) {
    (*context->progress)(context->mac, percent, phase, PhaseText(phase));
  }
  return 1;
}

}  // namespace

const char* PhaseText(int phase) {
  static const char* const kTexts[] = {"Connect", "Sent data", "Update", "Write Finish"};
  // The tens pick the row: 19 / 10 - 1 is 0, 49 gives 3, and 50 gives 4, which is past the table.
  int row = phase / 10 - 1;
  return phase >= 10 && row >= 0 && row < 4 ? kTexts[row] : "";
}

int UpgradeWaitLimitSeconds() {
  const char* text = std::getenv("TESSVO_UPGRADE_WAIT_LIMIT");
  if (!text || !*text) return 300;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Text with anything after the number is rejected whole, not used up to that point. strtol
  // saturates on overflow, so a huge number still ends at the cap below.
  if (*end != '\0' || value < 0) return 300;
  return value > 86400 ? 86400 : static_cast<int>(value);
}

int config_export(const DeviceKey& key, const char* user, const char* password, const char* path,
                  int timeout_ms) {
  RecordOperationTimeout(timeout_ms);
  OperationCalls calls;
  calls.legacy = [&](int handle) {
    LegacyTarget t = Target(key);
    if (t.level != 2) return ExportImage(handle, path);
    if (KernelCheck(handle) != 0) return -1;
    auto device = SessionConfigDevice(handle);
    // A null password becomes empty text for the text export only; RunOperation gets the pointer
    // unchanged.
    int rc = Export_Config_File(*device, t.record, path, password ? password : "");
    if (rc != legacy::kOk) {
      Log("Export_Config_File fail = %d\n", rc);
      return -1;
    }
    return 0;
  };
  calls.secure = [&](int session) {
    int rc = secure::sdsc_ExportConfig(session, path);
    if (rc != 1) {
      Log("sdsc_ExportConfig fail = %d\n", rc);
      return -1;
    }
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

// update reaches the secure call alone: the legacy text import passes restart 1 whatever it says,
// and UpdateImage has no such argument.
int config_import(const DeviceKey& key, const char* user, const char* password, const char* path, int update,
                  int timeout_ms) {
  RecordOperationTimeout(timeout_ms);
  OperationCalls calls;
  calls.legacy = [&](int handle) {
    LegacyTarget t = Target(key);
    return t.level == 2 ? ImportText(handle, t.record, path, 1) : UpdateImage(handle, path);
  };
  calls.secure = [&](int session) {
    secure::sdsc_transfer_result reply{};
    int rc = secure::sdsc_ImportConfig(session, path, update, &reply);
    if (rc != 1) {
      Log("sdsc_ImportConfig fail = %d\n", rc);
      return -1;
    }
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

int copy_config(const DeviceKey& key, const char* user, const char* password, const char* path,
                int timeout_ms, const char* new_ip) {
  RecordOperationTimeout(timeout_ms);
  const char* address_text = new_ip ? new_ip : "";
  OperationCalls calls;
  calls.legacy = [&](int handle) {
    LegacyTarget t = Target(key);
    int rc = t.level == 2 ? ImportText(handle, t.record, path, 0) : UpdateImage(handle, path);
    // A failed import ends here, before the address is touched.
    if (rc != 0) return rc;
    // The address is set last; its result does not change the copy's.
    legacy::dsc_SetIP(handle, kDefaultLan, Dotted(address_text));
    return 0;
  };
  calls.secure = [&](int session) {
    secure::sdsc_transfer_result reply{};
    int rc = secure::sdsc_ImportConfig(session, path, 1, &reply);
    if (rc != 1) {
      Log("sdsc_ImportConfig fail = %d\n", rc);
      return -1;
    }
    secure::sdsc_network_setting setting;
    // Read after the import and written back whole, so the fields not changed here keep what the
    // device now reports.
    if (!ReadNetworkSetting(session, &setting)) return -1;
    // Only LAN 1's address changes; LAN 2 and IPv6 stay as the device has them.
    CopyText(setting.ipv4[0].address, address_text);
    if (!WriteNetworkSetting(session, setting)) return -1;
    // The lists follow only once the device has taken the write, so they never show an address it
    // refused. A device no longer listed skips this and the copy still succeeds.
    int k = SecureIndex(key);
    if (k >= 0) {
      std::uint32_t address = Dotted(address_text);
      auto& info = Lists().sds_info_list[static_cast<std::size_t>(k)];
      info.lan1_reported = address;
      info.lan1 = address;
      CopyText(Lists().sds_device_list[static_cast<std::size_t>(k)].ip, address_text);
    }
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

int firmware_upgrade(const DeviceKey& key, const char* user, const char* password, const char* path,
                     const FirmwareProgress& progress, int timeout_ms) {
  RecordOperationTimeout(timeout_ms);
  ProgressContext context{&progress, key.mac};
  OperationCalls calls;
  calls.legacy = [&](int handle) {
    // Registered before the transfer starts, or its first phases would go unreported. The secure
    // branch reports no progress.
    if (progress) legacy::dsc_SetCallback(handle, firmware_progress, &context);
    LegacyTarget t = Target(key);
    int rc = 0;
    if (t.level == 0 || t.level == 3) {
      rc = legacy::dsc_ConsoleDownload(handle, path);
      if (rc != legacy::kOk) Log("dsc_ConsoleDownload fail = %d\n", rc);
    } else {
      legacy::dsc_filesystem result{};
      rc = legacy::dsc_UpgradeFirmware(handle, path, &result);
      if (rc != legacy::kOk) Log("dsc_UpgradeFirmware fail = %d\n", rc);
    }
    return rc == legacy::kOk ? 0 : -1;
  };
  calls.secure = [&](int session) {
    secure::sdsc_transfer_result reply{};
    int rc = secure::sdsc_FirmwareUpgrade(session, path, &reply);
    if (rc != 1) {
      Log("sdsc_FirmwareUpgrade fail = %d\n", rc);
      return -1;
    }
    // The device states how long it needs; the wait is bounded all the same.
    int wait = reply.total_time < 0 ? 0 : reply.total_time;
    int limit = UpgradeWaitLimitSeconds();
    // With a limit of 300, a stated 400 sleeps 300 seconds and a stated 20 sleeps 20; a limit of 0
    // turns the wait off.
    if (wait > limit) wait = limit;
    if (wait > 0) ::sleep(static_cast<unsigned>(wait));
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

}  // namespace plugins::tessvo
