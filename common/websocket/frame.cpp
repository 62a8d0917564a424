/*
 * Decodes and encodes WebSocket frames and joins fragments into messages. ParseClientFrame is
 * stateless: it reads one frame from the start of the data, or asks for more, and the caller drops
 * the consumed bytes. MessageReader::Take then receives frames in order and keeps the unfinished
 * message between calls. Errors carry the close code to send to the client.
 */
#include "common/websocket/frame.hpp"

namespace common::websocket {

namespace {

using Status = ParseResult::Status;

ParseResult Fail(std::uint16_t code, std::string error) {
  ParseResult r;
  r.status = Status::kError;
  r.closeCode = code;
  r.error = std::move(error);
  return r;
}

// Control opcodes have the 0x8 bit set: 0x9 does, 0x2 does not.
bool IsControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

bool KnownOpcode(std::uint8_t opcode) {
  return opcode == 0x0 || opcode == 0x1 || opcode == 0x2 || opcode == 0x8 || opcode == 0x9 || opcode == 0xA;
}

// Writes the shortest of three length forms: 125 takes one byte, 300 becomes 126, 0x01, 0x2C, and
// 65536 becomes 127 and eight bytes. The second byte stays below 128, so the mask bit is clear, as
// the protocol requires from a server.
void AppendHeader(std::string& out, std::uint8_t first, std::size_t length) {
  out.push_back(static_cast<char>(first));
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      // Widened first, because shifting a 32-bit size_t by 56 would be undefined.
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
    }
  }
}

}  // namespace

ParseResult ParseClientFrame(std::string_view data, std::size_t maxPayload) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  // Too few bytes is not an error: the caller tries again with the same bytes and more behind
  // them.
  if (n < 2) return {};
  const std::uint8_t b0 = p[0];
  const std::uint8_t b1 = p[1];
  const bool fin = (b0 & 0x80) != 0;
  const std::uint8_t opcode = b0 & 0x0F;
  if ((b0 & 0x70) != 0) return Fail(kCloseProtocolError, "reserved bits set");
  if (!KnownOpcode(opcode)) return Fail(kCloseProtocolError, "unknown opcode");
  // RFC 6455 requires clients to mask every frame.
  if ((b1 & 0x80) == 0) return Fail(kCloseProtocolError, "client frame not masked");
  std::uint64_t length = b1 & 0x7F;
  std::size_t at = 2;
  if (IsControl(opcode)) {
    if (!fin) return Fail(kCloseProtocolError, "fragmented control frame");
    // Also rules out 126 and 127, so control frames never reach the extended length forms.
    if (length > 125) return Fail(kCloseProtocolError, "control frame too long");
  }
  if (length == 126) {
    if (n < at + 2) return {};
    // Big-endian: 0x01, 0x2C gives 300.
    length = (std::uint64_t{p[2]} << 8) | p[3];
    at += 2;
    if (length < 126) return Fail(kCloseProtocolError, "length not in its shortest form");
  } else if (length == 127) {
    if (n < at + 8) return {};
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[at + i];
    at += 8;
    if ((length >> 63) != 0) return Fail(kCloseProtocolError, "length out of range");
    if (length <= 0xFFFF) return Fail(kCloseProtocolError, "length not in its shortest form");
  }
  // Checked before the payload has arrived, so an oversized frame is refused without buffering it.
  // It also keeps the later conversions to size_t from losing bits.
  if (length > maxPayload) return Fail(kCloseTooBig, "frame too large");
  if (n < at + 4) return {};
  const unsigned char* mask = p + at;
  at += 4;
  // Written as a subtraction so that a huge length cannot overflow a sum; n is at least at here
  // because of the check for the mask.
  if (n - at < length) return {};
  ParseResult r;
  r.status = Status::kFrame;
  r.frame.fin = fin;
  r.frame.opcode = static_cast<Opcode>(opcode);
  r.frame.payload.resize(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < length; ++i) {
    // The four mask bytes repeat, so payload byte 5 uses mask[1].
    r.frame.payload[i] = static_cast<char>(p[at + i] ^ mask[i & 3]);
  }
  // A 5-byte payload consumes 2 + 4 + 5 = 11 bytes.
  r.consumed = at + static_cast<std::size_t>(length);
  return r;
}

std::string EncodeServerFrame(Opcode opcode, std::string_view payload, bool fin) {
  std::string out;
  // Ten is the largest header: the first byte, the length byte and eight bytes of extended length.
  out.reserve(payload.size() + 10);
  AppendHeader(out, static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode)),
               payload.size());
  out.append(payload);
  return out;
}

std::string EncodeCloseFrame(std::uint16_t code, std::string_view reason) {
  std::string body;
  body.push_back(static_cast<char>(code >> 8));
  body.push_back(static_cast<char>(code & 0xFF));
  // Control payloads may hold 125 bytes and the code takes two, so at most 123 bytes of the reason
  // are sent.
  body.append(reason.substr(0, 123));
  return EncodeServerFrame(Opcode::kClose, body);
}

// Decodes each character and checks its value as well as its bit pattern. E2 82 AC, for example,
// goes from 0x2 through 0x82 to 0x20AC.
bool ValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte with no lead byte before it, or a lead byte of F8 and above.
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses values written in more bytes than needed, such as C0 80 for 0, as well as surrogates
    // and values past the Unicode range.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Control frames return without touching partial_ or buffer_, so a ping between two fragments
// leaves the message intact.
MessageReader::Event MessageReader::Take(Frame frame) {
  using Kind = Event::Kind;
  auto error = [](std::uint16_t code, std::string text) {
    return Event{Kind::kError, std::move(text), code};
  };
  switch (frame.opcode) {
    case Opcode::kPing:
      return Event{Kind::kPing, std::move(frame.payload), 0};
    case Opcode::kPong:
      return Event{Kind::kPong, std::move(frame.payload), 0};
    case Opcode::kClose: {
      // 1005 stands for "no code given"; the range check below would refuse it if a client really
      // sent it.
      if (frame.payload.empty()) return Event{Kind::kClose, "", 1005};
      if (frame.payload.size() == 1) return error(kCloseProtocolError, "close frame of one byte");
      auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(frame.payload[0]) << 8) |
                                             static_cast<unsigned char>(frame.payload[1]));
      bool valid =
          (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
      if (!valid) return error(kCloseProtocolError, "invalid close code");
      std::string reason = frame.payload.substr(2);
      if (!ValidUtf8(reason)) return error(kCloseInvalidData, "close reason not UTF-8");
      return Event{Kind::kClose, std::move(reason), code};
    }
    case Opcode::kText:
    case Opcode::kBinary:
      if (partial_) return error(kCloseProtocolError, "new message inside a fragmented one");
      if (frame.payload.size() > maxMessage_) return error(kCloseTooBig, "message too large");
      if (!frame.fin) {
        // Remembers the type, because continuation frames do not carry it.
        partial_ = frame.opcode;
        buffer_ = std::move(frame.payload);
        return {};
      }
      if (frame.opcode == Opcode::kText && !ValidUtf8(frame.payload)) {
        return error(kCloseInvalidData, "text not UTF-8");
      }
      return Event{frame.opcode == Opcode::kText ? Kind::kText : Kind::kBinary, std::move(frame.payload), 0};
    case Opcode::kContinuation: {
      if (!partial_) return error(kCloseProtocolError, "continuation without a message");
      // buffer_ never exceeds maxMessage_, since the first fragment and each later one are
      // checked, so the subtraction cannot wrap. With a limit of 100 and 60 bytes held, 41 more
      // are refused.
      if (frame.payload.size() > maxMessage_ - buffer_.size()) {
        partial_.reset();
        buffer_.clear();
        return error(kCloseTooBig, "message too large");
      }
      buffer_.append(frame.payload);
      if (!frame.fin) return {};
      Opcode first = *partial_;
      partial_.reset();
      std::string message = std::move(buffer_);
      // A moved-from string has an unspecified value, so it is emptied before the next message.
      buffer_.clear();
      // Checked on the joined message, because a character may be split between two fragments.
      if (first == Opcode::kText && !ValidUtf8(message)) return error(kCloseInvalidData, "text not UTF-8");
      return Event{first == Opcode::kText ? Kind::kText : Kind::kBinary, std::move(message), 0};
    }
  }
  return error(kCloseProtocolError, "unknown opcode");
}

}  // namespace common::websocket
