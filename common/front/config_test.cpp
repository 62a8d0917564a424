/*
 * Feeds configuration texts to Adapt and compares the resulting Config, warnings or error message
 * with what each text should give. One full text covers the accepted syntax, a table of small
 * broken texts covers the refusals, and further tests cover limits, warnings and the listening
 * address. The nesting and quoting tests call ParseSyntax directly, so they exercise the syntax
 * layer without the meaning of directives. Most small texts are built with Site, which supplies a
 * valid site around the lines under test. The tests share no mutable state and can run in any
 * order.
 */
#include "common/front/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/front/syntax.hpp"

namespace common::front {
namespace {

using ::testing::HasSubstr;

// The two snippets are imported at different depths, checked inside a route and insecure inside a
// proxy, so expansion has to work in nested blocks. "/c/server key" and "GET, POST" contain spaces
// and would split into several words without their quotes.
constexpr std::string_view kFull = R"(# a comment
options {
	admin off
	redirect_http off
}

snippet checked {
	forward_auth 127.0.0.1:59000 {
		uri /auth
		set X-Real-IP {client_ip}
		set X-Original-URI "{uri}"
		set X-Host {host}
		set X-Scheme https
		set X-Mixed "a {method} b"
		copy Remote-User Remote-Groups
	}
}

snippet insecure {
	transport {
		tls_insecure_skip_verify
	}
}

site :8443 {
	header Access-Control-Allow-Origin "*"
	header Access-Control-Allow-Methods "GET, POST"
	tls {
		certificate /c/server.crt
		key "/c/server key"
		protocols tls1.2 tls1.3
		ciphers TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
		client_auth off
	}
	route /auth {
		proxy 127.0.0.1:59000 {
			set X-Scheme https
		}
	}

	route /* {
		import checked
		proxy localhost:8000 {
			import insecure
		}
	}

	files /ui/* {
		strip_prefix /ui
		root /srv/ui
	}
}
)";

// The ASSERT lines guard what follows them: a failed one leaves the test before an empty optional
// is dereferenced or a vector is indexed past its end.
TEST(FrontConfigTest, AFullConfigurationAdapts) {
  auto adapted = Adapt(kFull);
  ASSERT_TRUE(adapted) << adapted.error();
  const Config& c = adapted->config;
  EXPECT_TRUE(adapted->warnings.empty());
  EXPECT_EQ(c.address, "");
  EXPECT_EQ(c.port, 8443);
  ASSERT_EQ(c.headers.size(), 2u);
  EXPECT_EQ(c.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
  EXPECT_EQ(c.headers[1].second, "GET, POST");
  EXPECT_EQ(c.tls.certificateFile, "/c/server.crt");
  EXPECT_EQ(c.tls.keyFile, "/c/server key");
  EXPECT_EQ(c.tls.minVersion, TLS1_2_VERSION);
  EXPECT_EQ(c.tls.maxVersion, TLS1_3_VERSION);
  // The suites are written with their IANA names and come out as OpenSSL names, in the order given
  // and joined with ':'.
  EXPECT_EQ(c.tls.cipherList, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305");
  ASSERT_EQ(c.routes.size(), 3u);

  const Route& open = c.routes[0];
  EXPECT_EQ(open.pattern, "/auth");
  EXPECT_FALSE(open.auth);
  ASSERT_TRUE(open.proxy);
  EXPECT_EQ(open.proxy->upstream.host, "127.0.0.1");
  EXPECT_EQ(open.proxy->upstream.port, 59000);
  EXPECT_FALSE(open.proxy->upstream.tlsInsecure);

  const Route& checked = c.routes[1];
  EXPECT_EQ(checked.pattern, "/*");
  ASSERT_TRUE(checked.auth);
  EXPECT_EQ(checked.auth->uri, "/auth");
  EXPECT_EQ(checked.auth->copy, (std::vector<std::string>{"Remote-User", "Remote-Groups"}));
  ASSERT_EQ(checked.auth->set.size(), 5u);
  EXPECT_EQ(checked.auth->set[0].name, "X-Real-IP");
  ASSERT_EQ(checked.auth->set[0].value.size(), 1u);
  EXPECT_EQ(checked.auth->set[0].value[0].source, Source::ClientIP);
  EXPECT_EQ(checked.auth->set[1].value[0].source, Source::URI);
  EXPECT_EQ(checked.auth->set[2].value[0].source, Source::Host);
  EXPECT_EQ(checked.auth->set[3].value[0].source, Source::Text);
  EXPECT_EQ(checked.auth->set[3].value[0].text, "https");
  // "a {method} b" becomes three parts: the text "a ", the method, and the text " b". The spaces
  // beside the placeholder belong to the text and must survive.
  const auto& mixed = checked.auth->set[4].value;
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0].text, "a ");
  EXPECT_EQ(mixed[1].source, Source::Method);
  EXPECT_EQ(mixed[2].text, " b");
  EXPECT_EQ(checked.proxy->upstream.host, "localhost");
  // The flag arrives through "import insecure" in this route's proxy; the first route has no
  // transport block and keeps the default of false.
  EXPECT_TRUE(checked.proxy->upstream.tlsInsecure);

  const Route& files = c.routes[2];
  EXPECT_EQ(files.pattern, "/ui/*");
  ASSERT_TRUE(files.files);
  EXPECT_EQ(files.files->stripPrefix, "/ui");
  EXPECT_EQ(files.files->root, "/srv/ui");
}

std::string Site(std::string_view body) {
  return "site :443 {\n\ttls {\n\t\tcertificate c\n\t\tkey k\n\t}\n" + std::string(body) + "}\n";
}

// Expected errors are substrings, so a case may leave out the line number. Several texts have more
// than one mistake and fix which is reported: "protocols tls1.1" comes without certificate and
// key, yet the protocol is named, and "speed fast" is named though there is no site. The NUL case
// passes its length, 4, because a plain literal would end at the NUL.
TEST(FrontConfigTest, MistakesAreNamedWithTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "no site in the configuration"},
      {"site :443 {\n}\n", "line 1: site: a site needs tls"},
      {"site 443 {\n}\n", "line 1: site: want host:port"},
      {"site :70000 {\n}\n", "invalid port \"70000\""},
      {Site("") + Site(""), "line 7: site: only one site is served"},
      {"bogus\n", "line 1: bogus: unknown directive at the top level"},
      {"site :443 {\n", "line 1: block not closed"},
      {"}\n", "line 1: unexpected '}'"},
      {"site :443 { }\n", "'{' must end its line"},
      {"a \"b\n", "line 1: line break inside quotes"},
      {"a \"b\\q\"\n", "unknown escape \\q"},
      {"a b\"c\n", "quote inside a word"},
      {"options {\n\tadmin on\n}\n" + Site(""), "line 2: admin: there is no administration interface"},
      {"options {\n\tspeed fast\n}\n", "line 2: speed: want: speed on|off"},
      {Site("\troute /x {\n\t}\n"), "route: a route needs a proxy"},
      {Site("\troute x {\n\t\tproxy 1.2.3.4:1 {\n\t\t}\n\t}\n"), "a path pattern starts with '/'"},
      {Site("\troute /a*b {\n\t\tproxy 1.2.3.4:1 {\n\t\t}\n\t}\n"), "'*' may only end a path pattern"},
      {Site("\troute /a {\n\t\tproxy nowhere {\n\t\t}\n\t}\n"), "proxy: want host:port, got \"nowhere\""},
      {Site("\troute /a {\n\t\timport missing\n\t}\n"), "import: no snippet named missing"},
      {"snippet a {\n\timport a\n}\n" + Site("\timport a\n"), "snippets import each other too deep"},
      {Site("\troute /a {\n\t\tproxy h:1 {\n\t\t\tset X-A {nope}\n\t\t}\n\t}\n"), "unknown placeholder {nope}"},
      {Site("\troute /a {\n\t\tproxy h:1 {\n\t\t\tset \"X A\" v\n\t\t}\n\t}\n"), "invalid header name \"X A\""},
      {Site("\theader X-A \"a\\nb\"\n"), "line break in a header value"},
      {Site("\troute /a {\n\t\tproxy h:1 {\n\t\t}\n\t}\n\troute /a {\n\t\tproxy h:2 {\n\t\t}\n\t}\n"),
       "path /a handled twice"},
      {"site :443 {\n\ttls {\n\t\tcertificate c\n\t}\n}\n", "tls: needs certificate and key"},
      {"site :443 {\n\ttls {\n\t\tprotocols tls1.1\n\t}\n}\n", "unsupported protocol \"tls1.1\""},
      {"site :443 {\n\ttls {\n\t\tprotocols tls1.3 tls1.2\n\t}\n}\n", "lowest protocol above the highest"},
      {"site :443 {\n\ttls {\n\t\tciphers RC4-MD5-NOT\n\t}\n}\n", "unknown TLS 1.2 cipher suite \"RC4-MD5-NOT\""},
      {"site :443 {\n\ttls {\n\t\tclient_auth require\n\t}\n}\n", "client certificates are not supported"},
      {Site("\tfiles /ui/* {\n\t\tstrip_prefix /ui\n\t}\n"), "files: needs root DIR"},
      {std::string("a\0b\n", 4), "NUL byte"},
      {std::string(kMaxConfigSize + 1, '#'), "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    auto adapted = Adapt(c.text);
    ASSERT_FALSE(adapted) << c.text;
    EXPECT_THAT(adapted.error(), HasSubstr(c.error)) << c.text;
  }
}

// Every block is closed again, so the depth, one above kMaxNesting, is the only thing to refuse.
TEST(FrontConfigTest, NestingIsBounded) {
  std::string text;
  for (int i = 0; i < kMaxNesting + 1; ++i) text += "a {\n";
  for (int i = 0; i < kMaxNesting + 1; ++i) text += "}\n";
  auto parsed = ParseSyntax(text);
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error(), HasSubstr("blocks nested too deep"));
}

// Each snippet imports the one before it ten times, so s7 would expand to 10^7 directives from a
// text of under a hundred lines. The chain is only eight snippets long, and the expected error is
// the one about the number of directives, not the one about import depth.
TEST(FrontConfigTest, SnippetsThatMultiplyAreRefused) {
  std::string text = "snippet s0 {\n\ta\n}\n";
  for (int i = 1; i < 8; ++i) {
    text += "snippet s" + std::to_string(i) + " {\n";
    for (int j = 0; j < 10; ++j) text += "\timport s" + std::to_string(i - 1) + "\n";
    text += "}\n";
  }
  auto adapted = Adapt(text + Site("\timport s7\n"));
  ASSERT_FALSE(adapted);
  EXPECT_THAT(adapted.error(), HasSubstr("snippets expand to too many directives"));
}

// Header names are compared without regard to case: "x-a 2" replaces "X-A 1", leaving one header
// with the later value and a warning. Neither warning stops the configuration from being adapted.
TEST(FrontConfigTest, WarningsNameTheirDirective) {
  auto adapted = Adapt("options {\n\tredirect_http on\n}\n" + Site("\theader X-A 1\n\theader x-a 2\n"));
  ASSERT_TRUE(adapted) << adapted.error();
  ASSERT_EQ(adapted->warnings.size(), 2u);
  EXPECT_EQ(adapted->warnings[0].directive, "redirect_http");
  EXPECT_EQ(adapted->warnings[0].text, "ignored: the server has no plain-HTTP listener");
  EXPECT_EQ(adapted->warnings[1].directive, "header");
  ASSERT_EQ(adapted->config.headers.size(), 1u);
  EXPECT_EQ(adapted->config.headers[0].second, "2");
}

// Unquoted, "{", "}" and "#x" would be read as syntax and the empty word would vanish, leaving no
// argument. The line break has to be written as an escape, since a raw one inside quotes is
// refused.
TEST(FrontConfigTest, QuotedWordsReadBackAsWritten) {
  for (std::string word : {"plain", "with space", "quote\"inside", "back\\slash", "line\nbreak", "", "{", "}", "#x",
                           "tab\there"}) {
    auto parsed = ParseSyntax("d " + QuoteWord(word) + "\n");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    ASSERT_EQ((*parsed)[0].args.size(), 1u) << word;
    EXPECT_EQ((*parsed)[0].args[0], word);
  }
  // Words that need no quotes are returned unchanged.
  EXPECT_EQ(QuoteWord("/srv/ui"), "/srv/ui");
  EXPECT_EQ(QuoteWord("a b"), "\"a b\"");
}

// The brackets keep the colons of an IPv6 address apart from the port's and are dropped from the
// address. A single protocol word sets both the lowest and the highest version.
TEST(FrontConfigTest, AHostInTheSiteAddressIsTheListeningAddress) {
  auto adapted = Adapt("site [::1]:9443 {\n\ttls {\n\t\tcertificate c\n\t\tkey k\n\t\tprotocols tls1.3\n\t}\n}\n");
  ASSERT_TRUE(adapted) << adapted.error();
  EXPECT_EQ(adapted->config.address, "::1");
  EXPECT_EQ(adapted->config.port, 9443);
  EXPECT_EQ(adapted->config.tls.minVersion, TLS1_3_VERSION);
  EXPECT_EQ(adapted->config.tls.maxVersion, TLS1_3_VERSION);
}

}  // namespace
}  // namespace common::front
