// Feeds arbitrary column values to the Properties codec: a value that reads
// writes a JSON text that reads back to the same record, and a value that
// does not read leaves the record as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hub/zorv/remote/model/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using hub::remote::model::Properties;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Properties fromText{.HostName = "before"};
  auto read = fromText.Scan(hub::database::DBValue(text));
  Properties fromBytes;
  auto readBytes = fromBytes.Scan(hub::database::DBValue(std::vector<std::uint8_t>(data, data + size)));
  if (read.has_value() != readBytes.has_value()) std::abort();
  if (!read) {
    if (fromText.HostName != "before") std::abort();
    return 0;
  }
  if (!(fromText == fromBytes)) std::abort();
  auto written = fromText.Value();
  if (!written) std::abort();
  Properties back;
  if (!back.Scan(hub::database::DBValue(*written)) || !(back == fromText)) std::abort();
  return 0;
}
