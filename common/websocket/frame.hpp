#pragma once

// RFC 6455 framing for the server side: parsing what clients send (every
// client frame is masked) and writing what servers send (never masked).
// Pure functions over bytes; nothing here touches a socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::websocket {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close status codes (RFC 6455, 7.4.1).
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

struct Frame {
  bool fin = true;
  Opcode opcode = Opcode::kText;
  std::string payload;  // unmasked
};

struct ParseResult {
  enum class Status { kNeedMore, kFrame, kError };
  Status status = Status::kNeedMore;
  std::size_t consumed = 0;     // bytes of the input the frame took (kFrame)
  Frame frame;                  // kFrame
  std::uint16_t closeCode = 0;  // kError: the code to close with
  std::string error;            // kError
};

// Parses the first frame of `data` as a server receives it: the mask bit
// must be set, the reserved bits clear (no extension is negotiated), the
// opcode known, a control frame final and at most 125 bytes, and the
// payload length in its shortest form and at most `maxPayload`. Never reads
// past `data`; a length is refused before any payload is buffered.
ParseResult ParseClientFrame(std::string_view data, std::size_t maxPayload);

// One unmasked frame as a server sends it.
std::string EncodeServerFrame(Opcode opcode, std::string_view payload, bool fin = true);
// A close frame with a status code and a reason (cut to fit 125 bytes).
std::string EncodeCloseFrame(std::uint16_t code, std::string_view reason = {});

// Assembles messages from frames: fragments in order, control frames
// between them, at most `maxMessage` bytes a message, text valid UTF-8.
class MessageReader {
 public:
  explicit MessageReader(std::size_t maxMessage) : maxMessage_(maxMessage) {}

  struct Event {
    enum class Kind { kNone, kText, kBinary, kPing, kPong, kClose, kError };
    Kind kind = Kind::kNone;
    std::string payload;          // message, ping or pong payload, close reason
    std::uint16_t closeCode = 0;  // kClose (1005 when none was given) and kError
  };
  // Takes one parsed frame; kNone while a message is still incomplete.
  Event Take(Frame frame);

 private:
  const std::size_t maxMessage_;
  std::optional<Opcode> partial_;  // the first opcode of a fragmented message
  std::string buffer_;
};

bool ValidUtf8(std::string_view text);

}  // namespace common::websocket
