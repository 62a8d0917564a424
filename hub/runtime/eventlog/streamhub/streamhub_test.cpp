/*
 * Checks the hub's queue, its readers and the rules for closing them, with events made in memory.
 * Events go in one at a time through Push or as a batch through Deliver, and come out through a
 * reader's Wait, often by way of Take, which collects their ids. Tests that leave the dispatch
 * task out, or stop it, show what then stays in the queue. Calls that might block run on a second
 * thread, so the test can bound its wait or end the call from outside.
 */
#include "hub/runtime/eventlog/streamhub/streamhub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace hub::eventlog::streamhub {
namespace {

using namespace std::chrono_literals;
using Status = HubClient::Status;

// The message follows from the id, "m7" for 7, so two calls with the same arguments give events of
// equal content; the JSON test relies on this for event 3.
LogPtr Event(uint64_t id, std::string severity = "inform", std::string source = "s") {
  return std::make_shared<events::Log>(
      events::Log{.ID = id, .Message = "m" + std::to_string(id), .Severity = severity, .Source = source});
}

// Pushes, retrying while the dispatch task has the queue full.
void PushAll(StreamHub& hub, uint64_t from, uint64_t to, std::string severity = "inform") {
  // Both ends are included, so PushAll(hub, 3, 3) pushes one event. Once the queue is full, a
  // dispatch task must be running or the retry never ends.
  for (uint64_t id = from; id <= to; ++id) {
    while (!hub.Push(Event(id, severity))) std::this_thread::yield();
  }
}

std::vector<uint64_t> Take(HubClient& client, size_t n) {
  std::vector<uint64_t> ids;
  while (ids.size() < n) {
    auto next = client.Wait({}, 5s);
    // A timeout or a closed client ends the list early, so a lost event shows up as a list that
    // differs from the expected one.
    if (next.status != Status::Event) break;
    ids.push_back(next.event->ID);
  }
  return ids;
}

TEST(QueueTest, TenFitTheEleventhIsFull) {
  StreamHub hub;  // no dispatch task: nothing is taken out
  for (uint64_t i = 1; i <= 10; ++i) ASSERT_TRUE(hub.Push(Event(i))) << i;
  // The refused event isn't kept, which is why ten still wait below.
  auto full = hub.Push(Event(11));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "full");
  EXPECT_EQ(hub.Waiting(), 10u);
}

TEST(QueueTest, PopEndsWhenStopIsRequested) {
  Queue queue;
  std::stop_source stop;
  auto popped = std::async(std::launch::async, [&] { return queue.Pop(stop.get_token()); });
  // Still blocked after 50 ms, so the stop is what ends Pop on the empty queue.
  EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(popped.get().has_value());
}

TEST(StreamHubTest, WithoutReadersEventsAreDiscarded) {
  StreamHub hub;
  hub.Run();
  PushAll(hub, 1, 50);
  // The dispatch task empties the queue on its own thread, so the test polls, up to 500 times,
  // instead of expecting zero at once.
  for (int i = 0; i < 500 && hub.Waiting() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(hub.Waiting(), 0u);
}

TEST(StreamHubTest, EachReaderGetsWhatItsFilterMatchesInOrder) {
  StreamHub hub;
  auto warnings = std::make_shared<HubClient>(events::Criteria{.Severities = {"warning"}});
  auto critical = std::make_shared<HubClient>(events::Criteria{.Severities = {"critical"}});
  // Both readers join before the first push, since the hub keeps no past events for those that
  // come later.
  hub.Register(warnings);
  hub.Register(critical);
  hub.Run();
  for (uint64_t id = 1; id <= 30; ++id) {
    while (!hub.Push(Event(id, id % 3 == 0 ? "critical" : "warning"))) std::this_thread::yield();
  }
  std::vector<uint64_t> wantWarnings, wantCritical;
  // The ten multiples of 3 are critical and the other twenty ids are warnings, each list in rising
  // order.
  for (uint64_t id = 1; id <= 30; ++id) (id % 3 == 0 ? wantCritical : wantWarnings).push_back(id);
  EXPECT_EQ(Take(*warnings, wantWarnings.size()), wantWarnings);
  EXPECT_EQ(Take(*critical, wantCritical.size()), wantCritical);
  // One more wait shows that no critical event slipped in behind the twenty warnings.
  EXPECT_EQ(warnings->Wait({}, 20ms).status, Status::Timeout);
}

TEST(StreamHubTest, ReaderRegisteredTwiceLeavesWithOneUnregister) {
  StreamHub hub;
  auto reader = std::make_shared<HubClient>(events::Criteria{});
  hub.Register(reader);
  // The list of readers keeps duplicates, so the count becomes 2; Unregister erases every equal
  // pointer, which takes out both.
  hub.Register(reader);
  EXPECT_EQ(hub.ClientCount(), 2u);
  hub.Unregister(reader);
  EXPECT_EQ(hub.ClientCount(), 0u);
  EXPECT_TRUE(reader->Closed());
  EXPECT_EQ(reader->Wait({}, 1s).status, Status::Closed);
}

TEST(StreamHubTest, AfterStopANewReaderReceivesNothing) {
  StreamHub hub;
  hub.Run();
  hub.Stop();
  auto reader = std::make_shared<HubClient>(events::Criteria{});
  hub.Register(reader);
  // The push succeeds because the queue has room, but no task is left to take the event out.
  ASSERT_TRUE(hub.Push(Event(1)));
  EXPECT_EQ(reader->Wait({}, 50ms).status, Status::Timeout);
}

TEST(StreamHubTest, ADeadReaderHoldsUpNeitherOthersNorThePusher) {
  StreamHub hub;
  // The seventeenth event overruns this backlog of 16, while the default 1024 of `live` is more
  // than the 500 events sent, so `live` can't be overrun however slowly it reads.
  auto dead = std::make_shared<HubClient>(events::Criteria{}, 16);
  auto live = std::make_shared<HubClient>(events::Criteria{});
  hub.Register(dead);
  hub.Register(live);
  hub.Run();
  constexpr uint64_t kCount = 500;
  auto pusher = std::async(std::launch::async, [&] { PushAll(hub, 1, kCount); });
  std::vector<uint64_t> want(kCount);
  for (uint64_t i = 0; i < kCount; ++i) want[i] = i + 1;
  EXPECT_EQ(Take(*live, kCount), want);
  ASSERT_EQ(pusher.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(dead->Closed());
  EXPECT_TRUE(dead->Overrun());
  EXPECT_FALSE(live->Overrun());
  EXPECT_EQ(dead->Wait({}, 1s).status, Status::Closed);
}

TEST(StreamHubTest, UnregisterDoesNotWaitForTheDispatchAndNothingArrivesAfterIt) {
  StreamHub hub;
  hub.Run();
  std::atomic<bool> done{false};
  // Constant pushing keeps the dispatch task busy, so over 200 rounds Unregister can fall into the
  // middle of a pass.
  std::jthread pusher([&] {
    uint64_t id = 0;
    while (!done) (void)hub.Push(Event(++id));
  });
  for (int round = 0; round < 200; ++round) {
    auto reader = std::make_shared<HubClient>(events::Criteria{}, 4);  // never read: it fills up
    hub.Register(reader);
    std::this_thread::sleep_for(100us);
    auto left = std::async(std::launch::async, [&] { hub.Unregister(reader); });
    ASSERT_EQ(left.wait_for(5s), std::future_status::ready) << round;
    // A zero timeout looks without waiting: Closed, not Event, shows that whatever was queued
    // before has gone too.
    EXPECT_EQ(reader->Wait({}, 0ms).status, Status::Closed);
  }
  // Ends the pusher's loop; its jthread joins when the scope ends, before the hub it uses is
  // destroyed.
  done = true;
  EXPECT_EQ(hub.ClientCount(), 0u);
}

TEST(StreamHubTest, EveryReaderGetsTheEventsJsonEncodedOnce) {
  StreamHub hub;
  hub.Run();
  auto a = std::make_shared<HubClient>(events::Criteria{});
  auto b = std::make_shared<HubClient>(events::Criteria{});
  hub.Register(a);
  hub.Register(b);
  const std::vector<LogPtr> batch = {Event(1), Event(2, "critical", "o\"ther")};
  const std::vector<Encoded> given = {std::make_shared<const std::string>("given-1"),
                                      std::make_shared<const std::string>("given-2")};
  // Deliver has queued its events by the time it returns, so the third event, which goes through
  // the dispatch task, can't overtake these two.
  hub.Deliver(std::span(batch).first(1), std::span(given).first(1));  // the caller's own
  hub.Deliver(std::span(batch).subspan(1));                           // encoded by the hub
  PushAll(hub, 3, 3);                                                 // by the dispatch task
  std::vector<std::vector<Encoded>> seen(2);
  for (size_t r = 0; r < 2; ++r) {
    for (int i = 0; i < 3; ++i) {
      auto next = (r == 0 ? a : b)->Wait({}, 5s);
      ASSERT_EQ(next.status, Status::Event);
      ASSERT_TRUE(next.json);
      seen[r].push_back(next.json);
    }
  }
  // This compares the pointers, not the texts: the reader got the caller's own string and no copy.
  EXPECT_EQ(seen[0][0], given[0]);
  EXPECT_EQ(*seen[0][1], events::EncodeLog(*batch[1]));
  EXPECT_EQ(*seen[0][2], events::EncodeLog(*Event(3)));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[0][i], seen[1][i]) << "one shared form, event " << i;
}

TEST(HubClientTest, WaitEndsOnStopAndOnClose) {
  HubClient client({});
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return client.Wait(stop.get_token(), 10s).status; });
  stop.request_stop();
  EXPECT_EQ(waited.get(), Status::Closed);
  // The stop ended only that one Wait. The client itself is still open, so it can wait again until
  // Close.
  auto closed = std::async(std::launch::async, [&] { return client.Wait({}, 10s).status; });
  client.Close();
  EXPECT_EQ(closed.get(), Status::Closed);
}

TEST(HubClientTest, AReaderWhoseLivenessEndsIsClosedWithinItsCheckInterval) {
  struct Case {
    const char* name;
    bool eventsKeepComing;  // the check must not wait for a quiet moment
  };
  for (const Case& tc : {Case{"quiet", false}, Case{"busy", true}}) {
    StreamHub hub;
    hub.Run();
    std::atomic<bool> alive{true};
    std::atomic<int> asked{0};
    auto client = std::make_shared<HubClient>(events::Criteria{}, kClientBacklog,
                                              Liveness{.alive =
                                                           [&] {
                                                             ++asked;
                                                             return alive.load();
                                                           },
                                                       .every = 50ms});
    hub.Register(client);
    std::atomic<bool> feeding{tc.eventsKeepComing};
    std::thread feeder([&] {
      for (uint64_t id = 1; feeding; ++id) {
        // The temporary vector has to live only for the call, as readers keep shared pointers to
        // its events.
        hub.Deliver(std::vector<LogPtr>{Event(id)});
        std::this_thread::sleep_for(1ms);
      }
    });
    // While alive, the reader reads and times out as before.
    auto first = client->Wait({}, 20ms);
    EXPECT_EQ(first.status, tc.eventsKeepComing ? Status::Event : Status::Timeout) << tc.name;
    // The wait of 20 ms is shorter than the 50 ms between checks, so the only question asked is
    // the one at its start.
    EXPECT_EQ(asked.load(), 1) << tc.name << ": asked at the first wait";

    alive = false;
    const auto start = std::chrono::steady_clock::now();
    Status status = Status::Event;
    while (status != Status::Closed && std::chrono::steady_clock::now() - start < 5s) {
      // Its 10 s are longer than the loop's 5 s, so in the quiet case the check itself has to wake
      // the wait. In the busy case Wait returns events until the next check is due.
      status = client->Wait({}, 10s).status;
    }
    EXPECT_EQ(status, Status::Closed) << tc.name;
    EXPECT_TRUE(client->Closed()) << tc.name;
    // Tells this ending from the other one: the client was closed by its check and not by a full
    // backlog.
    EXPECT_FALSE(client->Overrun()) << tc.name;
    feeding = false;
    // The feeder uses the hub and the flag of this round, so it must end before they go out of
    // scope.
    feeder.join();
    hub.Unregister(client);
  }
}

TEST(HubClientTest, WithoutLivenessAReaderWaitsOutItsTimeout) {
  HubClient client({});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Wait({}, 100ms).status, Status::Timeout);
  // Only the lower bound is checked, since a wait may end late on a loaded machine but must not
  // end early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
}  // namespace hub::eventlog::streamhub
