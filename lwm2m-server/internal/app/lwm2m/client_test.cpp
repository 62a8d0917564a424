/*
 * Tests the value cache, the registry, the text helpers and SendWithRetry without a device or a
 * network: the clients have no connection, and the sender gets its post and pause functions from
 * the test. Pauses are recorded instead of waited out, so a retry run of more than an hour ends at
 * once. The tests with threads use a mutex and a condition variable to hold a post at a chosen
 * point, which fixes the order of events without sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lwm2m-server/internal/app/lwm2m/client.hpp"
#include "lwm2m-server/internal/app/lwm2m/status.hpp"

namespace lwm2m::app {
namespace {

constexpr const char* kID = "0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";

// A null connection is enough for the cache and the sender; a device operation on such a client
// would fail with "connection closed".
std::shared_ptr<Client> NewClient() { return std::make_shared<Client>(nullptr, "urn:imei:123456789012345", kID); }

// A text that does not decode marks the test as failed and yields an empty pack, so the remaining
// cases still run.
JSONPayload Pack(std::string_view text) {
  auto pack = DecodeSenML(text);
  EXPECT_TRUE(pack) << text;
  return pack.value_or(JSONPayload{});
}

TEST(SenMLMergeTest, Cases) {
  struct Case {
    const char* name;
    const char* pack;
    bool merged;
    nlohmann::json cache;  // the value cache afterwards
  } cases[] = {
      {"base name and names", R"([{"bn":"/3/0/","n":"0","vs":"A"},{"n":"9","v":87}])", true,
       {{"/3/0/0", "A"}, {"/3/0/9", 87}}},
      {"base name changes", R"([{"bn":"/1/0/","n":"1","v":1},{"bn":"/1/1/","n":"1","v":2},{"n":"2","v":3}])", true,
       {{"/1/0/1", 1}, {"/1/1/1", 2}, {"/1/1/2", 3}}},
      {"no base name first", R"([{"n":"/3/0/1","vs":"x"}])", false, nlohmann::json::object()},
      {"empty pack", "[]", false, nlohmann::json::object()},
      {"v wins over vs", R"([{"bn":"/3/0/","n":"1","v":1.5,"vs":"x"}])", true, {{"/3/0/1", 1.5}}},
      {"vd wins over vs", R"([{"bn":"/3/0/","n":"1","vd":"AAE=","vs":"x"}])", true, {{"/3/0/1", "AAE="}}},
      {"vs wins over vb", R"([{"bn":"/3/0/","n":"1","vs":"x","vb":true}])", true, {{"/3/0/1", "x"}}},
      {"boolean", R"([{"bn":"/3/0/","n":"1","vb":false}])", true, {{"/3/0/1", false}}},
      {"record without value stops", R"([{"bn":"/3/0/","n":"1","v":1},{"n":"2"},{"n":"3","v":3}])", false,
       {{"/3/0/1", 1}}},
      {"multiple instance path", R"([{"bn":"/4/0/","n":"1/0","v":41}])", true, {{"/4/0/1/0", 41}}},
      {"names without regard to case", R"([{"BN":"/3/0/","N":"2","VS":"S1"}])", true, {{"/3/0/2", "S1"}}},
  };
  for (const auto& c : cases) {
    auto client = NewClient();
    auto merged = client->UpdateInfoSenMLJson(Pack(c.pack));
    EXPECT_EQ(merged.has_value(), c.merged) << c.name;
    // Checked after a failed merge as well: in "record without value stops" the value of the first
    // record stays, and the third is not reached.
    EXPECT_EQ(ToJSON(client->InfoDetail()), c.cache) << c.name;
    if (merged) {
      // Each case starts with a new client, so what the pack merged and what the cache holds must
      // be equal.
      EXPECT_EQ(ToJSON(*merged), c.cache) << c.name;
    }
  }
}

TEST(SenMLMergeTest, TheCacheOfADeviceIsBounded) {
  auto client = NewClient();
  client->UpdateStatus(Status::kOnline);
  // A device naming ever new resources in its notifications.
  for (std::size_t i = 0; i < kMaxCachedValues + 500; ++i) {
    client->UpdateInfoSenMLJson(Pack(R"([{"bn":"/3/0/","n":")" + std::to_string(i) + R"(","v":1}])"));
  }
  // The status record takes one of the 1024 places, so of the 1524 names sent only 0 to 1022 are
  // cached.
  EXPECT_EQ(client->InfoDetail().size(), kMaxCachedValues);
  EXPECT_EQ(client->GetStatus(), Status::kOnline) << "the status record is kept";
  // What is cached still takes new values.
  auto merged = client->UpdateInfoSenMLJson(Pack(R"([{"bn":"/3/0/","n":"1","v":7}])"));
  // "/3/0/1" was among the first names, so the full cache still accepts it.
  ASSERT_TRUE(merged);
  EXPECT_EQ(ToJSON(client->InfoDetail())["/3/0/1"], 7);
  // UpdateStatus stores through UpdateInfoByKey, which does not apply the limit.
  client->UpdateStatus(Status::kOffline);
  EXPECT_EQ(client->GetStatus(), Status::kOffline);
}

TEST(SenMLMergeTest, ADeviceCannotWriteTheServersOwnKeys) {
  // The packs reach for the reserved keys in different ways: in the base name alone, split between
  // base name and name, after a valid record, and with a "$" name other than the status.
  for (const char* pack : {R"([{"bn":"$status","v":1}])", R"([{"bn":"$","n":"status","vs":"x"}])",
                           R"([{"bn":"/3/0/","n":"1","v":1},{"bn":"$sta","n":"tus","vb":false}])",
                           R"([{"bn":"$other","v":1}])"}) {
    auto client = NewClient();
    client->UpdateStatus(Status::kOnline);
    auto merged = client->UpdateInfoSenMLJson(Pack(pack));
    EXPECT_EQ(client->GetStatus(), Status::kOnline) << pack;
    auto json = ToJSON(client->InfoDetail());
    EXPECT_TRUE(json["$status"].is_object()) << pack;
    for (const auto& [key, _] : json.items()) EXPECT_TRUE(key == "$status" || key[0] == '/') << pack << " " << key;
    // A pack whose records were all left out still gives a result, an empty map, so this branch
    // runs for those packs too.
    if (merged) {
      EXPECT_FALSE(merged->contains("$status")) << pack;
    }
  }
}

TEST(SenMLDecodeTest, RefusesWhatIsNoPack) {
  for (const char* bad : {"", "{", R"({"bn":"/3/0/"})", R"([{"bn":3}])", R"([{"v":"1"}])", R"([{"vb":1}])", "[1]"}) {
    EXPECT_FALSE(DecodeSenML(bad)) << bad;
  }
  // JSON null is accepted as a pack without records, unlike the empty text; UpdateInfoSenMLJson
  // later refuses it as it does "[]".
  auto nullPack = DecodeSenML("null");
  ASSERT_TRUE(nullPack);
  EXPECT_TRUE(nullPack->empty());
}

TEST(ClientTest, StatusRecord) {
  auto client = NewClient();
  EXPECT_EQ(client->GetStatus(), Status::kUnknown);
  // Puts plain text where the record belongs, to show that GetStatus looks at the kind of value
  // and not just at the key.
  client->UpdateInfoByKey("$status", std::string("online"));
  EXPECT_EQ(client->GetStatus(), Status::kUnknown) << "a status that is not a record";
  for (Status s : {Status::kOffline, Status::kRegistered, Status::kOnline}) {
    client->UpdateStatus(s);
    EXPECT_EQ(client->GetStatus(), s);
    auto json = ToJSON(client->InfoDetail())["$status"];
    EXPECT_EQ(json["status"], StatusText(s));
    EXPECT_EQ(json["online"], s != Status::kOffline);
    std::string ts = json["timestamp"];
    // The fraction has no fixed length, so only fixed points are checked: the closing Z, and the T
    // at index 10, right after a date such as 2024-01-31.
    EXPECT_EQ(ts.back(), 'Z');
    EXPECT_EQ(ts[10], 'T');
  }
}

TEST(ClientTest, InformationAndRegistry) {
  auto client = NewClient();
  EXPECT_EQ(client->Information(),
            nlohmann::json::parse(R"({"clientId":"0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d",
                                      "clientName":"urn:imei:123456789012345","observeList":[]})"));
  ClientGroup group;
  EXPECT_TRUE(group.GetAllClients().empty());
  // Removing an id that is not registered has no effect.
  group.RemoveClient(kID);
  group.Swap(client);
  EXPECT_EQ(group.GetClientByClientID(kID), client);
  // Ids are compared byte for byte, so the same UUID in capitals is not found.
  EXPECT_EQ(group.GetClientByClientID("0C9A3C43-5B35-4D55-9FD8-4E6A8A3B8C2D"), nullptr);
  auto replacement = NewClient();
  group.Swap(replacement);
  // Both clients have the same id, so the second takes the place of the first.
  EXPECT_EQ(group.GetAllClients().size(), 1u);
  EXPECT_EQ(group.GetClientByClientID(kID), replacement);
  group.RemoveClient(kID);
  EXPECT_EQ(group.GetClientByClientID(kID), nullptr);
}

TEST(UtilityTest, GetQuery) {
  // The cases cover the ways to an empty answer: a malformed element before or at the key, a
  // missing key, an empty value and no elements. With two "ep" elements the first one counts.
  struct Case {
    std::vector<std::string> queries;
    const char* want;
  } cases[] = {{{"ep=x", "lt=20"}, "x"}, {{"b", "ep=x"}, ""}, {{"ep=a=b"}, ""}, {{"lt=20"}, ""},
               {{"lt=20", "ep="}, ""},   {{}, ""},            {{"lt=1", "ep=y", "ep=z"}, "y"}};
  for (const auto& c : cases) EXPECT_EQ(GetQuery(c.queries, "ep"), c.want);
}

TEST(UtilityTest, StringToUint16) {
  struct Case {
    const char* text;
    std::uint16_t want;
  } cases[] = {{"110", 110}, {"0", 0}, {"65646", 110}, {"65537", 1}, {"", 110}, {"-1", 110}, {"12a", 110},
               {"18446744073709551615", 65535}, {"18446744073709551616", 110}};
  // 65646 is 65536 + 110, so it gives 110 by wrapping, not by the default. 18446744073709551615 is
  // the largest 64-bit value and keeps its low bits, 65535; one more overflows and gives the
  // default.
  for (const auto& c : cases) EXPECT_EQ(StringToUint16(c.text), c.want) << c.text;
}

TEST(UtilityTest, ValueText) {
  EXPECT_EQ(ValueText(nlohmann::json(300)), "300");
  EXPECT_EQ(ValueText(nlohmann::json(86400.0)), "86400");
  EXPECT_EQ(ValueText(nlohmann::json(1000000)), "1000000");
  // The first size at which a whole number is written with an exponent.
  EXPECT_EQ(ValueText(nlohmann::json(1e21)), "1e+21");
  EXPECT_EQ(ValueText(nlohmann::json(2.5)), "2.5");
  EXPECT_EQ(ValueText(nlohmann::json("coap://x")), "coap://x");
  EXPECT_EQ(ValueText(nlohmann::json(true)), "true");
}

// ---- status sender on a recorded clock

struct Recorder {
  // Guards the two lists and failFirst, which the post and pause functions change.
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<long> pauses;  // milliseconds
  int failFirst = 0;         // attempts that fail before the first success
  std::function<void()> onPause;

  // The functions capture this recorder by pointer, so it must outlive every call made with them.
  SenderDeps Deps() {
    return {[this](const std::string&, const std::string& data) -> std::expected<void, std::string> {
              std::lock_guard lock(mu);
              sent.push_back(data);
              // With 3, the first three posts fail and later ones succeed, as the counter just
              // goes on below zero.
              if (failFirst-- > 0) return std::unexpected("request failed with status code: 500");
              return {};
            },
            [this](std::chrono::milliseconds pause) {
              {
                std::lock_guard lock(mu);
                pauses.push_back(pause.count());
              }
              // Called after the lock is released, because the hook may itself start a send that
              // uses this recorder.
              if (onPause) onPause();
              return true;
            }};
  }
};

TEST(SendWithRetryTest, AnsweredAtOnce) {
  auto client = NewClient();
  Recorder r;
  EXPECT_TRUE(SendWithRetry(*client, kID, "online", r.Deps()));
  EXPECT_EQ(r.sent, std::vector<std::string>{"online"});
  EXPECT_TRUE(r.pauses.empty());
}

TEST(SendWithRetryTest, NeverAnsweredUsesAllAttemptsWithBackoff) {
  auto client = NewClient();
  Recorder r;
  // More failures than there are attempts, so no post can succeed.
  r.failFirst = 1000;
  auto result = SendWithRetry(*client, kID, "online", r.Deps());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to send data after max retries");
  EXPECT_EQ(r.sent.size(), 30u);
  std::vector<long> want = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000};
  // Thirty attempts have 29 pauses between them. Nine double from 1 s to 256 s, 511 s in all; the
  // other 20 stay at 300 s, 6000 s in all, which gives the 6511000 ms below.
  want.resize(29, 300000);
  EXPECT_EQ(r.pauses, want);
  long total = 0;
  for (long p : r.pauses) total += p;
  EXPECT_EQ(total, 6511000);
  // The sender is free again.
  r.failFirst = 0;
  // Shows that giving up also clears the running mark: otherwise this call would only hand over
  // its status.
  EXPECT_TRUE(SendWithRetry(*client, kID, "offline", r.Deps()));
}

TEST(SendWithRetryTest, ASecondRequestResetsAttemptsAndItsStatusIsSent) {
  auto client = NewClient();
  Recorder r;
  r.failFirst = 3;
  std::atomic<int> pausesSeen = 0;
  r.onPause = [&] {
    // While the first sender pauses after its second failure, "offline" is asked for.
    if (++pausesSeen == 2) {
      // This call comes from inside the outer one's pause, so it has to return without waiting for
      // the outer sender to finish.
      EXPECT_TRUE(SendWithRetry(*client, kID, "offline", r.Deps()));
    }
  };
  EXPECT_TRUE(SendWithRetry(*client, kID, "online", r.Deps()));
  // Two posts of "online" fail, "offline" is then asked for and takes its place, fails as the
  // third, and succeeds as the fourth.
  EXPECT_EQ(r.sent, (std::vector<std::string>{"online", "online", "offline", "offline"}));
  // 1 s, 2 s, then the reset: the next attempt is numbered 1 and pauses 2 s.
  EXPECT_EQ(r.pauses, (std::vector<long>{1000, 2000, 2000}));
}

TEST(SendWithRetryTest, AStatusAskedForDuringASuccessfulAttemptIsNotLost) {
  auto client = NewClient();
  std::vector<std::string> sent;
  std::mutex mu;
  std::condition_variable cv;
  bool inFirst = false, release = false;
  SenderDeps deps{[&](const std::string&, const std::string& data) -> std::expected<void, std::string> {
                    std::unique_lock lock(mu);
                    sent.push_back(data);
                    // Only the first post is held. Waiting on the condition variable gives up the
                    // mutex, so the main thread can ask for "offline" and then set release.
                    if (sent.size() == 1) {
                      inFirst = true;
                      cv.notify_all();
                      cv.wait(lock, [&] { return release; });
                    }
                    return {};
                  },
                  [](std::chrono::milliseconds) { return true; }};
  std::thread first([&] { EXPECT_TRUE(SendWithRetry(*client, kID, "online", deps)); });
  {
    std::unique_lock lock(mu);
    // Without this wait the second request could come before the first sender has started, and the
    // test would miss the case it is for.
    cv.wait(lock, [&] { return inFirst; });
  }
  EXPECT_TRUE(SendWithRetry(*client, kID, "offline", deps)) << "handed to the running sender";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  // Read without the lock, which is fine after the join: the sending thread has ended.
  EXPECT_EQ(sent, (std::vector<std::string>{"online", "offline"}));
}

TEST(SendWithRetryTest, TwoClientsSendInParallel) {
  auto a = NewClient();
  auto b = std::make_shared<Client>(nullptr, "b", "1c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d");
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  SenderDeps deps{[&](const std::string&, const std::string&) -> std::expected<void, std::string> {
                    std::unique_lock lock(mu);
                    ++inside;
                    cv.notify_all();
                    // Each waits until both are inside: only parallel senders get out.
                    bool both = cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside == 2; });
                    // If one client's send held up the other's, the first would be alone inside
                    // for five seconds and fail here. The counter never goes down, so the later
                    // thread sees 2 at once.
                    if (!both) return std::unexpected("alone");
                    return {};
                  },
                  [](std::chrono::milliseconds) { return false; }};
  // Each thread writes its own result, and both are read only after the joins.
  std::expected<void, std::string> ra, rb;
  std::thread ta([&] { ra = SendWithRetry(*a, a->ClientID, "online", deps); });
  std::thread tb([&] { rb = SendWithRetry(*b, b->ClientID, "online", deps); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ra);
  EXPECT_TRUE(rb);
}

}  // namespace
}  // namespace lwm2m::app
