#include "hub/runtime/httpserver/httpserver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::httpserver {
namespace {

namespace fs = std::filesystem;
using common::testing::ReadFile;
using common::testing::RunProgram;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

conf::Handle RouteHandle(std::string path, std::string target, bool auth = false, bool ignoreTls = false) {
  conf::Handle h;
  h.Mode = "route";
  h.Route = {std::move(path), std::move(target), auth, ignoreTls};
  return h;
}

conf::Handle StaticHandle(std::string path, std::string dir) {
  conf::Handle h;
  h.Mode = "static";
  h.Static = {std::move(path), std::move(dir)};
  return h;
}

std::vector<conf::Handle> Builtin() {
  return {RouteHandle("/auth", "127.0.0.1:59000"), RouteHandle("/*", "127.0.0.1:59000", true)};
}

std::string Generate(std::vector<conf::ModuleConf> lists, int port = 443) {
  return GenerateServerConfig(lists, true, "0.0.0.0", port, "/r/default/server.crt", "/r/default/server.key", {});
}

// The part of the text between the tls block and the site's closing brace.
std::string HandlesOf(const std::string& text) {
  std::string start = "\t\tkey /r/default/server.key\n\t}\n";
  auto from = text.find(start);
  auto to = text.rfind("\n}\n");
  if (from == std::string::npos || to == std::string::npos) return "<no handles part>";
  from += start.size();
  return text.substr(from, to - from);
}

TEST(GenerateServerConfigTest, TheBuiltInHandlesGiveTheWholeText) {
  EXPECT_EQ(Generate({{Builtin()}}), R"(# front server configuration template
options {
	admin off
	redirect_http off
}

snippet auth_required {
	forward_auth 127.0.0.1:59000 {
		uri /auth
		set X-Real-IP {client_ip}
		set X-Real-Method {method}
		set X-Original-URI {uri}
		set X-Host {host}
		set X-Scheme {scheme}
		copy Remote-User Remote-Groups Remote-Name Remote-Email
	}
}

snippet ignore_tls {
	transport {
		tls_insecure_skip_verify
	}
}

site :443 {
	header Access-Control-Allow-Origin "*"
	header Access-Control-Allow-Methods "GET, POST, OPTIONS, PUT, DELETE"
	header Access-Control-Allow-Headers "Authorization, Content-Type"
	tls {
		protocols tls1.2 tls1.3
		ciphers TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
		client_auth off
		certificate /r/default/server.crt
		key /r/default/server.key
	}
	route /auth {
		proxy 127.0.0.1:59000 {
			set X-Real-IP {client_ip}
			set X-Real-Method {method}
			set X-Original-URI {uri}
			set X-Host {host}
			set X-Scheme {scheme}
		}
	}

	route /* {
		import auth_required
		proxy 127.0.0.1:59000 {
			set X-Real-IP {client_ip}
			set X-Real-Method {method}
			set X-Original-URI {uri}
			set X-Host {host}
			set X-Scheme {scheme}
		}
	}
}
)");
}

TEST(GenerateServerConfigTest, HandlesAreSeparatedByEmptyLinesWithNoneAfterTheLast) {
  const std::string a = "\troute /a {\n\t\tproxy h:1 {\n";
  struct Case {
    std::vector<conf::ModuleConf> lists;
    int blocks;
    bool emptyLineAtEnd;
  } cases[] = {
      {{{{RouteHandle("/a", "h:1"), RouteHandle("/b", "h:2"), RouteHandle("/c", "h:3")}}}, 3, false},
      {{{{RouteHandle("/a", "h:1")}}, {{RouteHandle("/b", "h:2")}}}, 2, false},
      // The last list is empty: no handle is the very last, each is followed by an empty line.
      {{{{RouteHandle("/a", "h:1")}}, {{}}}, 1, true},
      {{{{}}}, 0, false},
  };
  for (const auto& c : cases) {
    std::string handles = HandlesOf(Generate(c.lists));
    std::size_t routes = 0;
    for (std::size_t at = 0; (at = handles.find("\troute ", at)) != std::string::npos; ++at) ++routes;
    EXPECT_EQ(routes, static_cast<std::size_t>(c.blocks)) << handles;
    std::size_t empties = 0;
    for (std::size_t at = 0; (at = handles.find("\t}\n\n", at)) != std::string::npos; ++at) ++empties;
    EXPECT_EQ(empties, static_cast<std::size_t>(c.emptyLineAtEnd ? c.blocks : std::max(0, c.blocks - 1))) << handles;
    EXPECT_EQ(handles.ends_with("\n"), c.emptyLineAtEnd) << handles;
  }
}

TEST(GenerateServerConfigTest, StaticRoutesWithTlsAndUnknownModes) {
  conf::Handle odd;
  odd.Mode = "redirect";
  auto text = Generate({{{RouteHandle("/dev", "10.0.0.2:8443", true, true), StaticHandle("/ui", "/srv/ui"), odd}}});
  EXPECT_EQ(HandlesOf(text),
            "\troute /dev {\n\t\timport auth_required\n\t\tproxy 10.0.0.2:8443 {\n\t\t\tset X-Real-IP "
            "{client_ip}\n\t\t\tset X-Real-Method {method}\n\t\t\tset X-Original-URI {uri}\n\t\t\tset X-Host "
            "{host}\n\t\t\tset X-Scheme {scheme}\n\t\t\timport ignore_tls\n\t\t}\n\t}\n\n"
            "\tfiles /ui/* {\n\t\tstrip_prefix /ui\n\t\troot /srv/ui\n\t}\n\n");
}

TEST(GenerateServerConfigTest, OnlyPortAndPathsEnterTheText) {
  auto base = Generate({{Builtin()}}, 8443);
  EXPECT_THAT(base, HasSubstr("\nsite :8443 {\n"));
  auto other = GenerateServerConfig({{Builtin()}}, false, "10.1.1.1", 8443, "/r/default/server.crt",
                                    "/r/default/server.key", {RouteHandle("/extra", "h:1")});
  EXPECT_EQ(other, base);
  auto spaced = GenerateServerConfig({}, true, "", 443, "/my root/server.crt", "/my root/server.key", {});
  EXPECT_THAT(spaced, HasSubstr("\t\tcertificate \"/my root/server.crt\"\n\t\tkey \"/my root/server.key\"\n"));
}

TEST(GenerateServerConfigTest, PlaceholdersInHandleValuesAreReplacedToo) {
  auto text = Generate({{{RouteHandle("/x", "127.0.0.1:##server.port##")}}}, 9443);
  EXPECT_THAT(text, HasSubstr("\t\tproxy 127.0.0.1:9443 {\n"));
}

TEST(LoadConfigTest, TheGeneratedTextAdaptsToTheBuiltInSite) {
  auto config = loadConfigWithLogger(Generate({{Builtin()}}));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->address, "");
  EXPECT_EQ(config->port, 443);
  EXPECT_EQ(config->tls.certificateFile, "/r/default/server.crt");
  EXPECT_EQ(config->tls.keyFile, "/r/default/server.key");
  EXPECT_EQ(config->tls.cipherList,
            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305");
  ASSERT_EQ(config->headers.size(), 3u);
  EXPECT_EQ(config->headers[2], (std::pair<std::string, std::string>{"Access-Control-Allow-Headers",
                                                                     "Authorization, Content-Type"}));
  ASSERT_EQ(config->routes.size(), 2u);
  EXPECT_EQ(config->routes[0].pattern, "/auth");
  EXPECT_FALSE(config->routes[0].auth);
  EXPECT_EQ(config->routes[1].pattern, "/*");
  ASSERT_TRUE(config->routes[1].auth);
  EXPECT_EQ(config->routes[1].auth->uri, "/auth");
  EXPECT_EQ(config->routes[1].auth->upstream.port, 59000);
  EXPECT_EQ(config->routes[1].auth->copy.size(), 4u);
  EXPECT_EQ(config->routes[1].auth->set.size(), 5u);
  EXPECT_EQ(config->routes[1].proxy->set.size(), 5u);
}

TEST(LoadConfigTest, HandleValuesCannotAddDirectives) {
  // A value with a line break and a brace stays one value.
  auto text = Generate({{{RouteHandle("/a\n\t}\n\troute /b {", "h:1")}}});
  auto config = loadConfigWithLogger(text);
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->routes.size(), 1u);
  EXPECT_EQ(config->routes[0].pattern, "/a\n\t}\n\troute /b {");
  auto bad = loadConfigWithLogger(Generate({{{RouteHandle("", "h:1")}}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("a path pattern starts with '/'"));
}

class CertTest : public ::testing::Test {
 protected:
  std::string X509Text() {
    auto r = RunProgram({.program = "/usr/bin/openssl", .args = {"x509", "-in", cert_.string(), "-noout", "-text"}});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  bool Matches() {
    auto c = RunProgram({.program = "/bin/sh",
                         .args = {"-c", "openssl x509 -in '" + cert_.string() + "' -noout -pubkey && openssl pkey -in '" +
                                            key_.string() + "' -pubout"}});
    auto half = c.output.size() / 2;
    return c.status == 0 && c.output.substr(0, half) == c.output.substr(half);
  }

  TempDir dir_;
  fs::path cert_ = dir_ / "default" / "nested" / "server.crt";
  fs::path key_ = dir_ / "default" / "nested" / "server.key";
};

TEST_F(CertTest, AFirstStartMakesTheSelfSignedCertificateAndAPrivateKey) {
  ASSERT_TRUE(ensureTLSCertExists(cert_, key_));
  auto text = X509Text();
  for (std::string want : {"Version: 3 (0x2)", "Serial Number: 1 (0x1)", "Signature Algorithm: sha256WithRSAEncryption",
                           "Issuer: O = ZORV Inc.\n", "Subject: O = ZORV Inc.\n", "Public-Key: (2048 bit)",
                           "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign\n",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
                           "X509v3 Subject Alternative Name: \n                IP Address:127.0.0.1\n"}) {
    EXPECT_THAT(text, HasSubstr(want));
  }
  EXPECT_THAT(text, Not(HasSubstr("Basic Constraints")));
  EXPECT_THAT(text, Not(HasSubstr("DNS:")));
  // Valid for 365 days from now.
  auto within = [&](const char* seconds) {
    return RunProgram({.program = "/usr/bin/openssl",
                       .args = {"x509", "-in", cert_.string(), "-noout", "-checkend", seconds}})
        .status;
  };
  EXPECT_EQ(within("31449600"), 0);  // 364 days
  EXPECT_NE(within("31622400"), 0);  // 366 days
  EXPECT_THAT(ReadFile(cert_), ::testing::StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(ReadFile(key_), ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  struct stat st;
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cert_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(Matches());
}

TEST_F(CertTest, AnExistingPairIsKeptAsItIs) {
  ASSERT_TRUE(ensureTLSCertExists(cert_, key_));
  auto before = ReadFile(cert_);
  auto key = ReadFile(key_);
  ASSERT_TRUE(ensureTLSCertExists(cert_, key_));
  EXPECT_EQ(ReadFile(cert_), before);
  EXPECT_EQ(ReadFile(key_), key);
}

TEST_F(CertTest, AMissingOrForeignKeyMakesBothAnew) {
  ASSERT_TRUE(ensureTLSCertExists(cert_, key_));
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"missing", [&] { fs::remove(key_); }},
      {"another key", [&] {
         auto r = RunProgram({.program = "/usr/bin/openssl",
                              .args = {"genrsa", "-traditional", "-out", key_.string(), "2048"}});
         ASSERT_EQ(r.status, 0) << r.output;
         fs::permissions(key_, fs::perms(0644));
       }},
      {"garbage", [&] { common::testing::WriteFile(key_, "not a key"); }},
  };
  for (const auto& c : cases) {
    auto before = ReadFile(cert_);
    c.spoil();
    ASSERT_TRUE(ensureTLSCertExists(cert_, key_)) << c.what;
    EXPECT_NE(ReadFile(cert_), before) << c.what;
    EXPECT_TRUE(Matches()) << c.what;
    struct stat st;
    ASSERT_EQ(::stat(key_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
  }
}

TEST_F(CertTest, AWriteFailureIsReturned) {
  fs::create_directories(cert_);  // a directory where the certificate should go
  auto made = ensureTLSCertExists(cert_, key_);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error(), HasSubstr(cert_.string()));
}

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", dir_.path().c_str(), 1);
    env::Init();
    logging::Init();
    boot_ = std::make_unique<bootstrap::BootManager>();
    // Port 0: any free port, so that the hook's server does not need 443.
    boot_->SetOverrideConfMap(R"({"runtime":{"httpServer":{"port":0,"handles":[
      {"mode":"route","route":{"path":"/auth","target":"127.0.0.1:59000"}},
      {"mode":"static","static":{"path":"/ui","staticDir":"/srv/ui"}}]}}})");
  }

  std::shared_ptr<Service> Make() {
    auto root = std::make_shared<bootstrap::ServiceRootImpl>("runtime", "httpServer", *boot_, env::NewDir("runtime"),
                                                             boot_->GetConfMap());
    return std::dynamic_pointer_cast<Service>(New(root));
  }

  TempDir dir_;
  std::unique_ptr<bootstrap::BootManager> boot_;
};

TEST_F(HookTest, TheDebugMarkerDecidesWhetherTheConfigurationIsWrittenToTmp) {
  fs::path copy = env::NewDir("runtime").TmpDir.Path() / std::string(kDebugConfigName);
  ASSERT_TRUE(env::SetDebugMode());
  {
    auto service = Make();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->PostStart());
    auto text = ReadFile(copy);
    EXPECT_THAT(text, HasSubstr("\nsite :0 {\n"));
    EXPECT_THAT(text, HasSubstr("\tfiles /ui/* {\n"));
    EXPECT_THAT(text, HasSubstr("\t\tcertificate " + (dir_ / "default" / "server.crt").string() + "\n"));
    EXPECT_TRUE(fs::exists(dir_ / "default" / "server.crt"));
    EXPECT_TRUE(fs::exists(dir_ / "default" / "server.key"));
  }
  fs::remove(copy);
  fs::remove(env::DebugMarkerPath());
  {
    auto service = Make();
    ASSERT_TRUE(service->PostStart());
    EXPECT_FALSE(fs::exists(copy));
  }
}

TEST_F(HookTest, ASectionThatDoesNotBindIsABootFault) {
  boot_->SetOverrideConfMap(R"({"runtime":{"httpServer":{"port":"high"}}})");
  try {
    Make();
    FAIL() << "no fault raised";
  } catch (const logging::PanicError& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to unmarshal config, err:"));
  }
}

}  // namespace
}  // namespace hub::httpserver
