// Feeds arbitrary bytes to the MQTT decoder as a stream from a socket. It must
// never read outside its input; cutting the stream into other chunks must not
// change what comes out; a smaller packet limit may only cut the sequence
// short; and every packet it accepts must encode and decode to itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "common/mqtt/codec.hpp"

namespace {

using common::mqtt::Decoder;
using common::mqtt::ErrorCode;
using common::mqtt::Packet;

struct Outcome {
  std::vector<Packet> packets;
  std::optional<ErrorCode> error;
};

Outcome DecodeInChunks(std::span<const uint8_t> stream, std::size_t chunk, std::size_t max_packet_size) {
  Decoder decoder(max_packet_size);
  Outcome outcome;
  for (std::size_t pos = 0; pos < stream.size() && !outcome.error; pos += chunk) {
    auto input = stream.subspan(pos, std::min(chunk, stream.size() - pos));
    while (!input.empty()) {
      auto next = decoder.Next(input);
      if (!next) {
        outcome.error = next.error().code;
        break;
      }
      if (!*next) break;
      outcome.packets.push_back(std::move(**next));
    }
  }
  return outcome;
}

bool Same(const Outcome& a, const Outcome& b) { return a.packets == b.packets && a.error == b.error; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> stream(data, size);
  constexpr std::size_t kLimit = 1 << 20;
  Outcome whole = DecodeInChunks(stream, size == 0 ? 1 : size, kLimit);
  if (!Same(whole, DecodeInChunks(stream, 1, kLimit)) || !Same(whole, DecodeInChunks(stream, 7, kLimit))) {
    std::abort();
  }

  Outcome small = DecodeInChunks(stream, size == 0 ? 1 : size, 64);
  if (small.packets.size() > whole.packets.size()) std::abort();
  for (std::size_t i = 0; i < small.packets.size(); ++i) {
    if (!(small.packets[i] == whole.packets[i])) std::abort();
  }
  if (small.packets.size() < whole.packets.size() && small.error != ErrorCode::kPacketTooLarge) std::abort();

  for (const Packet& packet : whole.packets) {
    auto bytes = common::mqtt::Encode(packet);
    if (!bytes) std::abort();
    Outcome again = DecodeInChunks(*bytes, bytes->size(), kLimit);
    if (again.error || again.packets.size() != 1 || !(again.packets[0] == packet)) std::abort();
  }
  return 0;
}
