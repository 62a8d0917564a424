/*
 * Drives the notifier against a webhook receiver and judges it from two sides: the requests that
 * arrived and the text the logger captured. Posting goes on apart from the caller, so each
 * notifier test hands its events over, then uses WaitIdle or Stop before it reads the log or the
 * counters. The log capture is declared before the notifier, as is a receiver that stays up, so
 * both outlive it at the end of the test. The encoder test needs neither and compares JSON text
 * exactly.
 */
#include "nodeward/internal/app/event/event.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "nodeward/tests/webhook_receiver.hpp"

namespace nodeward::event {
namespace {

using namespace std::chrono_literals;
using nodeward::testing::WebhookReceiver;

// The sink appends under mu because log lines can arrive while the test reads. It captures this,
// so a Captured has to stay where it was built.
struct Captured {
  mutable std::mutex mu;
  std::string lines;
  Logger log{::common::log::Level::Debug, [this](std::string_view l) {
               std::lock_guard lock(mu);
               lines += l;
             }};
  std::string Text() const {
    std::lock_guard lock(mu);
    return lines;
  }
  // Searches a copy, so the lock is not held meanwhile. The search resumes one character after
  // each hit, so overlapping hits count: "aa" is found twice in "aaa".
  int Count(std::string_view text) const {
    std::string all = Text();
    int n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }
};

// The lambda keeps its own copy of the URL, so the options do not refer back to the receiver.
Notifier::Options At(const WebhookReceiver& r, std::size_t capacity = 4000) {
  return {capacity, [url = r.url()] { return url; }};
}

TEST(EncodeTest, EventAndSpbBodies) {
  Event online{"G", "N", Metric{"online", help::TypedValue(true), "", std::nullopt}};
  EXPECT_EQ(EncodeEvent(online).value(),
            R"({"groupId":"G","nodeId":"N","metric":{"name":"online","value":true,"updatedTimeStamp":"","property":null}})");
  // An event without a metric still encodes a metric object, with an empty name and nulls. The
  // payload goes in as a JSON string, not as nested JSON, so its quotes and backslashes are
  // escaped a second time: a\"b becomes a\\\"b.
  Event receiver{"G<1>", "N&", {}};
  EXPECT_EQ(EncodeSpb(receiver, R"({"metrics":[{"name":"a\"b","Value":{"StringValue":"x\\y"}}]})").value(),
            R"({"groupId":"G\u003c1\u003e","nodeId":"N\u0026","metric":{"name":"","value":null,"updatedTimeStamp":"","property":null},)"
            R"("spbJSONPayload":"{\"metrics\":[{\"name\":\"a\\\"b\",\"Value\":{\"StringValue\":\"x\\\\y\"}}]}"})");
  // JSON has no form for NaN, so the encoder must return an error instead of a body.
  Event nan{"G", "N", Metric{"m", help::TypedValue(std::nanf("")), "", std::nullopt}};
  EXPECT_FALSE(EncodeEvent(nan));
}

TEST(NotifierTest, PostsInOrderWithJsonContentType) {
  WebhookReceiver receiver;
  Captured c;
  Notifier n(c.log, NewCurlTransport(), At(receiver));
  Event g{"G", "N", {}};
  n.Notify(g, {Metric{"online", help::TypedValue(true), "", std::nullopt}});
  n.NotifyWithBytes(g, R"({"seq":1})");
  n.Notify(g, {Metric{"online", help::TypedValue(false), "", std::nullopt}});
  ASSERT_TRUE(receiver.WaitFor(3, 10s));
  // The receiver can hold the third request before the notifier has logged its success, so the log
  // counts below need the idle state as well.
  ASSERT_TRUE(n.WaitIdle(5s));
  auto got = receiver.Bodies();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/hook");
    EXPECT_EQ(r.contentType, "application/json");
  }
  EXPECT_NE(got[0].body.find(R"("value":true)"), std::string::npos) << got[0].body;
  EXPECT_NE(got[1].body.find(R"("spbJSONPayload":"{\"seq\":1}")"), std::string::npos) << got[1].body;
  EXPECT_NE(got[2].body.find(R"("value":false)"), std::string::npos) << got[2].body;
  // Two of the three events went through Notify; the raw payload logs no prepare line and has its
  // own success text.
  EXPECT_EQ(c.Count("prepare 1 messages"), 2);
  EXPECT_EQ(c.Count("Send [G/N] Mertic [online] success"), 2) << c.Text();
  EXPECT_EQ(c.Count("send data success"), 1);
  EXPECT_EQ(c.Count("level=warning"), 0) << c.Text();
}

TEST(NotifierTest, FailuresAreWarningsOncePerEvent) {
  struct Case {
    const char* what;
    int status;
    bool unset;
    const char* warning;
  };
  const Case cases[] = {
      {"answer 500", 500, false, "error: webhook answered status 500"},
      {"answer 400", 400, false, "error: webhook answered status 400"},
      {"no URL", 200, true, "error: Post \\\"\\\": unsupported protocol scheme"},
  };
  for (const auto& tc : cases) {
    WebhookReceiver receiver;
    receiver.SetStatus(tc.status);
    Captured c;
    Notifier::Options o = At(receiver);
    // The URL comes from a function, so this case swaps the function; the receiver's status then
    // plays no part.
    if (tc.unset) o.url = [] { return std::string(); };
    Notifier n(c.log, NewCurlTransport(), o);
    n.Notify(Event{"G", "N", {}}, {Metric{"online", help::TypedValue(true), "", std::nullopt}});
    n.NotifyWithBytes(Event{"G", "N", {}}, "{}");
    ASSERT_TRUE(n.WaitIdle(5s)) << tc.what;
    EXPECT_EQ(c.Count(tc.warning), 2) << tc.what << c.Text();  // the event and the data event
    // Of the two warnings, one carries this prefix: that of the data event.
    EXPECT_EQ(c.Count("send request error: "), 1) << tc.what << c.Text();
    EXPECT_EQ(c.Count("success"), 0) << tc.what << c.Text();
    EXPECT_EQ(n.Posted(), 0u) << tc.what;
  }
}

// A webhook address may carry a password; a failed post names the address
// in its warning, with the password masked.
TEST(NotifierTest, FailureWarningMasksThePasswordOfTheAddress) {
  // Covers a plain password, one with an escape and a colon in it, and an empty one, which is
  // masked too. A user name alone gets no mask, and an @ or colon in the query is not taken for
  // user info.
  struct Case {
    const char* userinfo;  // put before the host
    const char* path;
    const char* shown;     // what the warning must show
    const char* hidden;    // what it must never show
  };
  const Case cases[] = {
      {"hook:s3cret@", "/x", "hook:xxxxx@127.0.0.1", "s3cret"},
      {"hook:p%40ss:w@", "/x", "hook:xxxxx@127.0.0.1", "p%40ss"},
      {"hook:@", "/x", "hook:xxxxx@127.0.0.1", "hook:@"},
      {"onlyuser@", "/x", "onlyuser@127.0.0.1", "xxxxx"},
      {"", "/x?to=a@b:c", "/x?to=a@b:c", "xxxxx"},
  };
  for (const auto& tc : cases) {
    // A port that just closed: the post is refused at once.
    std::string url = WebhookReceiver().url();
    url.insert(url.find("//") + 2, tc.userinfo);
    // The search for the slash starts behind the "//", so it finds the end of host and port.
    // Everything from there on is replaced by the path of the case.
    url = url.substr(0, url.find('/', url.find("//") + 2)) + tc.path;
    Captured c;
    Notifier::Options o{4000, [url] { return url; }};
    Notifier n(c.log, NewCurlTransport(), o);
    n.NotifyWithBytes(Event{"G", "N", {}}, "{}");
    ASSERT_TRUE(n.WaitIdle(5s)) << tc.userinfo;
    EXPECT_EQ(c.Count("send request error: Post"), 1) << c.Text();
    EXPECT_EQ(c.Count(tc.shown), 1) << tc.userinfo << c.Text();
    EXPECT_EQ(c.Count(tc.hidden), 0) << tc.userinfo << c.Text();
  }
}

TEST(NotifierTest, SlowAnswerTimesOut) {
  WebhookReceiver receiver;
  receiver.SetDelay(1500ms);
  Captured c;
  Notifier n(c.log, NewCurlTransport(300ms), At(receiver));
  auto start = std::chrono::steady_clock::now();
  n.Notify(Event{"G", "N", {}}, {Metric{"online", help::TypedValue(true), "", std::nullopt}});
  ASSERT_TRUE(n.WaitIdle(5s));
  auto took = std::chrono::steady_clock::now() - start;
  // The answer would take 1500 ms and the transport gives up after 300 ms, so finishing below 1200
  // ms shows that the timeout ended the post.
  EXPECT_LT(took, 1200ms);
  EXPECT_EQ(c.Count("Operation timed out after"), 1) << c.Text();
  EXPECT_EQ(c.Count("level=warning"), 1) << c.Text();
}

TEST(NotifierTest, FullBacklogDropsEventsWithoutWaiting) {
  WebhookReceiver receiver;
  receiver.SetDelay(300ms);
  Captured c;
  Notifier n(c.log, NewCurlTransport(), At(receiver, 2));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) n.NotifyWithBytes(Event{"G", "N", {}}, fmt::format(R"({{"seq":{}}})", i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "handing over never waits for the webhook";
  ASSERT_TRUE(n.WaitIdle(5s));
  // One in flight when the rest came, two waiting: the others dropped.
  EXPECT_GE(n.Dropped(), 7u);
  // With a capacity of 2, one event in flight and two waiting make 3 sent and 7 dropped. If the
  // first event is still in the backlog when the others come, just 2 are accepted and 8 dropped.
  EXPECT_LE(n.Dropped(), 8u);
  EXPECT_EQ(n.Dropped() + receiver.Count(), 10u);
  EXPECT_EQ(c.Count("webhook backlog full, event dropped: [G/N] data"), static_cast<int>(n.Dropped()));
  // What went out went out in order.
  auto got = receiver.Bodies();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got[0].body.find(R"(\"seq\":0)"), std::string::npos);
}

TEST(NotifierTest, StopCancelsThePostInFlight) {
  WebhookReceiver receiver;
  receiver.SetDelay(3000ms);
  Captured c;
  auto n = std::make_unique<Notifier>(c.log, NewCurlTransport(), At(receiver));
  n->NotifyWithBytes(Event{"G", "N", {}}, "{}");
  // Gives the post time to reach the receiver, so that Stop meets a request in flight.
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  n->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // Read straight after Stop, so the cancelled post must have logged its warning by the time Stop
  // returns.
  EXPECT_EQ(c.Count("send request error: "), 1) << c.Text();
}

}  // namespace
}  // namespace nodeward::event
