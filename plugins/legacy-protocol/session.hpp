#pragma once
// The session table: numbered slots to which operations attach a device
// record, with the slot's timing, progress callback and login state.
#include <cstdint>
#include <memory>

#include "plugins/legacy-protocol/commands.hpp"
#include "plugins/legacy-protocol/device.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::legacy {

inline constexpr int kSessionCount = 8192;

struct dsc_second_set_cache {
  std::uint32_t device_number = 0;
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  std::uint8_t modes[16] = {};
};

struct dsc_session {
  std::uint32_t in_use = 0;
  std::unique_ptr<dsc_device> device;
  platform::Socket tcp = platform::kInvalidSocket;
  char user[17] = {};
  char password[17] = {};
  std::uint32_t login_nonce = 0;
  dsc_timing timing;
  dsc_second_set_cache second_set;
  // Operations under way on the slot; a detach that a progress callback asks
  // for meanwhile waits for the outermost one to end.
  int running = 0;
  bool detach_pending = false;
};

void dsc_InitSessionTable();
// Slot number, -2 when every slot is in use, -1 when the copy cannot be made.
int dsc_AllocSession(const dsc_device* device);
void dsc_FreeSession(int handle);
int dsc_Attach(const dsc_device* device, int* handle);
int dsc_Detach(int handle);
int dsc_SetTimeout(int handle, std::int32_t reply_wait_ms, std::int32_t retries);
int dsc_SetCallback(int handle, dsc_progress_callback callback, void* user_data);
void dsc_SwapLan(dsc_device* device);

// The LAN2 swap for the time of one operation.
class LanSwap {
 public:
  explicit LanSwap(dsc_device& d) : d_(d), on_(d.lan_bits != 0) {
    if (on_) dsc_SwapLan(&d_);
  }
  ~LanSwap() {
    if (on_) dsc_SwapLan(&d_);
  }
  LanSwap(const LanSwap&) = delete;
  LanSwap& operator=(const LanSwap&) = delete;

 private:
  dsc_device& d_;
  bool on_;
};

// The attached slot of a handle, or null for a number out of range, a free
// slot or one whose detach waits for its operation to end.
dsc_session* AttachedSession(int handle);

// What an operation needs of the frame.
enum class OperationKind { kRead, kWrite };
struct Operation {
  OperationKind kind = OperationKind::kRead;
  int main_code = 0;
  int second_code = 0;   // 0 when the operation has no second-set form
  bool swap_lan = true;  // reads, logins and transfers address the LAN that answered
  dsc_args args;
};
// Runs one operation on an attached session: checks, LAN swap, dispatch,
// swap back, result mapping. Returns an API code.
int RunOperation(int handle, const Operation& operation);

}  // namespace plugins::legacy
