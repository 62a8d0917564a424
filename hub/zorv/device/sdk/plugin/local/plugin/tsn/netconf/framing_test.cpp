/*
 * Checks the framing and the XML reading with tables of literal messages and expected results. The
 * framing cases go through ReadAll, which feeds the same bytes in pieces of different sizes,
 * because the reader must give the same messages or the same error however the input is split. The
 * hello and rpc-reply cases call the parsers directly on complete texts. Error texts are compared
 * in full, except where pugixml supplies the ending, so rewording a message in the code means
 * changing it here too.
 */
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/framing.hpp"

#include <gtest/gtest.h>

namespace hub::device::tsn::netconf {
namespace {

// Feeds `bytes` in pieces of `step` and collects the messages, or the error.
std::expected<std::vector<std::string>, std::string> ReadAll(Framing framing, const std::string& bytes, size_t step,
                                                             size_t max = 1 << 20) {
  // `step` must be at least 1, or the loop would not advance. An unfinished message at the end of
  // the input is not reported; it is merely absent from the result.
  FrameReader reader(max);
  reader.SetFraming(framing);
  std::vector<std::string> messages;
  for (size_t i = 0; i < bytes.size(); i += step) {
    reader.Append(std::string_view(bytes).substr(i, step));
    // Drains the reader after each piece, since one piece can complete several messages.
    while (true) {
      auto next = reader.Next();
      if (!next) return std::unexpected(next.error());
      // An empty optional means that the reader needs more bytes, which is different from an
      // error.
      if (!*next) break;
      messages.push_back(std::move(**next));
    }
  }
  return messages;
}

TEST(Framing, FramesAsTheRfcWrites) {
  EXPECT_EQ(Frame(Framing::EndOfMessage, "<a/>"), "<a/>]]>]]>");
  // The size counts only the four bytes of <a/>, not the newline after them, which belongs to the
  // next header.
  EXPECT_EQ(Frame(Framing::Chunked, "<a/>"), "\n#4\n<a/>\n##\n");
}

TEST(Framing, MessagesSurviveAnySplit) {
  struct Case {
    Framing framing;
    std::string bytes;
    std::vector<std::string> messages;
  };
  // In "a]]>]]]>]]>" a false delimiter starts at index 1 and breaks off after five characters; the
  // real one starts at index 5, so the message is "a]]>]". In the last case the six data bytes
  // look like an end mark and a chunk header, which shows that data is taken by count and not
  // searched.
  for (const auto& c : std::vector<Case>{
           {Framing::EndOfMessage, "<hello/>]]>]]><rpc-reply/>]]>]]>", {"<hello/>", "<rpc-reply/>"}},
           {Framing::EndOfMessage, "a]]>]]]>]]>", {"a]]>]"}},
           {Framing::Chunked, "\n#4\n<rpc\n#17\n message-id=\"1\"/>\n##\n", {"<rpc message-id=\"1\"/>"}},
           {Framing::Chunked, "\n#1\na\n##\n\n#2\nbc\n##\n", {"a", "bc"}},
           // Chunk data may hold anything, framing characters too.
           {Framing::Chunked, "\n#6\n\n##\n#1\n##\n", {"\n##\n#1"}},
       }) {
    // Runs from single bytes up to the whole input at once, so every header and delimiter gets
    // split at each possible place.
    for (size_t step = 1; step <= c.bytes.size(); ++step) {
      auto got = ReadAll(c.framing, c.bytes, step);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.messages) << "step " << step;
    }
  }
}

TEST(Framing, HostileFramesAreErrors) {
  struct Case {
    Framing framing;
    std::string bytes;
    std::string error;
  };
  // Several cases sit one past a bound: 4294967296 has ten digits but exceeds the largest chunk,
  // 99999999999 fails on its eleventh digit with no newline sent, and chunks of 1000 and 25 add up
  // to 1025 against the limit of 1024. The 1030 bytes without a delimiter are 1024 plus the 5 that
  // could begin one, plus 1.
  for (const auto& c : std::vector<Case>{
           {Framing::Chunked, "<rpc-reply/>]]>]]>", "netconf: invalid chunk header"},
           {Framing::Chunked, "\nX", "netconf: invalid chunk header"},
           {Framing::Chunked, "\n#a\n", "netconf: invalid chunk header"},
           {Framing::Chunked, "\n#4 \n", "netconf: invalid chunk header"},
           {Framing::Chunked, "\n#-4\n", "netconf: invalid chunk header"},
           {Framing::Chunked, "\n#0\n", "netconf: chunk size out of bounds"},
           {Framing::Chunked, "\n#04\nabcd\n##\n", "netconf: chunk size out of bounds"},
           {Framing::Chunked, "\n#4294967296\n", "netconf: chunk size out of bounds"},
           {Framing::Chunked, "\n#99999999999", "netconf: chunk size out of bounds"},
           {Framing::Chunked, "\n#1025\n", "netconf: message exceeds 1024 bytes"},
           {Framing::Chunked, "\n#1000\n" + std::string(1000, 'x') + "\n#25\n", "netconf: message exceeds 1024 bytes"},
           {Framing::Chunked, "\n##\n", "netconf: chunked message without chunks"},
           {Framing::Chunked, "\n#1\na\n##x", "netconf: invalid end of chunks"},
           {Framing::Chunked, "\n#1\nab", "netconf: invalid chunk header"},
           {Framing::EndOfMessage, std::string(1030, 'x'), "netconf: message exceeds 1024 bytes"},
           {Framing::EndOfMessage, std::string(1025, 'x') + "]]>]]>", "netconf: message exceeds 1024 bytes"},
       }) {
    // Three splits are enough to show that the error does not depend on whether the bad byte
    // arrives alone or with the rest.
    for (size_t step : {size_t{1}, size_t{3}, c.bytes.size()}) {
      auto got = ReadAll(c.framing, c.bytes, step, 1024);
      ASSERT_FALSE(got.has_value()) << c.bytes.substr(0, 40) << " step " << step;
      EXPECT_EQ(got.error(), c.error) << c.bytes.substr(0, 40) << " step " << step;
    }
  }
  // Exactly at the limit is fine.
  auto full = ReadAll(Framing::Chunked, "\n#1024\n" + std::string(1024, 'x') + "\n##\n", 7, 1024);
  // The limit is inclusive: a chunk of 1024 fits an empty message with a maximum of 1024.
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ((*full)[0].size(), 1024u);
  // Fed byte by byte, the buffer grows to 1029 bytes before the last delimiter character arrives,
  // the most NextEndOfMessage lets wait.
  auto eom = ReadAll(Framing::EndOfMessage, std::string(1024, 'x') + "]]>]]>", 1, 1024);
  ASSERT_TRUE(eom.has_value()) << eom.error();
}

TEST(Framing, TheFramingChangesAfterTheHello) {
  FrameReader reader(1 << 20);
  // Both messages arrive in one append, as when a peer sends on without waiting. The reader starts
  // in end-of-message framing, so the hello needs no setup.
  reader.Append("<hello/>]]>]]>\n#3\nabc\n##\n");
  auto hello = reader.Next();
  ASSERT_TRUE(hello.has_value() && hello->has_value());
  EXPECT_EQ(**hello, "<hello/>");
  // Has to come before the following Next(), which would otherwise search the chunked bytes for an
  // end-of-message delimiter.
  reader.SetFraming(Framing::Chunked);
  auto next = reader.Next();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, "abc");
}

TEST(Hello, OursOffersBothVersions) {
  // Compared as an exact string, so even a change of attribute order or spacing in the hello shows
  // up here.
  EXPECT_EQ(ClientHello(),
            R"(<?xml version="1.0" encoding="UTF-8"?><hello xmlns="urn:ietf:params:xml:ns:netconf:base:1.0">)"
            "<capabilities><capability>urn:ietf:params:netconf:base:1.0</capability>"
            "<capability>urn:ietf:params:netconf:base:1.1</capability></capabilities></hello>");
}

TEST(Hello, TheDevicesVersions) {
  struct Case {
    std::string text;
    bool ok, base10, base11;
  };
  // The first hello has white space around the URI and the second uses a prefix on each element;
  // both must still be recognized. The expected versions are looked at only for the cases that
  // parse.
  for (const auto& c : std::vector<Case>{
           {"<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities><capability>\n"
            "  urn:ietf:params:netconf:base:1.1\n</capability></capabilities><session-id>4</session-id></hello>",
            true, false, true},
           {"<?xml version=\"1.0\"?><nc:hello xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><nc:capabilities>"
            "<nc:capability>urn:ietf:params:netconf:base:1.0</nc:capability></nc:capabilities></nc:hello>",
            true, true, false},
           {"<hello><capabilities><capability>urn:x</capability></capabilities></hello>", false, false, false},
           {"<hello/>", false, false, false},
           {"<rpc-reply/>", false, false, false},
           {"<hello><capabilities>", false, false, false},
           {"", false, false, false},
       }) {
    auto hello = ParseHello(c.text);
    ASSERT_EQ(hello.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(hello->base10, c.base10) << c.text;
      EXPECT_EQ(hello->base11, c.base11) << c.text;
    }
  }
  EXPECT_EQ(ParseHello("<hello/>").error(), "netconf: the device offers neither base 1.0 nor 1.1");
  EXPECT_EQ(ParseHello("<rpc-reply/>").error(), "netconf: expected the device's hello, got <rpc-reply>");
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after it open.
  EXPECT_EQ(ParseHello("<hello><capabilities>").error().rfind("netconf: malformed XML: ", 0), 0u);
}

TEST(Rpc, AroundTheOperation) {
  // The id appears as decimal text and the operation is placed between the tags unchanged.
  EXPECT_EQ(BuildRpc(42, "<get/>"),
            R"(<?xml version="1.0" encoding="UTF-8"?><rpc message-id="42" )"
            R"(xmlns="urn:ietf:params:xml:ns:netconf:base:1.0"><get/></rpc>)");
}

TEST(RpcReply, TheInnerXmlOrTheDevicesError) {
  struct Case {
    std::string text;
    std::expected<std::string, std::string> result;
  };
  const std::string ns = R"(xmlns="urn:ietf:params:xml:ns:netconf:base:1.0")";
  // The replies are written back from the parsed tree, so white space between elements and the
  // comment disappear, while "1&amp;2" is decoded and escaped again and the CDATA section stays as
  // it was. The error message comes back without the line break and spaces around it.
  for (const auto& c : std::vector<Case>{
           {"<rpc-reply " + ns + " message-id=\"7\">\n  <ok/>\n</rpc-reply>", "<ok/>"},
           {"<nc:rpc-reply xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\"7\"><nc:ok/>"
            "</nc:rpc-reply>",
            "<nc:ok/>"},
           {"<rpc-reply message-id=\"7\"><data><x a=\"1&amp;2\">t&lt;<![CDATA[<raw>]]></x><!-- c --><y/></data>"
            "</rpc-reply>",
            "<data><x a=\"1&amp;2\">t&lt;<![CDATA[<raw>]]></x><y/></data>"},
           {"<rpc-reply message-id=\"7\"><rpc-error><error-type>application</error-type>"
            "<error-tag>invalid-value</error-tag><error-severity>error</error-severity>"
            "<error-message xml:lang=\"en\">\n  bad gate list\n</error-message></rpc-error></rpc-reply>",
            std::unexpected("netconf rpc [error] 'bad gate list'")},
           // A warning alone does not fail the request.
           {"<rpc-reply message-id=\"7\"><rpc-error><error-severity>warning</error-severity>"
            "<error-message>late</error-message></rpc-error><ok/></rpc-reply>",
            "<rpc-error><error-severity>warning</error-severity><error-message>late</error-message></rpc-error><ok/>"},
           {"<rpc-reply message-id=\"8\"><ok/></rpc-reply>",
            std::unexpected("netconf: the reply answers message-id \"8\", not 7")},
           {"<rpc-reply><ok/></rpc-reply>", std::unexpected("netconf: the reply answers message-id \"\", not 7")},
           {"<hello/>", std::unexpected("netconf: expected rpc-reply, got <hello>")},
           {"just text", std::unexpected("netconf: malformed XML: No document element found")},
       }) {
    auto got = ParseRpcReply(c.text, 7);
    // Compares the whole expected value, so a result where an error belongs fails as surely as a
    // wrong text does.
    EXPECT_EQ(got, c.result) << c.text << " gave " << (got ? *got : got.error());
  }
  EXPECT_EQ(ParseRpcReply("<rpc-reply message-id=\"7\"><ok/>", 7).error().rfind("netconf: malformed XML: ", 0), 0u);
}

TEST(RpcReply, DeepNestingDoesNotExhaustTheStack) {
  std::string inner;
  // Deep enough that a function calling itself once per level would be likely to run out of stack;
  // InnerXml keeps its own list of pending nodes instead.
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) inner += "<a>";
  for (int i = 0; i < depth; ++i) inner += "</a>";
  auto reply = ParseRpcReply("<rpc-reply message-id=\"1\">" + inner + "</rpc-reply>", 1);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // Each level takes 7 characters, 1400000 in all. The innermost <a></a> has no children and is
  // written as <a/>, 4 characters instead of 7, hence the 3 fewer.
  EXPECT_EQ(reply->size(), inner.size() - 3) << "the innermost element written as <a/>";
}

}  // namespace
}  // namespace hub::device::tsn::netconf
