// What the native device library hands the hub: callback messages and
// operation replies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hub/zorv/device/sdk/plugin/local/local.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t reported = 0;
  hub::device::local::HandleCallbackMessage(
      text, [&](const hub::device::schema::DeviceBase& d) { reported += d.mac.size(); }, nullptr);
  (void)hub::device::local::ReplyCode(text, "result");
  (void)hub::device::local::ReplyCode(text, "execResult");
  return 0;
}
