// The text configuration file reader, both passes, against a device kept in
// memory: the first byte picks the model, the rest is the file. A file that
// is refused must have changed nothing on the device.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "plugins/tessvo/config_file.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/tests/config_fake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::tessvo;
  if (size < 1) return 0;
  auto models = Models();
  const model_info& model = models[data[0] % models.size()];
  int fd = memfd_create("tessvo-config", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size - 1) {
    ssize_t n = ::write(fd, data + 1 + done, size - 1 - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  plugins::legacy::dsc_device record{};
  record.apid = model.apid;
  record.hwid = model.hwid;
  auto device = std::make_unique<FakeDevice>(model.ports);
  int rc = Import_Config_File(*device, record, path.c_str(), data[0] & 0x80 ? 1 : 0);
  ::close(fd);
  if (rc == -1 && !device->calls.empty()) __builtin_trap();
  return 0;
}
