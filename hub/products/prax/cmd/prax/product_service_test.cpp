/*
 * Tests the prefix table directly and the REST routes over a real connection. For the routes, a
 * stub root that offers no services is given to Service, whose Start registers them on the stub's
 * engine; that engine is then served and queried. This pins down the order of checks in the
 * handlers: a bad body gives 400 even while the service behind it is missing.
 */
#include "hub/products/prax/cmd/prax/product_service.hpp"

#include <gtest/gtest.h>

#include "common/http/test_client.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"

namespace hub::prax::product {
namespace {

// The last five rows fall through to the default, each for its own reason: wrong case twice, an
// empty name, a prefix that is not at the start, and "Halve", one letter short.
TEST(ProductPrefixes, TheModelNameChoosesProtocolAndAuthentication) {
  struct Case {
    std::string model, protocol, authType;
  } cases[] = {
      {"QARTH-100", "sparkplugb", "x509"}, {"ZUVEX", "sparkplugb", "x509"},  {"Halven-X1", "prax", "psk"},
      {"HalvenX", "prax", "psk"},          {"VSQ-2", "prax", "psk"},         {"PELMAR-9", "lwm2m", "psk"},
      {"halven-x1", "sparkplugb", "x509"}, {"pelmar", "sparkplugb", "x509"}, {"", "sparkplugb", "x509"},
      {"X-Halven", "sparkplugb", "x509"},  {"Halve", "sparkplugb", "x509"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetProtocol(c.model), c.protocol) << c.model;
    EXPECT_EQ(GetAuthType(c.model), c.authType) << c.model;
  }
}

}  // namespace
}  // namespace hub::prax::product

namespace hub::prax::product {
namespace {

using namespace std::chrono_literals;

// A root whose registry holds nothing: none of the three interfaces resolves.
class BareRoot final : public bootstrap::ServiceRoot {
 public:
  std::stop_source stop;
  // Route returns this same engine, so what Start registers is what the test serves.
  std::shared_ptr<api::Engine> engine = api::NewEngine(logging::New());
  env::Dir dir;
  std::stop_token Context() const override { return stop.get_token(); }
  // There is no boot manager to refer to, so a service that asks for one ends the test run at
  // once.
  bootstrap::BootManager& GetBootManager() const override { std::abort(); }
  confmap::ConfMap GetConfMap() const override { return confmap::ConfMap(); }
  // Null makes Start skip its subscription, which is why the test calls parxUpdate itself.
  ipc::ClientPtr GetIPCClient() const override { return nullptr; }
  eventlog::client::ClientPtr GetEventClient() const override { return nullptr; }
  logging::LoggerPtr GetLogger() const override { return logging::New(); }
  std::shared_ptr<database::ServiceDB> GetServiceDB() const override { return nullptr; }
  const env::Dir& GetWorkDir() const override { return dir; }
  void RegisterPostStartFunc(std::string, bootstrap::Hook) override {}
  std::shared_ptr<api::Route> Route() const override { return engine; }
};

TEST(ProductService, WithoutTheServicesItNeedsARequestEndsWithAClearError) {
  auto root = std::make_shared<BareRoot>();
  Service service(root);
  // Start must succeed although all three lookups fail.
  ASSERT_TRUE(service.Start());
  // Topic and action are valid, so the call gets as far as the null prax_ and must return without
  // using it.
  service.parxUpdate("dm/device/6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b/server", R"({"action":"rebirth"})");
  // Served only after Start, when the routes exist.
  auto server = api::testing::Serve(root->engine);
  struct Case {
    std::string method, target, body;
    int status;
    // Left empty where only the status is checked.
    std::string answer;
  } cases[] = {
      {"POST", "/api/v1/enrollments", R"({"modelName":"Halven-X1","serialNumber":"S"})", 500,
       R"({"error":{"code":500,"message":"the provisioning service is not available"}})"},
      {"PUT", "/api/v1/enrollments", R"({"enrollmentList":[]})", 500,
       R"({"error":{"code":500,"message":"the provisioning service is not available"}})"},
      {"POST", "/api/v1/register", R"({"id":"6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b"})", 500,
       R"({"error":{"code":500,"message":"the provisioning service is not available"}})"},
      {"DELETE", "/api/v1/devices", R"({"deviceIdList":[]})", 500,
       R"({"error":{"code":500,"message":"the provisioning service is not available"}})"},
      {"POST", "/api/v1/register", R"({"id":"x"})", 400, ""},
      {"DELETE", "/api/v1/devices", R"({"deviceIdList":["x"]})", 400, ""},
      {"GET", "/api/v1/healthz", "", 200, R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    ::common::http::testing::TestClient client(server->Port());
    std::vector<std::pair<std::string, std::string>> headers;
    // GET /healthz has no body and so sends no Content-Type.
    if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
    ASSERT_TRUE(client.Send(::common::http::testing::RequestText(c.method, c.target, headers, c.body)));
    auto a = client.Read(10s);
    ASSERT_TRUE(a) << c.method << " " << c.target;
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.target << " " << a->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a->body, c.answer) << c.method << " " << c.target;
    }
  }
  server->Stop();
}

}  // namespace
}  // namespace hub::prax::product
