// NDATA load through a real broker to the webhook: an edge-node load made
// with Paho publishes NDATA messages at a set rate through mosquitto to the
// running nodeward, and a loopback receiver counts the data events it posts,
// answering at once or after a delay. Prints, per offered rate, the events
// delivered per second, the node messages the host dropped at its queue and
// the events it dropped at its webhook backlog.
//
//   bench_nodeward_load <nodeward binary> [port]
#include <mqtt/async_client.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"
#include "nodeward/tests/webhook_receiver.hpp"

namespace pb = org::eclipse::tahu::protobuf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string Birth() {
  pb::Payload p;
  p.set_timestamp(1);
  p.set_seq(0);
  auto* m = p.add_metrics();
  m->set_name("temp");
  m->set_datatype(3);
  m->set_int_value(0);
  auto* b = p.add_metrics();
  b->set_name("bdSeq");
  b->set_datatype(8);
  b->set_long_value(0);
  return p.SerializeAsString();
}

std::string Data(std::uint64_t seq, std::uint32_t value) {
  pb::Payload p;
  p.set_timestamp(1700000000000 + seq);
  p.set_seq(seq % 256);
  auto* m = p.add_metrics();
  m->set_name("temp");
  m->set_datatype(3);
  m->set_int_value(value);
  return p.SerializeAsString();
}

size_t CountOf(const std::string& text, std::string_view needle, size_t from) {
  size_t n = 0;
  for (size_t p = text.find(needle, from); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <nodeward binary> [port]\n", argv[0]);
    return 2;
  }
  std::string port = argc > 2 ? argv[2] : "18830";
  struct Run {
    long delayMs;
    int rate;  // messages per second offered
    int seconds;
  };
  const Run runs[] = {{0, 1000, 3},   {0, 5000, 3},   {0, 10000, 3},  {0, 15000, 3}, {0, 20000, 3},
                      {0, 30000, 3},  {100, 100, 3},  {100, 1000, 3}, {100, 5000, 3}};
  std::printf("%-9s %-9s %-9s %-9s %-12s %-14s %-14s\n", "delay_ms", "offered", "sent", "sent/s", "events/s",
              "queue_drops", "event_drops");
  for (const auto& run : runs) {
    common::testing::TempDir dir;
    common::testing::Process broker({.program = "/usr/sbin/mosquitto", .args = {"-p", port}});
    std::this_thread::sleep_for(300ms);
    nodeward::testing::WebhookReceiver receiver;
    receiver.SetDelay(std::chrono::milliseconds(run.delayMs));
    common::testing::Process host({.program = argv[1],
                                   .env = {{"NODEWARD_BROKER_DOMAIN", "127.0.0.1"},
                                           {"NODEWARD_BROKER_PORT", port},
                                           {"NODEWARD_BROKER_CLIENT_ID", "bench"},
                                           {"NODEWARD_SORQ_G2_WEBHOOK", receiver.url()},
                                           {"NODEWARD_API_PORT", "18000"}},
                                   .workdir = dir.path(),
                                   .output = dir / "nodeward.log"});
    if (!host.WaitForOutput("Run the internal message queue worker", 10s)) {
      std::fprintf(stderr, "nodeward did not start:\n%s\n", host.Output().c_str());
      return 1;
    }
    mqtt::async_client edge("tcp://127.0.0.1:" + port, "bench-edge", mqtt::create_options(MQTTVERSION_3_1_1, 100000));
    auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
    edge.connect(opts)->wait();
    edge.publish("spBv1.0/B/NBIRTH/E", Birth(), 0, false)->wait();
    receiver.WaitFor(1, 5s);
    size_t before = receiver.Count();

    int total = run.rate * run.seconds;
    auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
      auto due = start + std::chrono::microseconds(static_cast<long long>(i) * 1000000 / run.rate);
      if (Clock::now() < due) std::this_thread::sleep_until(due);
      std::string payload = Data(static_cast<std::uint64_t>(i) + 1, static_cast<std::uint32_t>(i));
      // The client's own send buffer is bounded: wait for room, as an
      // edge node's MQTT client would.
      while (true) {
        try {
          edge.publish("spBv1.0/B/NDATA/E", payload, 0, false);
          break;
        } catch (const mqtt::exception&) {
          std::this_thread::sleep_for(200us);
        }
      }
    }
    double sendSecs = std::chrono::duration<double>(Clock::now() - start).count();
    // Let the host and the poster drain (bounded).
    size_t last = 0;
    auto quiet = Clock::now();
    auto limit = Clock::now() + 20s;
    while (Clock::now() < limit) {
      std::this_thread::sleep_for(200ms);
      size_t now = receiver.Count();
      if (now != last) {
        last = now;
        quiet = Clock::now();
      } else if (Clock::now() - quiet > 1500ms) {
        break;
      }
    }
    double secs = std::chrono::duration<double>(quiet - start).count();
    size_t events = receiver.Count() - before;
    std::string log = host.Output();
    size_t queueDrops = CountOf(log, "not enqueue", 0);
    size_t eventDrops = CountOf(log, "webhook backlog full", 0);
    std::printf("%-9ld %-9d %-9d %-9.0f %-12.0f %-14zu %-14zu\n", run.delayMs, run.rate, total, total / sendSecs,
                events / secs, queueDrops, eventDrops);
    std::fflush(stdout);
    edge.disconnect()->wait();
    host.Signal(SIGTERM);
    host.Wait(10s);
  }
  return 0;
}
