/*
 * Passes search arguments to FormatForDll and compares the result as text, so key order, number
 * form and escapes count as well as content. One table holds arguments that must be rewritten or
 * passed through, another those that must be refused with an exact message. The last test builds
 * its input in code to reach cases that parsed JSON text cannot hold.
 */
#include "hub/pkg/common/dll_format.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace hub::common {
namespace {

// The full record with no product chosen: a false entry is written out, not left away.
constexpr const char* kNoProducts =
    R"({"switch":false,"wireless":false,"camera":false,"protocolGateway":false,"serial":false,"io":false,"ipc":false})";

TEST(FormatForDllTest, RewritesSearchArguments) {
  // Top-level keys come out sorted by byte, so "ipRange" precedes "productLine", "A" precedes "a"
  // and the empty key is first. Inside the product and range records the declared order holds
  // instead, whatever the order of the input list. A null "productLine" or "ipList" is not
  // converted and keeps its name, while an empty address list still becomes an empty "ipRange".
  const struct {
    const char* name;
    const char* input;
    // A string, not a pointer like the other two, because one row joins its text from kNoProducts
    // at run time.
    std::string output;
  } cases[] = {
      {"products, addresses and other keys",
       R"({"timeout":5,"productLine":["serial","io"],"ipList":["192.168.1.10"]})",
       R"({"ipRange":[{"startIp":"192.168.1.10","endIp":"192.168.1.10"}],)"
       R"("productLine":{"switch":false,"wireless":false,"camera":false,"protocolGateway":false,)"
       R"("serial":true,"io":true,"ipc":false},"timeout":5})"},
      {"every product",
       R"({"productLine":["ipc","io","serial","protocolGateway","camera","wireless","switch"]})",
       R"({"productLine":{"switch":true,"wireless":true,"camera":true,"protocolGateway":true,"serial":true,"io":true,"ipc":true}})"},
      {"no products", R"({"productLine":[]})", std::string(R"({"productLine":)") + kNoProducts + "}"},
      {"unknown, differently cased and non-text elements ignored",
       R"({"productLine":["Switch","IPC","router",7,null,["io"],"camera","camera"]})",
       R"({"productLine":{"switch":false,"wireless":false,"camera":true,"protocolGateway":false,"serial":false,"io":false,"ipc":false}})"},
      {"null product line kept", R"({"productLine":null,"ipList":null})",
       R"({"ipList":null,"productLine":null})"},
      {"addresses in order, replacing an earlier range",
       R"({"ipRange":"old","ipList":["10.0.0.2","10.0.0.1"]})",
       R"({"ipRange":[{"startIp":"10.0.0.2","endIp":"10.0.0.2"},{"startIp":"10.0.0.1","endIp":"10.0.0.1"}]})"},
      {"empty address list", R"({"ipList":[],"z":0})", R"({"ipRange":[],"z":0})"},
      {"untouched objects sorted at every level",
       R"({"b":{"y":[{"d":1,"c":"x"}],"x":null},"a":true,"A":1.5,"":-3})",
       R"({"":-3,"A":1.5,"a":true,"b":{"x":null,"y":[{"c":"x","d":1}]}})"},
      {"empty object", R"({})", R"({})"},
      {"HTML characters escaped in keys and texts", R"({"name":"<a & b>","<k>":["&"],"ipList":["<ip>"]})",
       R"({"\u003ck\u003e":["\u0026"],"ipRange":[{"startIp":"\u003cip\u003e","endIp":"\u003cip\u003e"}],)"
       R"("name":"\u003ca \u0026 b\u003e"})"},
      {"other texts unchanged", R"({"t":"quote \" slash \\ tab \t é ✓"})",
       R"({"t":"quote \" slash \\ tab \t é ✓"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = FormatForDll(nlohmann::json::parse(c.input));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.output);
  }
}

TEST(FormatForDllTest, RefusesArgumentsOfTheWrongShape) {
  // The two lists differ in strictness: a product element that is not a text is skipped, as the
  // table above shows, but such an address fails the whole call.
  const struct {
    const char* name;
    nlohmann::json input;
    std::string error;
  } cases[] = {
      {"array", nlohmann::json::parse("[1,2]"), "search arguments are not a JSON object"},
      {"text", nlohmann::json("switch"), "search arguments are not a JSON object"},
      {"product line as text", nlohmann::json::parse(R"({"productLine":"switch"})"),
       "productLine is not a list"},
      {"address list as text", nlohmann::json::parse(R"({"ipList":"10.0.0.1"})"), "ipList is not a list"},
      {"address that is not a text", nlohmann::json::parse(R"({"ipList":[167772161]})"),
       "ipList holds an element that is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = FormatForDll(c.input);
    ASSERT_FALSE(out.has_value());
    // The message must name the key at fault, as both lists can fail in the same way.
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(FormatForDllTest, InvalidUtf8IsReplacedAndNumbersTakeTheirShortestForm) {
  nlohmann::json input = nlohmann::json::object();
  // The byte 0xff never occurs in valid UTF-8, and the parser would reject it, so the value is set
  // directly. It comes out as U+FFFD, the bytes ef bf bd.
  input["name"] = std::string("bad \xff byte");
  // A floating-point 5.0 must be written as 5, just like the integer 5 in the first table, while
  // 0.25 keeps its fraction.
  input["timeout"] = 5.0;
  input["ratio"] = 0.25;
  auto out = FormatForDll(input);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "{\"name\":\"bad \xef\xbf\xbd byte\",\"ratio\":0.25,\"timeout\":5}");
}

}  // namespace
}  // namespace hub::common
