// Costs of the device broker's building blocks on its hot path: finding the
// receivers of a PUBLISH among many devices' subscriptions (alone and with
// several publishers at once), and handing packets to the worker pool.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/pkg/quarn/broker/lib/topics/topics.hpp"
#include "hub/pkg/quarn/pool/pool.hpp"

namespace {

using hub::quarn::topics::Manager;
using hub::quarn::topics::Subscriber;

// Devices that each subscribe to their own command topic, plus a few
// wildcard subscribers (the hub's own services) and a shared group.
Manager& Trees(int devices) {
  static std::map<int, std::unique_ptr<Manager>> made;
  auto& slot = made[devices];
  if (!slot) {
    slot = std::make_unique<Manager>(*hub::quarn::topics::NewManager("mem"));
    for (int i = 0; i < devices; ++i) {
      Subscriber s = std::make_shared<int>(i);
      (void)slot->Subscribe(fmt::format("$vyl/devices/{:08}/cmd", i), 1, s);
      (void)slot->Subscribe(fmt::format("spBv1.0/group/+/node{}/#", i), 0, s);
    }
    for (int i = 0; i < 4; ++i) {
      (void)slot->Subscribe("$vyl/devices/+/report", 2, std::make_shared<int>(-i));
      (void)slot->Subscribe("$vyl/devices/+/report", 1, std::make_shared<int>(-10 - i), "hub");
    }
  }
  return *slot;
}

void BM_Subscribers(benchmark::State& state) {
  Manager& trees = Trees(static_cast<int>(state.range(0)));
  std::vector<Subscriber> subs;
  std::vector<std::uint8_t> qoss;
  std::vector<std::string> topics;
  for (int i = 0; i < 64; ++i) {
    topics.push_back(fmt::format("$vyl/devices/{:08}/report", (i * 7919) % state.range(0)));
    topics.push_back(fmt::format("$vyl/devices/{:08}/cmd", (i * 104729) % state.range(0)));
  }
  std::size_t n = 0;
  for (auto _ : state) {
    (void)trees.Subscribers(topics[n++ % topics.size()], 1, subs, qoss);
    benchmark::DoNotOptimize(subs.data());
  }
}
BENCHMARK(BM_Subscribers)->Arg(1000)->Arg(100000)->ThreadRange(1, 8)->UseRealTime();

void BM_SubscribeUnsubscribe(benchmark::State& state) {
  Manager& trees = Trees(10000);
  Subscriber s = std::make_shared<int>(1 << 30);
  for (auto _ : state) {
    (void)trees.Subscribe("$vyl/devices/bench/cmd/+", 1, s);
    (void)trees.Unsubscribe("$vyl/devices/bench/cmd/+", s);
  }
}
BENCHMARK(BM_SubscribeUnsubscribe);

// Packets of many clients through the hub's 4096 queues, until all ran.
void BM_PoolSubmit(benchmark::State& state) {
  hub::quarn::pool::WorkerPool pool(4096);
  std::vector<std::string> clients;
  for (int i = 0; i < 10000; ++i) clients.push_back(fmt::format("device-{}", i));
  std::atomic<std::int64_t> ran{0};
  std::int64_t submitted = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      pool.Submit(clients[static_cast<std::size_t>(submitted % 10000)], [&ran] { ran.fetch_add(1); });
      ++submitted;
    }
  }
  while (ran.load() < submitted) std::this_thread::yield();
  state.SetItemsProcessed(submitted);
}
BENCHMARK(BM_PoolSubmit)->UseRealTime();

}  // namespace
