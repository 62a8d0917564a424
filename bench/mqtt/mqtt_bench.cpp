// Costs of the MQTT hot paths: encoding and decoding PUBLISH packets, finding
// subscribers, and fanning an in-process message out.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/mqtt/broker.hpp"
#include "common/mqtt/codec.hpp"
#include "common/mqtt/subscription_tree.hpp"

namespace {

using namespace common::mqtt;

// At-least-once packets carry a packet identifier on the wire, so the encode and decode runs
// include that field.
Publish MakePublish(std::size_t payload_size) {
  return Publish{"dm/device/0123456789abcdef/status",
                 Payload(std::string(payload_size, 'p')),
                 QoS::kAtLeastOnce,
                 false,
                 false,
                 42};
}

void BM_EncodePublish(benchmark::State& state) {
  Publish publish = MakePublish(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // clear() keeps the capacity, so after the first iteration the buffer has room and its growth
    // is not part of the cost.
    out.clear();
    benchmark::DoNotOptimize(Encode(publish, out));
  }
  // out still holds the last packet, and all iterations encode the same one, so its size times the
  // iterations is the total, headers included.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodePublish)->Arg(16)->Arg(1024)->Arg(64 * 1024);

void BM_DecodePublish(benchmark::State& state) {
  auto bytes = *Encode(MakePublish(static_cast<std::size_t>(state.range(0))));
  Decoder decoder;
  for (auto _ : state) {
    // Next advances the span past what it has read, so each iteration needs a new one over the
    // same bytes.
    std::span<const std::uint8_t> input(bytes);
    auto packet = decoder.Next(input);
    benchmark::DoNotOptimize(packet);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePublish)->Arg(16)->Arg(1024)->Arg(64 * 1024);

// Many small packets arriving in one read, as from a busy device.
void BM_DecodeStream(benchmark::State& state) {
  std::vector<std::uint8_t> stream;
  // Each round adds three packets, which makes 300 in the stream. The PubAck identifiers start at
  // 1 because MQTT does not allow 0.
  for (int i = 0; i < 100; ++i) {
    (void)Encode(MakePublish(64), stream);
    (void)Encode(PubAck{static_cast<std::uint16_t>(i + 1)}, stream);
    (void)Encode(PingReq{}, stream);
  }
  Decoder decoder;
  for (auto _ : state) {
    std::span<const std::uint8_t> input(stream);
    for (;;) {
      auto packet = decoder.Next(input);
      // The loop ends on an error as well as on an empty result, which is what the used-up input
      // gives.
      if (!packet || !*packet) break;
      benchmark::DoNotOptimize(packet);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 300));
}
BENCHMARK(BM_DecodeStream);

// One topic against many subscriptions, most of which do not match.
void BM_TreeMatch(benchmark::State& state) {
  // Arg(100) gives 202 subscriptions and the topic "dm/device/50/server". Four match: its exact
  // filter, "dm/device/50/#", "dm/device/+/server" and "#". The count stays at four for 10,000
  // devices, so the two sizes differ in tree size alone.
  SubscriptionTree<int, int> tree;
  auto devices = static_cast<int>(state.range(0));
  for (int i = 0; i < devices; ++i) {
    tree.Insert(fmt::format("dm/device/{}/server", i), i, i);
    tree.Insert(fmt::format("dm/device/{}/#", i), i, i);
  }
  tree.Insert("dm/device/+/server", -1, 0);
  tree.Insert("#", -2, 0);
  std::string topic = fmt::format("dm/device/{}/server", devices / 2);
  for (auto _ : state) {
    int matches = 0;
    tree.Match(topic, [&](int, int) { ++matches; });
    benchmark::DoNotOptimize(matches);
  }
}
BENCHMARK(BM_TreeMatch)->Arg(100)->Arg(10'000);

// An in-process publish delivered to N in-process subscribers.
void BM_InProcessFanOut(benchmark::State& state) {
  Broker broker(BrokerOptions{.listen_address = ""});
  // Summing the sizes gives the callbacks an effect that can be observed, and DoNotOptimize after
  // the loop keeps the total alive.
  std::size_t delivered = 0;
  for (std::uint32_t id = 1; id <= static_cast<std::uint32_t>(state.range(0)); ++id) {
    (void)broker.Subscribe("events/raw/#", id,
                           [&](std::string_view, const Payload& p) { delivered += p.size(); });
  }
  // The payload is built once, outside the loop, so filling its 256 bytes is not measured.
  Payload payload(std::string(256, 'e'));
  for (auto _ : state) {
    (void)broker.Publish("events/raw/1042", payload);
  }
  benchmark::DoNotOptimize(delivered);
  // An item is one delivery, not one publish: with 64 subscribers each iteration counts as 64.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_InProcessFanOut)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
