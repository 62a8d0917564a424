/*
 * Cuts a byte stream into NETCONF messages and converts between those messages and the XML they
 * carry. FrameReader keeps unconsumed bytes between calls, so input may arrive in pieces of any
 * size, and it checks sizes before collecting more data. The XML half loads a message with
 * pugixml, compares element names without their prefix and returns either a result or an error
 * text. A session reads the hello in end-of-message framing, may then switch the reader to chunks,
 * and matches each reply to the id given to BuildRpc.
 */
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/framing.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <vector>

namespace hub::device::tsn::netconf {

namespace {

// RFC 6242: chunk-size is 1 to 4294967295, at most ten digits.
constexpr uint64_t kMaxChunk = 4294967295u;
// Ten digits are at most 9999999999, which fits a uint64_t, so parsing the size cannot overflow
// before it is compared with kMaxChunk.
constexpr size_t kMaxChunkDigits = 10;

std::string TooLarge(size_t limit) { return "netconf: message exceeds " + std::to_string(limit) + " bytes"; }

// Peers may choose any prefix, so "nc:hello" and "hello" both give "hello". The namespace itself
// is not compared.
std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // Some non-blank character exists at this point, so the search from the end finds one as well.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Gives an empty node when nothing matches. pugixml lets such a node be read as having no
// children, so callers can chain Child and TextOf without a check and get an empty text.
pugi::xml_node Child(pugi::xml_node node, std::string_view localName) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && LocalName(child.name()) == localName) return child;
  }
  return {};
}

// The text of an element (its character data, CDATA included).
std::string TextOf(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return std::string(Trim(text));
}

// The returned node points into `doc`, which must outlive it. With parse_default pugixml drops
// comments, processing instructions and text that is only white space between tags, so InnerXml
// does not see them.
std::expected<pugi::xml_node, std::string> Load(pugi::xml_document& doc, std::string_view text) {
  pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(std::string("netconf: malformed XML: ") + parsed.description());
  pugi::xml_node root = doc.document_element();
  if (!root) return std::unexpected("netconf: the message holds no element");
  return root;
}

// The children of `parent` as XML text, without recursion (a reply may nest
// as deep as its size allows).
std::string InnerXml(pugi::xml_node parent) {
  std::string out;
  struct Step {
    pugi::xml_node node;
    bool closing;
  };
  // The stack of work left to do, with the next node on top. For <data><x/></data> it writes
  // <data>, pushes the closing step and then x, writes <x/>, and finally </data>.
  std::vector<Step> todo;
  auto pushChildren = [&](pugi::xml_node node) {
    std::vector<pugi::xml_node> children;
    for (pugi::xml_node child : node.children()) children.push_back(child);
    // Pushed in reverse so that the first child is popped first and document order is kept.
    for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back({*it, false});
  };
  pushChildren(parent);
  while (!todo.empty()) {
    Step step = todo.back();
    todo.pop_back();
    pugi::xml_node node = step.node;
    if (step.closing) {
      out += "</";
      out += node.name();
      out += '>';
      continue;
    }
    switch (node.type()) {
      case pugi::node_element: {
        out += '<';
        out += node.name();
        for (pugi::xml_attribute attr : node.attributes()) {
          out += ' ';
          out += attr.name();
          out += "=\"";
          // The parser has already decoded entities, so values are escaped again to remain valid
          // XML.
          out += EscapeXml(attr.value());
          out += '"';
        }
        if (!node.first_child()) {
          out += "/>";
        } else {
          out += '>';
          // Must go on the stack before the children, so that it comes off after the last of them.
          todo.push_back({node, true});
          pushChildren(node);
        }
        break;
      }
      case pugi::node_pcdata:
        out += EscapeXml(node.value());
        break;
      case pugi::node_cdata:
        out += "<![CDATA[";
        out += node.value();
        out += "]]>";
        break;
      default:  // comments, processing instructions
        break;
    }
  }
  return out;
}

}  // namespace

// The framing is looked up on each call, so bytes already buffered are read under whatever framing
// is set by then.
std::expected<std::optional<std::string>, std::string> FrameReader::Next() {
  return framing_ == Framing::EndOfMessage ? NextEndOfMessage() : NextChunked();
}

std::expected<std::optional<std::string>, std::string> FrameReader::NextEndOfMessage() {
  // Resumes 5 characters before the searched end, because the 6-character delimiter may have been
  // split between two appends. Searching from 0 each time would rescan a growing buffer.
  const size_t from = scanned_ >= kEndOfMessage.size() - 1 ? scanned_ - (kEndOfMessage.size() - 1) : 0;
  const size_t end = buffer_.find(kEndOfMessage, from);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    // A message at the limit may be followed by up to 5 delimiter characters still waiting for the
    // sixth. With a limit of 1024 the buffer may thus reach 1029 bytes; one more proves the
    // message too long.
    if (buffer_.size() > maxMessage_ + kEndOfMessage.size() - 1) return std::unexpected(TooLarge(maxMessage_));
    return std::nullopt;
  }
  if (end > maxMessage_) return std::unexpected(TooLarge(maxMessage_));
  std::string message = buffer_.substr(0, end);
  buffer_.erase(0, end + kEndOfMessage.size());
  // The rest of the buffer has moved to the front and is unsearched.
  scanned_ = 0;
  return message;
}

std::expected<std::optional<std::string>, std::string> FrameReader::NextChunked() {
  size_t pos = 0;
  // Wrapped in a lambda so that every return inside passes the erase below. `pos` counts only
  // fully handled bytes, so an incomplete chunk header stays in the buffer and is parsed afresh on
  // the next call.
  auto result = [&]() -> std::expected<std::optional<std::string>, std::string> {
    while (true) {
      if (chunkLeft_ > 0) {
        // Takes what has arrived of the current chunk; chunkLeft_ carries the remainder over to
        // the next call.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, buffer_.size() - pos));
        message_.append(buffer_, pos, take);
        pos += take;
        chunkLeft_ -= take;
        if (chunkLeft_ > 0) return std::nullopt;
      }
      // A chunk header "\n#<size>\n" or the end of chunks "\n##\n".
      const std::string_view rest = std::string_view(buffer_).substr(pos);
      // Each character is checked as soon as it is there, so a wrong header fails at once instead
      // of waiting for more input.
      if (rest.empty()) return std::nullopt;
      if (rest[0] != '\n') return std::unexpected("netconf: invalid chunk header");
      if (rest.size() < 2) return std::nullopt;
      if (rest[1] != '#') return std::unexpected("netconf: invalid chunk header");
      if (rest.size() < 3) return std::nullopt;
      if (rest[2] == '#') {
        if (rest.size() < 4) return std::nullopt;
        if (rest[3] != '\n') return std::unexpected("netconf: invalid end of chunks");
        pos += 4;
        // Chunk sizes start at 1, so an empty message here means that no chunk came before the end
        // mark.
        if (message_.empty()) return std::unexpected("netconf: chunked message without chunks");
        std::string message = std::move(message_);
        message_.clear();
        return message;
      }
      size_t digits = 0;
      while (2 + digits < rest.size() && rest[2 + digits] >= '0' && rest[2 + digits] <= '9') {
        // Fails at the eleventh digit without waiting for the newline, which bounds how long an
        // unfinished header can grow.
        if (++digits > kMaxChunkDigits) return std::unexpected("netconf: chunk size out of bounds");
      }
      // The digits reach the end of the buffer, so more of them may follow; the size cannot be
      // read yet.
      if (2 + digits == rest.size()) return std::nullopt;
      if (digits == 0 || rest[2 + digits] != '\n') return std::unexpected("netconf: invalid chunk header");
      // Refuses both a size of 0 and a leading zero such as "04".
      if (rest[2] == '0') return std::unexpected("netconf: chunk size out of bounds");
      uint64_t size = 0;
      std::from_chars(rest.data() + 2, rest.data() + 2 + digits, size);
      if (size > kMaxChunk) return std::unexpected("netconf: chunk size out of bounds");
      // Tested before any of the chunk's data is taken, so message_ never exceeds maxMessage_ and
      // the subtraction cannot wrap. With a limit of 1024 and 1000 bytes collected, a chunk of 25
      // is refused.
      if (size > maxMessage_ - message_.size()) return std::unexpected(TooLarge(maxMessage_));
      chunkLeft_ = size;
      pos += 2 + digits + 1;
    }
  }();
  buffer_.erase(0, pos);
  return result;
}

// The chunked form sends the whole text as one chunk, with its size in bytes. The text must not be
// empty there, as a chunk holds at least one byte.
std::string Frame(Framing framing, std::string_view text) {
  if (framing == Framing::EndOfMessage) return std::string(text) + std::string(kEndOfMessage);
  return "\n#" + std::to_string(text.size()) + "\n" + std::string(text) + "\n##\n";
}

std::string ClientHello() {
  return R"(<?xml version="1.0" encoding="UTF-8"?><hello xmlns="urn:ietf:params:xml:ns:netconf:base:1.0">)"
         "<capabilities><capability>" +
         std::string(kBase10) + "</capability><capability>" + std::string(kBase11) +
         "</capability></capabilities></hello>";
}

std::expected<Hello, std::string> ParseHello(std::string_view text) {
  pugi::xml_document doc;
  auto root = Load(doc, text);
  if (!root) return std::unexpected(root.error());
  if (LocalName(root->name()) != "hello") {
    return std::unexpected("netconf: expected the device's hello, got <" + std::string(root->name()) + ">");
  }
  Hello hello;
  for (pugi::xml_node cap : Child(*root, "capabilities").children()) {
    if (cap.type() != pugi::node_element || LocalName(cap.name()) != "capability") continue;
    // Trimmed, because devices may put line breaks around the URI; the comparison after that is
    // exact.
    const std::string uri = TextOf(cap);
    if (uri == kBase10) hello.base10 = true;
    if (uri == kBase11) hello.base11 = true;
  }
  if (!hello.base10 && !hello.base11) return std::unexpected("netconf: the device offers neither base 1.0 nor 1.1");
  return hello;
}

// `operation` goes in unescaped, as it is XML already. The same id has to be passed to
// ParseRpcReply.
std::string BuildRpc(uint64_t messageId, std::string_view operation) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><rpc message-id=")" + std::to_string(messageId) +
         R"(" xmlns="urn:ietf:params:xml:ns:netconf:base:1.0">)" + std::string(operation) + "</rpc>";
}

std::expected<std::string, std::string> ParseRpcReply(std::string_view text, uint64_t messageId) {
  pugi::xml_document doc;
  auto root = Load(doc, text);
  if (!root) return std::unexpected(root.error());
  if (LocalName(root->name()) != "rpc-reply") {
    return std::unexpected("netconf: expected rpc-reply, got <" + std::string(root->name()) + ">");
  }
  const std::string id = root->attribute("message-id").value();
  // Compared as text, and a missing attribute reads as empty, so a reply without an id is refused
  // as well.
  if (id != std::to_string(messageId)) {
    return std::unexpected("netconf: the reply answers message-id \"" + id + "\", not " + std::to_string(messageId));
  }
  for (pugi::xml_node child : root->children()) {
    if (child.type() != pugi::node_element || LocalName(child.name()) != "rpc-error") continue;
    const std::string severity = TextOf(Child(child, "error-severity"));
    // Other severities do not fail the call; such an rpc-error stays in the returned XML for the
    // caller to see.
    if (severity != "error") continue;
    return std::unexpected("netconf rpc [" + severity + "] '" + TextOf(Child(child, "error-message")) + "'");
  }
  return InnerXml(*root);
}

// Each input character is handled once, so the '&' of an entity just written is not escaped again.
// An input that already holds "&lt;" becomes "&amp;lt;".
std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace hub::device::tsn::netconf
