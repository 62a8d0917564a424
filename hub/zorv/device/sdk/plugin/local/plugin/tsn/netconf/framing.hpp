#pragma once

// NETCONF messages on the wire (RFC 6241 over RFC 6242): the hello
// exchange, the end-of-message framing of base 1.0, the chunked framing of
// base 1.1, and reading an rpc-reply. Pure code over bytes, so that every
// reply a device can send is tried by the fuzz target.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace hub::device::tsn::netconf {

inline constexpr std::string_view kBase10 = "urn:ietf:params:netconf:base:1.0";
inline constexpr std::string_view kBase11 = "urn:ietf:params:netconf:base:1.1";
inline constexpr std::string_view kEndOfMessage = "]]>]]>";

enum class Framing { EndOfMessage, Chunked };

// Splits the bytes a peer sends into messages, never holding more than
// `maxMessage` bytes of one message.
class FrameReader {
 public:
  explicit FrameReader(size_t maxMessage) : maxMessage_(maxMessage) {}

  // Takes effect at the next message (after the hello).
  void SetFraming(Framing framing) { framing_ = framing; }
  // Adds received bytes.
  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete message, nothing while one is still arriving, or the
  // framing error (after which the reader is of no further use).
  std::expected<std::optional<std::string>, std::string> Next();

 private:
  std::expected<std::optional<std::string>, std::string> NextEndOfMessage();
  std::expected<std::optional<std::string>, std::string> NextChunked();

  size_t maxMessage_;
  Framing framing_ = Framing::EndOfMessage;
  std::string buffer_;
  // End-of-message framing: how far the buffer was searched.
  size_t scanned_ = 0;
  // Chunked framing: the message so far and the data the current chunk
  // still owes.
  std::string message_;
  uint64_t chunkLeft_ = 0;
};

// `text` framed for the wire.
std::string Frame(Framing framing, std::string_view text);

// Our hello: both base versions.
std::string ClientHello();

struct Hello {
  bool base10 = false;
  bool base11 = false;
};
// The device's hello; it must offer base 1.0 or 1.1.
std::expected<Hello, std::string> ParseHello(std::string_view text);

// One rpc around `operation` (XML of one operation, as sent).
std::string BuildRpc(uint64_t messageId, std::string_view operation);

// The inner XML of the rpc-reply to `messageId` (for example <ok/>), or
// "netconf rpc [<severity>] '<message>'" for an rpc-error of severity
// error, or what is wrong with the reply.
std::expected<std::string, std::string> ParseRpcReply(std::string_view text, uint64_t messageId);

// Text with the five XML special characters escaped.
std::string EscapeXml(std::string_view text);

}  // namespace hub::device::tsn::netconf
