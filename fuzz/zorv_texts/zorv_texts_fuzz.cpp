// What switches and files hand the switch plug-in as bytes, without a
// connection: the first byte picks the parser, the rest is its input.
// 0 get-info text, 1 broadcast answer, 2 echo reply, 3 configuration file,
// 4 get-info header, 5 a record from the bytes written as ODSK_DEV.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "plugins/switch-command/config.hpp"
#include "plugins/switch-command/device.hpp"
#include "plugins/switch-command/search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::zorv;
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  static zorv_odsk_dev record;
  std::memset(&record, 0, sizeof record);
  switch (data[0] % 6) {
    case 0: {
      std::string text(in.begin(), in.end());
      parse_unicast_search_dev(text.c_str(), &record);
      break;
    }
    case 1:
      ParseSearchAnswer(in, 0x1234, 0x0100000a, &record);
      break;
    case 2:
      CheckEchoReply(in);
      break;
    case 3: {
      ImportHeader header;
      ClassifyConfig(in, "SW-16", &header);
      break;
    }
    case 4:
      ParseInfoHeader(in);
      break;
    case 5: {
      std::memcpy(&record, in.data(), std::min(in.size(), sizeof record));
      char out[2048];
      std::size_t at = 0;
      write_odsk_dev(&record, sizeof out, out, &at);
      if (at >= sizeof out) __builtin_trap();
      break;
    }
  }
  return 0;
}
