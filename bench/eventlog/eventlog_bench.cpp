// Events stored per second with 0, 1 and 5 live readers attached: the event
// log's intake (decode, form, insert into the real SQLite database in
// batches, announce, hand to the live readers). "inline" publishes on the bus
// as an in-process service does (the intake runs on the publisher's thread);
// "tcp" as an outside program does, through the bus's TCP listener (the intake
// runs on the broker's thread), with the Paho client of the ipc package;
// "tcp_codec" the same with the packets written straight to the socket (the
// bus codec, encoded before the clock starts), so that the figure is not the
// client's. All publish rounds of 5000 events and wait until each round was
// announced, so only stored events count. "post" has 8 in-process callers
// that each wait for their event to be stored.
// Not a test: run by hand from a Release build:
//   bench_eventlog > /dev/null --benchmark_out=/dev/stderr --benchmark_out_format=console
// (the intake logs every payload at debug level, as the daemon does).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/mqtt/broker.hpp"
#include "common/mqtt/codec.hpp"
#include "hub/runtime/database/dbclient/service_db.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/eventlog/eventlog.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hub;

struct Rig {
  fs::path dir;
  std::shared_ptr<database::scheduler::Scheduler> sr;
  std::shared_ptr<database::manager::SQLiteDb> manager;
  std::shared_ptr<database::ServiceDB> db;
  std::shared_ptr<eventlog::EventLog> core;
  std::shared_ptr<common::mqtt::Broker> broker;
  ipc::ClientPtr bus;
  std::atomic<int64_t> announced{0};
  // One count per reader, each on its own cache line: a counter shared by
  // the readers would cost them (and the tasks they share cores with) more
  // than taking the events does.
  struct alignas(64) Count {
    std::atomic<int64_t> n{0};
  };
  std::vector<Count> delivered;
  std::vector<std::jthread> readers;

  int64_t Delivered() const {
    int64_t total = 0;
    for (const auto& c : delivered) total += c.n.load(std::memory_order_relaxed);
    return total;
  }

  explicit Rig(int readerCount) : delivered(static_cast<size_t>(readerCount)) {
    // EVENTLOG_BENCH_DIR=/dev/shm leaves the disk's flush out of the figures.
    const char* base = ::getenv("EVENTLOG_BENCH_DIR");
    std::string templ = std::string(base ? base : "/tmp") + "/eventlog-bench-XXXXXX";
    dir = ::mkdtemp(templ.data());
    ::setenv("KELDPATH", dir.c_str(), 1);
    env::Init();
    logging::Init();
    sr = std::make_shared<database::scheduler::Scheduler>(logging::NewForFile((dir / "sr.log").string()));
    (void)sr->Start();
    manager = std::make_shared<database::manager::SQLiteDb>((dir / "db").string(), sr);
    db = database::dbclient::NewServiceDB("runtime", "eventMgr", manager,
                                          KELD_SOURCE_DIR "/hub/default/runtime");
    if (auto created = db->CreateServiceDB(); !created) throw std::runtime_error(created.error());
    auto quiet = logging::NewForFile((dir / "bench.log").string());
    auto settings = std::make_shared<eventlog::Settings>(dir / "eventlog.json", dir, quiet);
    core = std::make_shared<eventlog::EventLog>(
        eventlog::EventLog::Deps{.logger = quiet, .confLogger = quiet, .settings = settings, .now = {}});
    core->SetDB(db);
    common::mqtt::BrokerOptions options;
    options.listen_address = "127.0.0.1:0";
    broker = std::make_shared<common::mqtt::Broker>(options);
    (void)broker->Start();
    bus = ipc::New(quiet, ipc::Conf{.InlineServer = broker});
    core->SetBus(bus);
    bus->Subscribe("events/raw/#", [this](std::string_view t, const ipc::Payload& p) { core->OnRaw(t, p); });
    bus->Subscribe("events/log/#", [this](std::string_view, const ipc::Payload&) { ++announced; });
    core->Hub().Run();
    for (int i = 0; i < readerCount; ++i) {
      auto client = std::make_shared<eventlog::streamhub::HubClient>(eventlog::events::Criteria{});
      core->Hub().Register(client);
      readers.emplace_back([client, &count = delivered[static_cast<size_t>(i)].n](std::stop_token stop) {
        while (client->Wait(stop, std::chrono::milliseconds(100)).status !=
               eventlog::streamhub::HubClient::Status::Closed) {
          count.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  ~Rig() {
    core->Stop();
    for (auto& r : readers) r.request_stop();
    readers.clear();
    core->Hub().Stop();
    sr->Stop();
    (void)manager->CloseAllServiceDBs();
    broker->Stop();
    fs::remove_all(dir);
  }
};

// Events per round: enough that the last batch of a round, which waits out
// its linger, costs little of the round.
constexpr int64_t kRoundEvents = 5000;

const std::string kEvent =
    R"({"code":10004,"source":"bench","sourceIp":"127.0.0.1","variables":["operator"]})";

// Publishes rounds of events and waits until each round was announced
// (stored).
void PublishRounds(benchmark::State& state, Rig& rig, ipc::Client& publisher) {
  constexpr int64_t kRound = kRoundEvents;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kRound; ++i) publisher.Publish("events/raw/10004", ipc::Payload::Copy(kEvent));
    sent += kRound;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polled with short sleeps: a spinning waiter would take a core from the
    // tasks it waits for.
    while (rig.announced.load() < sent && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (rig.announced.load() < sent) {
      state.SkipWithError("events were lost on the way");
      break;
    }
  }
  state.SetItemsProcessed(rig.announced.load());
  state.counters["live_delivered"] = static_cast<double>(rig.Delivered());
}

void BM_StoreFromInlineBus(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  auto publisher =
      ipc::New(logging::NewForFile((rig.dir / "pub.log").string()), ipc::Conf{.InlineServer = rig.broker});
  PublishRounds(state, rig, *publisher);
}
BENCHMARK(BM_StoreFromInlineBus)
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void BM_StoreFromTcpBus(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  auto publisher = ipc::New(logging::NewForFile((rig.dir / "pub.log").string()),
                            ipc::Conf{.Server = "127.0.0.1", .Port = rig.broker->Port(), .KeepAliveSec = 60});
  PublishRounds(state, rig, *publisher);
}
BENCHMARK(BM_StoreFromTcpBus)
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// A publisher that writes encoded packets to the bus's TCP listener: the
// CONNECT, then each round's PUBLISH packets in one buffer.
class RawPublisher {
 public:
  explicit RawPublisher(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the bus");
    }
    // A client may publish right after its CONNECT, without waiting for the
    // broker's CONNACK (which this publisher never reads).
    Send(common::mqtt::Connect{.client_id = "bench-raw"});
  }
  ~RawPublisher() { ::close(fd_); }
  void Send(const common::mqtt::Packet& packet) {
    auto bytes = common::mqtt::Encode(packet);
    if (!bytes) throw std::runtime_error(bytes.error().message);
    SendAll(*bytes);
  }
  void SendAll(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) throw std::runtime_error("send to the bus failed");
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

void BM_StoreFromTcpCodec(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  RawPublisher publisher(static_cast<uint16_t>(rig.broker->Port()));
  constexpr int64_t kRound = kRoundEvents;
  std::vector<uint8_t> round;
  for (int64_t i = 0; i < kRound; ++i) {
    if (!common::mqtt::Encode(common::mqtt::Publish{"events/raw/10004", ipc::Payload::Copy(kEvent)}, round)) {
      state.SkipWithError("cannot encode");
      return;
    }
  }
  int64_t sent = 0;
  for (auto _ : state) {
    publisher.SendAll(round);
    sent += kRound;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rig.announced.load() < sent && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (rig.announced.load() < sent) {
      state.SkipWithError("events were lost on the way");
      break;
    }
  }
  state.SetItemsProcessed(rig.announced.load());
  state.counters["live_delivered"] = static_cast<double>(rig.Delivered());
}
BENCHMARK(BM_StoreFromTcpCodec)
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// Callers that each wait for their event to be stored, as a service using
// the event log in-process does; the rig is shared by the threads, and
// items_per_second is theirs together.
std::unique_ptr<Rig> postRig;

void BM_StoreFromPost(benchmark::State& state) {
  if (state.thread_index() == 0) postRig = std::make_unique<Rig>(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto added =
        postRig->core->AddEventlog(10004, "bench", "127.0.0.1", std::vector<std::string>{"operator"});
    if (!added) {
      state.SkipWithError(added.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["live_delivered"] = static_cast<double>(postRig->Delivered());
    postRig.reset();
  }
}
BENCHMARK(BM_StoreFromPost)
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3);

}  // namespace
