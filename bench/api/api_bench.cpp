// Costs of one request through the hub's REST engine, as the API server hands
// it over: the "[API]" line, routing, the recovery layer, the request logger
// with its "[HTTP]" line, and the handler's JSON answer. The log lines are
// formatted in full and then dropped, so that the figures leave out the disk.
#include <benchmark/benchmark.h>

#include <string>

#include "common/http/context_access.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/log_format.hpp"

namespace {

using namespace hub;

class DropLogger final : public logging::Logger {
 public:
  DropLogger() : Logger(logging::Level::Info) {}
  logging::LoggerPtr WithField(std::string, std::string) const override {
    return std::make_shared<DropLogger>();
  }

 protected:
  void Write(logging::Level, std::string_view message) override { benchmark::DoNotOptimize(message.data()); }
};

std::shared_ptr<api::Engine> MakeEngine() {
  auto engine = api::NewEngine(std::make_shared<DropLogger>());
  engine->GET("_/ping", [](api::Context& c) { c.JSON(200, api::H{{"message", "pong"}}); });
  // The shape most hub routes have: engine middleware, a group, a parameter.
  engine->Use({[](api::Context& c) {
    c.Set("X-Auth-Uid", std::string("1"));
    c.Next();
  }});
  auto devices = engine->Group("/dm-api/v1/devices");
  devices->GET("/:deviceId", [](api::Context& c) {
    c.JSON(200, api::H{{"data",
                        {{"deviceId", c.Param("deviceId")},
                         {"deviceName", "gateway <north>"},
                         {"ip", "192.0.2.17"},
                         {"firmwareVersion", "V1.4.2"},
                         {"online", true},
                         {"port", 502},
                         {"load", 0.25}}}});
  });
  devices->DELETE("/:deviceId", [](api::Context& c) {
    server::HTTPErrorItemNotFound("device {} not found", c.Param("deviceId"));
  });
  return engine;
}

void Dispatch(benchmark::State& state, std::string_view method, std::string_view target, int want) {
  auto engine = MakeEngine();
  common::http::Context c;
  for (auto _ : state) {
    common::http::detail::ContextAccess::Reset(c);
    c.request().SetMethod(method);
    (void)c.request().SetTarget(target);
    c.request().SetRemote("127.0.0.1", 50000);
    engine->ServeHTTP(c);
    if (c.ResponseStatus() != want) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(c.response().body.data());
  }
}

void BM_Ping(benchmark::State& state) { Dispatch(state, "GET", "/_/ping", 200); }
void BM_DeviceJSON(benchmark::State& state) {
  Dispatch(state, "GET", "/dm-api/v1/devices/3f2a9c1e-0000-4000-8000-00000000002a", 200);
}
void BM_NotFound(benchmark::State& state) { Dispatch(state, "GET", "/no/such/route?x=1", 404); }
void BM_RaisedHttpError(benchmark::State& state) { Dispatch(state, "DELETE", "/dm-api/v1/devices/d-1", 404); }

void BM_RequestLine(benchmark::State& state) {
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto line =
        api::logformat::HTTPLine(now, 200, std::chrono::nanoseconds(123456), "127.0.0.1", "GET", "/_/ping");
    benchmark::DoNotOptimize(line.data());
  }
}

}  // namespace

BENCHMARK(BM_Ping);
BENCHMARK(BM_DeviceJSON);
BENCHMARK(BM_NotFound);
BENCHMARK(BM_RaisedHttpError);
BENCHMARK(BM_RequestLine);
