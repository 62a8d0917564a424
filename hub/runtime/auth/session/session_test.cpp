/*
 * Exercises the session manager and its settings against a temporary directory and a manually
 * advanced clock. The fixture builds managers over one settings file, logs accounts in and decodes
 * token payloads. The tests then follow tokens from creation through verification, replacement,
 * expiry, idling and purge, and check how the settings file, the defaults and maxCount combine.
 * Many expectations depend on session ids counting up from 1 in each manager.
 */
#include "hub/runtime/auth/session/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/auth/model/test_support.hpp"
#include "hub/runtime/auth/session/token.hpp"

namespace hub::auth::session {
namespace {

using namespace std::chrono_literals;
using common::testing::ReadFile;
using common::testing::WriteFile;
using testing::Eventually;
using testing::Settle;

// A time-out of 1440 minutes, 1024 sessions in all, 5 for each account and 5 idle minutes.
const SessionConf kDefaults{1440, 1024, 5, 5};

model::Permission AllRW() { return model::Permission{"PERM_ALL_RW", "All Read/Write", "", {{"*", "rw"}}}; }

class SessionTest : public ::testing::Test {
 protected:
  // Each call makes fresh Settings and a fresh signing key over the same file and clock, so a
  // second manager stands for a restarted process. The settings file is read on first use, so a
  // test can write it before or after this call.
  std::unique_ptr<SessionManager> Manager(SessionConf defaults = kDefaults) {
    auto settings = std::make_shared<Settings>(defaults, dir_ / "conf/sessions.json");
    return std::make_unique<SessionManager>(settings, clock_, std::make_shared<testing::CaptureLogger>());
  }

  // A refused login is reported with EXPECT and gives an empty token, so the test carries on.
  // Creations that are meant to fail call CreateSession directly.
  std::string Login(SessionManager& sm, int64_t uid, std::optional<TimePoint> expiry = std::nullopt) {
    auto token = sm.CreateSession(uid, "user" + std::to_string(uid), {AllRW()}, "192.0.2.1", expiry);
    EXPECT_TRUE(token.has_value()) << (token ? "" : token.error());
    return token.value_or("");
  }

  // Takes the part between the first and the last dot without checking the signature, so it also
  // reads tokens that a manager would refuse.
  static std::string PayloadText(const std::string& token) {
    size_t a = token.find('.'), b = token.rfind('.');
    return Base64URLDecode(token.substr(a + 1, b - a - 1)).value();
  }
  static nlohmann::json Payload(const std::string& token) {
    return nlohmann::json::parse(PayloadText(token));
  }
  void WriteSettings(const std::string& text) {
    std::filesystem::create_directories(dir_ / "conf");
    WriteFile(dir_ / "conf/sessions.json", text);
  }

  common::testing::TempDir dir_;
  // Shared by all managers of a test. Time moves only through Advance, which makes exact
  // boundaries testable.
  std::shared_ptr<schedule::ManualClock> clock_ = std::make_shared<schedule::ManualClock>();
};

TEST_F(SessionTest, ATokenCarriesTheClaimsAndVerifiesToThem) {
  auto sm = Manager();
  TimePoint now = clock_->Now();
  std::string token = Login(*sm, 7);
  // Compared as text, not as parsed JSON, to pin the order of the keys and the expiry in whole
  // seconds.
  EXPECT_EQ(
      PayloadText(token),
      R"({"UserID":7,"Name":"user7","SessionID":1,"Permissions":[{"id":"PERM_ALL_RW","name":"All Read/Write",)"
      R"("urls":{"*":"rw"}}],"exp":)" +
          std::to_string(std::chrono::floor<std::chrono::seconds>(now + 1440min).time_since_epoch().count()) +
          "}");
  auto claims = sm->Session2Claims(token);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ(claims->UserID, 7);
  EXPECT_EQ(claims->Name, "user7");
  EXPECT_EQ(claims->SessionID, 1);
  ASSERT_EQ(claims->Permissions.size(), 1u);
  EXPECT_EQ(claims->Permissions[0].URLsBody.at("*"), "rw");

  auto session = sm->GetSession(1);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Token, token);
  EXPECT_EQ(session->SourceIP, "192.0.2.1");
  // Converts through to_json. The search of the whole dump would find the token under any key, not
  // just under "Token".
  nlohmann::ordered_json j = *session;
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(j["userName"], "user7");
  EXPECT_FALSE(j.contains("Token"));
  EXPECT_FALSE(j.dump().contains(token));
}

// With a time-out of 1440 minutes, an account expiring in 10 keeps its own expiry, while one
// expiring in 2000 is cut to 1440.
TEST_F(SessionTest, TheExpiryIsTheEarlierOfTheTimeOutAndTheAccountExpiry) {
  auto sm = Manager();
  TimePoint now = clock_->Now();
  auto seconds = [](TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  };
  EXPECT_EQ(Payload(Login(*sm, 1, now + 10min))["exp"], seconds(now + 10min));
  EXPECT_EQ(Payload(Login(*sm, 2, now + 2000min))["exp"], seconds(now + 1440min));
}

TEST_F(SessionTest, RefusedTokensAndTheirTexts) {
  auto sm = Manager();
  // Expires in 10 s, but the clock stands still in this test, so expiry isn't the reason for any
  // refusal.
  std::string token = Login(*sm, 3, clock_->Now() + 10s);
  std::string revoked = Login(*sm, 4);
  sm->RevokeToken(revoked);
  auto other = Manager();  // a restart: another signing key
  // Same account and same session id as the first token, so its claims match a live session here
  // and only the signing key differs.
  std::string foreign = other->CreateSession(3, "user3", {}, "", std::nullopt).value();
  std::string tampered = token;
  // The second to last character is changed because the last one of a 32-byte signature in
  // base64url carries just 4 bits of it; swapping A and B there would alter only an unused bit.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  // Joins a header naming no algorithm (14 characters) to the genuine payload and an empty
  // signature. The middle piece starts at the first dot, so it brings its own separator.
  std::string none = Base64URLEncode(std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(R"({"alg":"none"})"), 14)) +
                     token.substr(token.find('.'), token.rfind('.') - token.find('.')) + ".";

  struct Case {
    std::string name;
    std::string token;
    std::string_view want;
  };
  const Case cases[] = {
      {"garbage", "abc", kNotAToken},
      {"empty", "", kNotAToken},
      {"tampered signature", tampered, kCannotHandle},
      {"alg none", none, kCannotHandle},
      {"another run's key", foreign, kCannotHandle},
      {"revoked", revoked, kCannotHandle},
  };
  for (const auto& c : cases) {
    auto got = sm->Session2Claims(c.token);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  // The foreign manager's session numbers started at 1 again.
  EXPECT_EQ(Payload(foreign)["SessionID"], 1);
}

// A token is already expired at its expiry second, so advancing by exactly 10 s is enough.
TEST_F(SessionTest, AnExpiredTokenEndsItsSession) {
  auto sm = Manager();
  std::string token = Login(*sm, 3, clock_->Now() + 10s);
  ASSERT_TRUE(sm->Session2Claims(token).has_value());
  clock_->Advance(10s);
  auto got = sm->Session2Claims(token);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kTokenExpired);
  EXPECT_FALSE(sm->GetSession(1).has_value());
  // The answer stays the same once the session is gone, because expiry is found during
  // verification, before the table is consulted.
  EXPECT_EQ(sm->Session2Claims(token).error(), kTokenExpired);
}

// The five logins take ids 1 to 5, the refused sixth takes none and account 10 gets 6. Ending
// session 2 frees a seat but not its number, so the next id is 7.
TEST_F(SessionTest, TheSixthSessionOfOneAccountHasNoSeatUntilOneEnds) {
  auto sm = Manager();
  for (int i = 0; i < 5; ++i) Login(*sm, 9);
  auto sixth = sm->CreateSession(9, "user9", {}, "", std::nullopt);
  ASSERT_FALSE(sixth.has_value());
  EXPECT_EQ(sixth.error(), kNoEmptySeat);
  Login(*sm, 10);  // other accounts still log in
  sm->RevokeSession(2);
  auto again = sm->CreateSession(9, "user9", {}, "", std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Payload(*again)["SessionID"], 7);  // numbers go on from the last one handed out
}

// The account is at its limit of 5, so a plain login would be refused. The replacement counts 4 +
// 1, gets id 6 and leaves five sessions.
TEST_F(SessionTest, AReplacementTakesTheSeatOfTheSessionItReplaces) {
  auto sm = Manager();
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(Login(*sm, 9));
  auto fresh = sm->ReplaceSession(tokens[0], 9, "user9", {AllRW()}, "192.0.2.9", std::nullopt,
                                  SessionProfile{"u9@example.com", {"Operators"}});
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(sm->Session2Claims(tokens[0]).error(), kCannotHandle);
  auto claims = sm->Session2Claims(*fresh);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->SessionID, 6);
  auto session = sm->GetSession(6);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->SourceIP, "192.0.2.9");
  EXPECT_EQ(session->Profile, (SessionProfile{"u9@example.com", {"Operators"}}));
  EXPECT_EQ(sm->GetSessionByUser(9).size(), 5u);
}

TEST_F(SessionTest, AReplacementWithoutASeatKeepsTheOldSession) {
  auto sm = Manager();
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i) tokens.push_back(Login(*sm, 9));
  // Lowering the limit to 1 ends none of the three sessions. The replacement still counts 3 - 1 +
  // 1 = 3 against 1 and is refused.
  ASSERT_TRUE(sm->SetConfiguration(SessionConf{1440, 1024, 1, 5}).has_value());
  auto refused = sm->ReplaceSession(tokens[1], 9, "user9", {}, "", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kNoEmptySeat);
  EXPECT_TRUE(sm->Session2Claims(tokens[1]).has_value());
  EXPECT_EQ(sm->GetSessionByUser(9).size(), 3u);
}

// Covers a live token of another account, a revoked token and a text that was never a token; all
// three get the same error and leave the live session alone.
TEST_F(SessionTest, OnlyALiveSessionOfTheSameAccountIsReplaced) {
  auto sm = Manager();
  std::string mine = Login(*sm, 9);
  std::string revoked = Login(*sm, 9);
  sm->RevokeToken(revoked);
  EXPECT_EQ(sm->ReplaceSession(mine, 10, "user10", {}, "", std::nullopt).error(), kCannotHandle);
  EXPECT_EQ(sm->ReplaceSession(revoked, 9, "user9", {}, "", std::nullopt).error(), kCannotHandle);
  EXPECT_EQ(sm->ReplaceSession("not a token", 9, "user9", {}, "", std::nullopt).error(), kCannotHandle);
  EXPECT_TRUE(sm->Session2Claims(mine).has_value());
  EXPECT_EQ(sm->GetSessionByUser(-1).size(), 1u);
}

TEST_F(SessionTest, AFullTableIsPurgedOfOldSessionsBeforeItRefuses) {
  // The idle limit of 1440 minutes keeps idle checks from ending sessions here, so only the purge
  // can free seats.
  auto sm = Manager(SessionConf{60, 32, 5, 1440});
  for (int i = 1; i <= 32; ++i) Login(*sm, i);
  auto refused = sm->CreateSession(100, "user100", {}, "", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kNoEmptySeat);
  // At exactly 60 minutes the sessions are not yet older than the time-out, so the early purge
  // frees nothing. One second later all 32 go, and the new session is the only one left.
  clock_->Advance(60min);
  EXPECT_FALSE(sm->CreateSession(100, "user100", {}, "", std::nullopt).has_value());  // not older yet
  clock_->Advance(1s);
  ASSERT_TRUE(sm->CreateSession(100, "user100", {}, "", std::nullopt).has_value());
  EXPECT_EQ(sm->GetSessionByUser(-1).size(), 1u);
}

// At 61 minutes the purge is due and removes what was created before minute 1: session 1 goes,
// while session 2 from minute 59 stays. Two hours later session 2 is past the time-out, but the
// table isn't full and the next purge is 24 hours after the last.
TEST_F(SessionTest, SessionsOlderThanTheTimeOutArePurgedOnceADay) {
  auto sm = Manager(SessionConf{60, 1024, 5, 1440});
  Login(*sm, 1);
  clock_->Advance(59min);
  Login(*sm, 2);
  clock_->Advance(2min);  // the first load set the next purge 60 minutes ahead
  Login(*sm, 3);
  EXPECT_FALSE(sm->GetSession(1).has_value());
  EXPECT_TRUE(sm->GetSession(2).has_value());
  clock_->Advance(2h);  // session 2 is old now, but the next purge is a day away
  Login(*sm, 4);
  EXPECT_TRUE(sm->GetSession(2).has_value());
}

TEST_F(SessionTest, ASessionUsedEveryMinuteStaysAndAnIdleOneEndsAfterTheIdleTime) {
  auto sm = Manager();
  std::string token = Login(*sm, 5);
  // Each verification moves the last access forward, so the session outlives its 5 idle minutes
  // twice over.
  for (int i = 0; i < 10; ++i) {
    clock_->Advance(1min);
    ASSERT_TRUE(sm->Session2Claims(token).has_value()) << i;
  }
  Settle();
  ASSERT_TRUE(sm->GetSession(1).has_value());
  // The last use was at minute 10. At minute 15 the session is idle for exactly 5 minutes and
  // stays; the check falls due one second later.
  clock_->Advance(5min);
  Settle();
  EXPECT_TRUE(sm->GetSession(1).has_value());
  clock_->Advance(1s);
  EXPECT_TRUE(Eventually([&] { return !sm->GetSession(1).has_value(); }));
  // The token itself is valid for 1440 minutes, so the refusal comes from the missing session and
  // not from expiry.
  EXPECT_EQ(sm->Session2Claims(token).error(), kCannotHandle);
}

// The mark taken first is 0 and the revocation raises account 7 to 1, so a creation based on the
// old mark fails. A fresh mark passes, and so does a creation without one, which skips the
// comparison; these two are the sessions counted at the end.
TEST_F(SessionTest, ASessionFromARightsReadBeforeTheAccountsSessionsEndedIsRefused) {
  auto sm = Manager();
  std::string held = Login(*sm, 7);
  uint64_t before = sm->RevocationMark();
  sm->RevokeSessionByUser(7);
  EXPECT_FALSE(sm->Session2Claims(held).has_value());
  auto create = [&](int64_t uid, std::optional<uint64_t> readSince) {
    return sm->CreateSession(uid, "u", {AllRW()}, "192.0.2.1", std::nullopt, {}, readSince);
  };
  EXPECT_EQ(create(7, before).error(), kAccountChanged);
  EXPECT_TRUE(create(8, before).has_value());               // another account is not concerned
  EXPECT_TRUE(create(7, sm->RevocationMark()).has_value());  // read again after the change
  EXPECT_TRUE(create(7, std::nullopt).has_value());
  EXPECT_EQ(sm->GetSessionByUser(7).size(), 2u);
}

// Ending all sessions of account 3 leaves account 4 alone, and ending an unknown id does nothing.
TEST_F(SessionTest, ListingsByAccount) {
  auto sm = Manager();
  EXPECT_TRUE(sm->GetSessionByUser(3).empty());
  EXPECT_TRUE(sm->GetSessionByUser(-1).empty());
  Login(*sm, 3);
  Login(*sm, 3);
  Login(*sm, 4);
  EXPECT_EQ(sm->GetSessionByUser(3).size(), 2u);
  EXPECT_EQ(sm->GetSessionByUser(-1).size(), 3u);
  sm->RevokeSessionByUser(3);
  EXPECT_TRUE(sm->GetSessionByUser(3).empty());
  EXPECT_EQ(sm->GetSessionByUser(-1).size(), 1u);
  sm->RevokeSession(99);  // nothing to end
  EXPECT_FALSE(sm->GetSession(99).has_value());
}

TEST_F(SessionTest, SettingsFileOverridesTheSectionExceptMaxCount) {
  WriteSettings(R"({"timeoutMin":120,"maxCount":64,"maxCountByUser":2,"idleTimeoutMin":9})");
  auto sm = Manager();
  EXPECT_EQ(sm->GetConfiguration(), (SessionConf{120, 1024, 2, 9}));
}

// 10 is below the bound of 32, but the section's 1024 replaces it before the record is validated.
TEST_F(SessionTest, AMaxCountBelowItsBoundInTheFileDoesNotDiscardTheOtherValues) {
  WriteSettings(R"({"timeoutMin":120,"maxCount":10,"maxCountByUser":2,"idleTimeoutMin":9})");
  EXPECT_EQ(Manager()->GetConfiguration(), (SessionConf{120, 1024, 2, 9}));
}

// The four texts are a value below its bound, broken JSON, a string in place of a number and
// missing keys. The defaults must come back whole: the maxCountByUser of 2 in two of them is not
// kept. A new manager is made for each text because settings are loaded only once.
TEST_F(SessionTest, AnInvalidOrUnreadableSettingsFileIsIgnoredEntirely) {
  for (const char* text : {R"({"timeoutMin":30,"maxCountByUser":2,"idleTimeoutMin":9})", "{oops",
                           R"({"timeoutMin":"120"})", R"({"maxCountByUser":2})"}) {
    WriteSettings(text);
    EXPECT_EQ(Manager()->GetConfiguration(), kDefaults) << text;
  }
}

TEST_F(SessionTest, SettingTheConfigurationValidatesAndWritesTheFile) {
  auto sm = Manager();
  auto bad = sm->SetConfiguration(SessionConf{30, 1024, 5, 5});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), R"(field "timeoutMin" must be at least 60)");
  const std::pair<SessionConf, std::string> invalid[] = {
      {{28801, 1024, 5, 5}, R"(field "timeoutMin" must be at most 28800)"},
      {{60, 31, 5, 5}, R"(field "maxCount" must be at least 32)"},
      {{60, 1024, 33, 5}, R"(field "maxCountByUser" must be at most 32)"},
      {{60, 1024, 0, 5}, R"(field "maxCountByUser" must be at least 1)"},
      {{60, 1024, 1, 1441}, R"(field "idleTimeoutMin" must be at most 1440)"},
  };
  for (const auto& [conf, text] : invalid) EXPECT_EQ(sm->SetConfiguration(conf).error(), text);
  // None of the refused records may have changed the settings, not even in the fields that were
  // within bounds.
  EXPECT_EQ(sm->GetConfiguration(), kDefaults);

  // 64 is within bounds, so the record is accepted, yet the section's 1024 is what takes effect
  // and is written to the file.
  ASSERT_TRUE(sm->SetConfiguration(SessionConf{90, 64, 3, 7}).has_value());
  EXPECT_EQ(sm->GetConfiguration(), (SessionConf{90, 1024, 3, 7}));
  EXPECT_EQ(ReadFile(dir_ / "conf/sessions.json"),
            R"({"timeoutMin":90,"maxCount":1024,"maxCountByUser":3,"idleTimeoutMin":7})");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "conf/sessions.json").c_str(), &st), 0);
  // The mask leaves the permission bits, so the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(sm->ResetDefault().has_value());
  EXPECT_EQ(sm->GetConfiguration(), kDefaults);
}

TEST_F(SessionTest, AFailedWriteKeepsTheNewSettingsInForce) {
  // A regular file stands where the settings directory would have to be, so the path below it
  // can't be created and the write fails.
  WriteFile(dir_ / "blocker", "a file where a directory should be");
  auto settings = std::make_shared<Settings>(kDefaults, dir_ / "blocker/sessions.json");
  SessionManager sm(settings, clock_, std::make_shared<testing::CaptureLogger>());
  std::vector<std::string> lines;
  auto old = model::SetPlainLogSink([&](std::string_view m) { lines.emplace_back(m); });
  auto result = sm.SetConfiguration(SessionConf{90, 1024, 3, 7});
  // Restored before the assertions, because a failing ASSERT returns at once and would leave a
  // sink that refers to the local lines.
  model::SetPlainLogSink(old);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to save the configuration");
  EXPECT_EQ(sm.GetConfiguration(), (SessionConf{90, 1024, 3, 7}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to save config: ")) << lines[0];
}

}  // namespace
}  // namespace hub::auth::session
