// Client bytes as a WebSocket server reads them: frames parsed one after
// another and assembled into messages, with small limits so that the
// "too large" paths are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/websocket/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace common::websocket;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  MessageReader reader(512);
  while (!input.empty()) {
    auto parsed = ParseClientFrame(input, 256);
    if (parsed.status != ParseResult::Status::kFrame) break;
    if (parsed.consumed == 0 || parsed.consumed > input.size()) __builtin_trap();
    input.remove_prefix(parsed.consumed);
    auto event = reader.Take(std::move(parsed.frame));
    if (event.kind == MessageReader::Event::Kind::kError) break;
    if (event.kind == MessageReader::Event::Kind::kText && !ValidUtf8(event.payload)) __builtin_trap();
  }
  return 0;
}
