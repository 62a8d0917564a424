// Provisioning through the real daemon in the test's own network namespace:
// client services and their keys in the module database, enrolment with
// curl on the API server, the certificates checked with openssl,
// registration with the enrolment certificate in the proxy's header, and
// that header dropped when a client sends it through the front server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/regex.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/orm.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ReadFile;
using common::testing::RunProgram;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

std::string Error(int code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Percent-encodes every byte but the unreserved ones, as a proxy does.
std::string PercentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

class PraxDpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(common::testing::SourcePath("hub/default"), root_ / "default", fs::copy_options::recursive);
    hub::testing::PrepareInstallRoot(root_.path());
  }
  void TearDown() override { Stop(); }
  void Start() {
    daemon_ = std::make_unique<Process>(common::testing::ProcessOptions{
        .program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root_.path().string()}}});
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ", 90s)) << daemon_->Output();
    auto login = Api("POST", "/auth",
                     {"-H", "Content-Type: application/json", "--data-binary",
                      R"({"name":"admin","password":"pyxel@748"})"});
    token_ = login.Json().value("/data/token"_json_pointer, "");
    ASSERT_FALSE(token_.empty()) << login.body;
  }
  void Stop() {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
    daemon_.reset();
  }
  // The API server, with the session's token (its gate wants one).
  Answer Api(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    if (!token_.empty()) extra.insert(extra.begin(), {"-H", "Authorization: Bearer " + token_});
    return ApiAsClientService(method, path, std::move(extra));
  }
  // The API server as a client service calls it: its API key is all it has.
  Answer ApiAsClientService(const std::string& method, const std::string& path,
                            std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"-g", "--max-time", "30", "-X", method});
    extra.push_back("http://127.0.0.1:59000" + path);
    auto a = common::testing::Curl(std::move(extra), 40s);
    return {a.status, a.headers, a.body};
  }
  Answer Front(const std::string& method, const std::string& path, std::vector<std::string> extra) {
    extra.insert(extra.begin(),
                 {"-k", "-g", "--max-time", "30", "-X", method, "-H", "Authorization: Bearer " + token_});
    extra.push_back("https://127.0.0.1" + path);
    auto a = common::testing::Curl(std::move(extra), 40s);
    return {a.status, a.headers, a.body};
  }
  Answer Enroll(const std::string& key, const std::string& serial, const std::string& query = "") {
    return ApiAsClientService("POST", "/dps-api/v1/devices/enroll" + query,
                              {"-H", "api-key: " + key, "-H", "Content-Type: application/json",
                               "--data-binary", R"({"modelName":"M","serialNumber":")" + serial + R"("})"});
  }
  Answer Register(const std::string& cert) {
    return Api("POST", "/dps-api/v1/devices/register", {"-H", "X-KVQ-mtls: " + PercentEncode(cert)});
  }
  fs::path DBFile() const {
    return root_ / "conf/runtime/database/sqlite/remoteDeviceHub/remoteDeviceHub.db";
  }
  std::map<std::string, std::string> Keys() {
    auto orm = hub::database::Orm::Open("sqlite", DBFile().string());
    EXPECT_TRUE(orm) << orm.error();
    std::map<std::string, std::string> out;
    if (!orm) return out;
    auto rows = (*orm)->Query<std::string, std::string>("SELECT name, api_key FROM service");
    EXPECT_TRUE(rows) << rows.error();
    for (const auto& [name, key] : *rows) out[name] = key;
    return out;
  }
  std::string OpenSSL(const std::vector<std::string>& args, const std::string& pem) {
    fs::path file = root_ / "probe.pem";
    common::testing::WriteFile(file, pem);
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-in", file.string()});
    auto r = RunProgram({.program = "/usr/bin/openssl", .args = all});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  TempDir root_;
  std::unique_ptr<Process> daemon_;
  std::string token_;
};

TEST_F(PraxDpsTest, TheFirstBootMakesThreeClientServicesWhoseKeysStayInAnOwnerOnlyFile) {
  Start();
  auto keys = Keys();
  ASSERT_EQ(keys.size(), 3u);
  std::set<std::string> distinct;
  for (const char* name : {"sorq", "ovant", "kestrix"}) {
    ASSERT_TRUE(keys.contains(name)) << name;
    EXPECT_TRUE(common::testing::RegexMatch(keys[name], common::testing::Regex("[a-zA-Z0-9!@#%-]{128}")))
        << keys[name];
    distinct.insert(keys[name]);
  }
  EXPECT_EQ(distinct.size(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat(DBFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Stop();
  Start();
  EXPECT_EQ(Keys(), keys);
}

TEST_F(PraxDpsTest, WithoutTheRootKeyTheBootStops) {
  fs::remove(root_ / "default/certs/root/privkey.pem");
  Process daemon(common::testing::ProcessOptions{
      .program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root_.path().string()}}});
  auto status = daemon.Wait(60s);
  ASSERT_TRUE(status) << daemon.Output();
  EXPECT_NE(*status, 0);
  EXPECT_THAT(daemon.Output(), Not(HasSubstr(">>  prax is Ready ")));
  EXPECT_THAT(daemon.Output(), HasSubstr("privkey.pem"));
}

TEST_F(PraxDpsTest, EnrolmentIssuesTheHubsCertificateAndRegistrationHandsOutCredentials) {
  Start();
  auto keys = Keys();
  auto first = Enroll(keys["sorq"], "S");
  ASSERT_EQ(first.status, 201) << first.body;
  auto data = first.Json()["data"];
  const std::string id = data["id"];
  EXPECT_EQ(Enroll(keys["sorq"], "S").Json()["data"], data);
  auto missing = ApiAsClientService(
      "POST", "/dps-api/v1/devices/enroll",
      {"-H", "Content-Type: application/json", "--data-binary", R"({"modelName":"M","serialNumber":"S"})"});
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, Error(401, "Missing api-key"));

  // The certificate as openssl reads it.
  const std::string cert = data["enrollCert"];
  auto subject = OpenSSL({"x509", "-noout", "-subject", "-issuer", "-nameopt", "multiline,utf8"}, cert);
  EXPECT_THAT(subject, HasSubstr("commonName                = " + id + "\n"));
  EXPECT_THAT(subject, HasSubstr("organizationName          = Zorv Inc.\n"));
  EXPECT_THAT(subject, HasSubstr("organizationalUnitName    = Software Service\n"));
  EXPECT_THAT(subject, HasSubstr(R"(personalSignature         = {"serial_number":"S","model_name":"M"})"));
  EXPECT_THAT(subject, HasSubstr("commonName                = Test pic CA"));
  auto text = OpenSSL({"x509", "-noout", "-text"}, cert);
  EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical"));
  EXPECT_THAT(text, HasSubstr("CA:FALSE"));
  EXPECT_THAT(text, HasSubstr("TLS Web Client Authentication"));
  EXPECT_THAT(text, Not(HasSubstr("TLS Web Server Authentication")));
  EXPECT_THAT(text, Not(HasSubstr("X509v3 Key Usage")));
  EXPECT_THAT(text, Not(HasSubstr("X509v3 Subject Key Identifier")));
  // Valid for 365 days: still in 365 days less a quarter of an hour, no longer in 365 days and a quarter.
  auto checkend = [&](int seconds) {
    return RunProgram({.program = "/usr/bin/openssl",
                       .args = {"x509", "-noout", "-checkend", std::to_string(seconds), "-in",
                                (root_ / "probe.pem").string()}})
        .status;
  };
  EXPECT_EQ(checkend(365 * 86400 - 900), 0);
  EXPECT_EQ(checkend(365 * 86400 + 900), 1);
  auto verify =
      RunProgram({.program = "/usr/bin/openssl",
                  .args = {"verify", "-purpose", "sslclient", "-CAfile",
                           (root_ / "default/certs/root/cert.pem").string(), "-untrusted",
                           (root_ / "default/certs/pic/cert.pem").string(), (root_ / "probe.pem").string()}});
  EXPECT_EQ(verify.status, 0) << verify.output;

  // Paging, one enrolment, patching.
  auto list =
      ApiAsClientService("GET", "/dps-api/v1/devices/enroll?limit=5", {"-H", "api-key: " + keys["sorq"]});
  EXPECT_EQ(list.Json()["count"], 1);
  EXPECT_EQ(list.Json()["data"][0]["id"], id);
  auto unknown = Api("GET", "/dps-api/v1/devices/enroll/3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, Error(404, "recode not found"));
  auto patched = ApiAsClientService("PATCH", "/dps-api/v1/devices/enroll/" + id,
                                    {"-H", "api-key: " + keys["sorq"], "-H", "Content-Type: application/json",
                                     "--data-binary", R"({"service":"sorq","enabled":true})"});
  EXPECT_EQ(patched.body, R"({"data":"patch update successfully"})");

  // Registration: the x509 link's credential.
  auto reg = Register(cert);
  ASSERT_EQ(reg.status, 200) << reg.body;
  // The header is any local program's word, not a proof: without a session a
  // registration does not pass the API server's gate.
  EXPECT_EQ(
      ApiAsClientService("POST", "/dps-api/v1/devices/register", {"-H", "X-KVQ-mtls: " + PercentEncode(cert)})
          .status,
      401);
  EXPECT_THAT(Lower(reg.headers), HasSubstr("istls: false"));
  auto credential = reg.Json()["data"]["service"]["sorq"]["credential"];
  std::string ca = credential["ca"];
  EXPECT_EQ(ca, OpenSSL({"x509"}, ReadFile(root_ / "default/certs/root/cert.pem")) +
                    OpenSSL({"x509"}, ReadFile(root_ / "default/certs/dm/cert.pem")));
  EXPECT_THAT(credential["privateKey"].get<std::string>(), HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_THAT(
      OpenSSL({"x509", "-noout", "-subject", "-issuer", "-nameopt", "RFC2253"}, credential["certificate"]),
      AllOf(HasSubstr("CN=" + id), HasSubstr("CN=Test dm CA"), Not(HasSubstr("personalSignature"))));

  // Another authority's certificate; none at all.
  TempDir other;
  RunProgram({.program = common::testing::SourcePath("scripts/dev-ca.sh"), .args = {other.path().string()}});
  auto foreign = OpenSSL({"x509"}, ReadFile(other / "pic/cert.pem"));
  auto refused = Register(foreign);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, Error(400, "Invalid client certificate provided. (verify error)"));
  auto none = Api("POST", "/dps-api/v1/devices/register");
  EXPECT_EQ(none.body, Error(400, "no peer certificate found"));
  EXPECT_THAT(Lower(none.headers), HasSubstr("istls: false"));
}

TEST_F(PraxDpsTest, APskEnrolmentGetsOneStableKeyAndNoSecretIsLogged) {
  Start();
  auto keys = Keys();
  auto enrolled = Enroll(keys["kestrix"], "P", "?authType=psk&protocol=prax").Json()["data"];
  auto first = Register(enrolled["enrollCert"]);
  ASSERT_EQ(first.status, 200) << first.body;
  std::string psk = first.Json()["data"]["service"]["kestrix"]["credential"]["psk"];
  EXPECT_TRUE(common::testing::RegexMatch(psk, common::testing::Regex("[0-9a-f]{64}"))) << psk;
  EXPECT_EQ(Register(enrolled["enrollCert"]).Json()["data"]["service"]["kestrix"]["credential"]["psk"], psk);
  Stop();
  std::string log = ReadFile(root_ / "log/application.log");
  EXPECT_THAT(log, HasSubstr("register service: kestrix"));
  for (const auto& [name, key] : keys) EXPECT_THAT(log, Not(HasSubstr(key))) << name;
  EXPECT_THAT(log, Not(HasSubstr(psk)));
  EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
}

// A device's first connection as it happens in the field: enrolled for the
// prax protocol with a pre-shared key, registered, then on the hub's broker's
// TLS-PSK port with its enrolment id as identity.
TEST_F(PraxDpsTest, ARegisteredDeviceReachesTheBrokerWithItsKeyUntilItsLinkIsSwitchedOff) {
  Start();
  auto keys = Keys();
  auto enrolled = Enroll(keys["kestrix"], "B", "?authType=psk&protocol=prax").Json()["data"];
  const std::string id = enrolled["id"];
  auto reg = Register(enrolled["enrollCert"]);
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string psk = reg.Json()["data"]["service"]["kestrix"]["credential"]["psk"];
  auto publish = [&](const std::string& identity, const std::string& key) {
    return RunProgram(
        {.program = "/usr/bin/mosquitto_pub",
         .args = {"-h", "127.0.0.1", "-p", "8884", "--psk-identity", identity, "--psk", key, "-i",
                  "dev-" + identity.substr(0, 8), "-t", "$vyl/devices/" + identity + "/up", "-m", "hi"}},
        20s);
  };
  std::string wrong = psk;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    std::string name, identity, key;
    bool connects;
  };
  const Case before[] = {
      {"its own key", id, psk, true},
      {"a wrong key", id, wrong, false},
      {"an unknown identity", "3f2b8c1e-9d4a-4c57-8e6f-0a1b2c3d4e5f", psk, false},
  };
  for (const auto& c : before) {
    auto r = publish(c.identity, c.key);
    EXPECT_EQ(r.status == 0, c.connects) << c.name << ": " << r.output;
  }

  // A device connected when its link is switched off loses that
  // connection too, not only the next handshake.
  std::size_t mark = daemon_->Output().size();
  Process connected(common::testing::ProcessOptions{
      .program = "/usr/bin/stdbuf",
      .args = {"-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", "8884", "--psk-identity", id, "--psk",
               psk, "-i", "dev-held", "-v", "-t", "$vyl/devices/" + id + "/server"}});
  ASSERT_TRUE(daemon_->WaitForOutput(R"("clientID":"dev-held")", 10s, mark)) << daemon_->Output();
  auto toDevice = [&](const std::string& message) {
    return RunProgram({.program = "/usr/bin/mosquitto_pub",
                       .args = {"-h", "127.0.0.1", "-p", "1884", "-q", "1", "-t",
                                "$vyl/devices/" + id + "/server", "-m", message}});
  };
  for (int i = 0; i < 50 && connected.Output().find("before") == std::string::npos; ++i) {
    ASSERT_EQ(toDevice("before").status, 0);
    connected.WaitForOutput("before", 200ms);
  }
  ASSERT_THAT(connected.Output(), HasSubstr("/server before"));

  mark = daemon_->Output().size();
  auto off = ApiAsClientService("PATCH", "/dps-api/v1/devices/enroll/" + id,
                                {"-H", "api-key: " + keys["kestrix"], "-H", "Content-Type: application/json",
                                 "--data-binary", R"({"service":"kestrix","enabled":false})"});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(daemon_->WaitForOutput(R"("msg":"key withdrawn, close client","clientID":"dev-held")", 5s, mark))
      << daemon_->Output();
  ASSERT_EQ(toDevice("after").status, 0);
  EXPECT_FALSE(connected.WaitForOutput("/server after", 1s)) << connected.Output();
  auto r = publish(id, psk);
  EXPECT_NE(r.status, 0) << "a switched-off link's key opens nothing: " << r.output;
  Stop();
  EXPECT_THAT(ReadFile(root_ / "log/application.log"), Not(HasSubstr(psk)));
}

// What the attack on provisioning tried, on the running hub: another
// client service asking for an enrolment's key, a key of no service
// switching links, bodies that are no enrolment, and a flood of enrolments
// while other requests go on.
TEST_F(PraxDpsTest, ProvisioningRefusesWhatIsNotTheCallersAndStaysResponsive) {
  Start();
  auto keys = Keys();
  auto first = Enroll(keys["sorq"], "A");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id = first.Json()["data"]["id"];
  auto other = Enroll(keys["ovant"], "A");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, Error(409, "the device is already enrolled by another client service"));
  EXPECT_EQ(Enroll(keys["sorq"], "A").Json()["data"], first.Json()["data"]);

  auto patch = [&](const std::string& key, const std::string& body) {
    return ApiAsClientService("PATCH", "/dps-api/v1/devices/enroll/" + id,
                              {"-H", "api-key: " + key, "-H", "Content-Type: application/json", "--data-binary",
                               body});
  };
  auto unknown = patch("no-such-key", R"({"service":"sorq","enabled":false})");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, Error(401, "Invalid api-key"));

  struct Case {
    std::string body;
    std::string message;
  };
  const Case bad[] = {
      {"null", "request body must be an object"},
      {R"({"modelName":"M","serialNumber":")" + std::string(129, 's') + R"("})",
       "serialNumber is longer than 128 bytes"},
      {R"({"modelName":"M\u0000","serialNumber":"S"})", "modelName holds a control character"},
  };
  for (const auto& c : bad) {
    auto a = ApiAsClientService("POST", "/dps-api/v1/devices/enroll",
                                {"-H", "api-key: " + keys["sorq"], "-H", "Content-Type: application/json",
                                 "--data-binary", c.body});
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 60);
    EXPECT_EQ(a.body, Error(400, c.message)) << c.body.substr(0, 60);
  }

  // A flood of new enrolments: the key generations are bounded, the rest
  // are told to come again, and a login meanwhile is answered promptly.
  fs::path body = root_ / "flood.json";
  std::string script = "for i in $(seq 1 60); do curl -s -o /dev/null -w '%{http_code}\\n' --max-time 60 "
                       "-X POST -H 'api-key: " + keys["sorq"] + "' -H 'Content-Type: application/json' "
                       "--data-binary \"{\\\"modelName\\\":\\\"F\\\",\\\"serialNumber\\\":\\\"$i\\\"}\" "
                       "http://127.0.0.1:59000/dps-api/v1/devices/enroll & done; wait";
  Process flood(common::testing::ProcessOptions{.program = "/bin/sh", .args = {"-c", script}});
  std::this_thread::sleep_for(200ms);
  auto begin = std::chrono::steady_clock::now();
  auto login = Api("POST", "/auth",
                   {"-H", "Content-Type: application/json", "--data-binary",
                    R"({"name":"admin","password":"pyxel@748"})"});
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  ASSERT_EQ(flood.Wait(90s), 0) << flood.Output();
  int created = 0;
  int busy = 0;
  std::istringstream codes(flood.Output());
  for (std::string line; std::getline(codes, line);) {
    if (line == "201") ++created;
    else if (line == "429") ++busy;
    else ADD_FAILURE() << "answered " << line;
  }
  EXPECT_EQ(created + busy, 60);
  EXPECT_GT(created, 0);
  auto list = ApiAsClientService("GET", "/dps-api/v1/devices/enroll?limit=100", {"-H", "api-key: " + keys["sorq"]});
  EXPECT_EQ(list.Json()["count"], created + 1);
}

TEST_F(PraxDpsTest, TheFrontServerDropsAClientsCertificateHeader) {
  Start();
  ASSERT_TRUE(daemon_->WaitForOutput("serving HTTPS on :443", 30s)) << daemon_->Output();
  auto keys = Keys();
  auto enrolled = Enroll(keys["sorq"], "F").Json()["data"];
  const std::string header = "X-KVQ-mtls: " + PercentEncode(enrolled["enrollCert"]);
  for (const char* version : {"--http1.1", "--http2"}) {
    auto a = Front("POST", "/dps-api/v1/devices/register", {version, "-H", header});
    EXPECT_EQ(a.status, 400) << version << " " << a.body;
    EXPECT_EQ(a.body, Error(400, "no peer certificate found")) << version;
  }
  // The same header straight to the API server registers.
  EXPECT_EQ(Register(enrolled["enrollCert"]).status, 200);
}

}  // namespace
