// What a NETCONF device sends the hub after the SSH login: its hello and its
// rpc-reply, in either framing, cut into reads of any size.
//
// Input: one byte choosing the framing (low bit: chunked) and the read size
// (the rest, plus one), then the bytes as they arrive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/framing.hpp"

using namespace hub::device::tsn::netconf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool chunked = (data[0] & 1) != 0;
  const size_t step = (data[0] >> 1) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // A small limit, so that the fuzzer reaches it.
  FrameReader reader(4096);
  bool helloSeen = false;
  bool failed = false;
  for (size_t i = 0; i < bytes.size() && !failed; i += step) {
    reader.Append(bytes.substr(i, step));
    while (true) {
      auto message = reader.Next();
      if (!message) failed = true;
      if (!message || !*message) break;
      if (!helloSeen) {
        helloSeen = true;
        (void)ParseHello(**message);
        if (chunked) reader.SetFraming(Framing::Chunked);
      } else {
        (void)ParseRpcReply(**message, 1);
      }
    }
  }
  // Parsing alone, whatever the framing did.
  (void)ParseHello(bytes);
  (void)ParseRpcReply(bytes, 1);
  return 0;
}
