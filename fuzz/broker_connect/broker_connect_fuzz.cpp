// Feeds arbitrary bytes to the CONNECT pre-read of the device broker as the
// body of a CONNECT. It must never read outside its input; whatever the IPC
// bus decoder takes whole, the pre-read must accept with code 0 and read the
// same (or answer code 2 for an empty identifier without clean session); and a CONNECT it accepts (a
// deliverable will) must encode and decode to itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "common/mqtt/codec.hpp"

namespace {

using common::mqtt::Connect;
using common::mqtt::ConnectReturnCode;
using common::mqtt::Decoder;
using common::mqtt::Packet;

std::optional<Packet> DecodeWhole(std::span<const uint8_t> bytes) {
  Decoder decoder;
  auto input = bytes;
  auto next = decoder.Next(input);
  if (!next || !*next || !input.empty()) return std::nullopt;
  return std::move(**next);
}

std::vector<uint8_t> Framed(std::span<const uint8_t> body) {
  std::vector<uint8_t> packet{0x10};
  std::size_t length = body.size();
  do {
    uint8_t byte = length & 0x7F;
    length >>= 7;
    if (length > 0) byte |= 0x80;
    packet.push_back(byte);
  } while (length > 0);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that any read past the body is caught.
  std::vector<uint8_t> body(data, data + size);
  auto read = common::mqtt::PreReadConnect(body);

  if (auto decoded = DecodeWhole(Framed(body))) {
    const auto* connect = std::get_if<Connect>(&*decoded);
    if (connect == nullptr || !read) std::abort();
    // The bus answers an empty identifier without clean session after
    // decoding; the pre-read stops at it.
    bool rejectedId = connect->client_id.empty() && !connect->clean_session;
    if (rejectedId ? read->return_code != ConnectReturnCode::kIdentifierRejected
                   : read->return_code != ConnectReturnCode::kAccepted || !(read->connect == *connect)) {
      std::abort();
    }
  }

  if (read && read->return_code == ConnectReturnCode::kAccepted &&
      (!read->connect.will || static_cast<int>(read->connect.will->qos) <= 2)) {
    auto bytes = common::mqtt::Encode(Packet(read->connect));
    if (!bytes) std::abort();
    auto again = DecodeWhole(*bytes);
    if (!again || !(std::get<Connect>(*again) == read->connect)) std::abort();
  }
  return 0;
}
