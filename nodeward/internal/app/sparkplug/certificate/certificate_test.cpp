/*
 * Checks the text form of certificates and, through the connection header, two rules of the
 * connection: its reconnect pause and its demand for a matching pair. Fixed and manual clock times
 * make the expected strings exact.
 */
#include "nodeward/internal/app/sparkplug/certificate/certificate.hpp"

#include <gtest/gtest.h>

#include "nodeward/internal/app/sparkplug/connection.hpp"

namespace nodeward::certificate {
namespace {

using namespace std::chrono;

TEST(CertificateTest, JsonAndTimeForm) {
  // The cases cover no fraction, a short one, all nine digits, and one whose leading zeros must
  // survive while the trailing ones go.
  const std::pair<nodeward::common::Clock::TimePoint, const char*> times[] = {
      {nodeward::common::Clock::TimePoint(seconds(1700000000)), "2023-11-14T22:13:20Z"},
      {nodeward::common::Clock::TimePoint(milliseconds(1700000000500)), "2023-11-14T22:13:20.5Z"},
      {nodeward::common::Clock::TimePoint(nanoseconds(1700000000123456789)), "2023-11-14T22:13:20.123456789Z"},
      {nodeward::common::Clock::TimePoint(nanoseconds(1700000000000001000)), "2023-11-14T22:13:20.000001Z"},
  };
  for (const auto& [t, want] : times) EXPECT_EQ(RFC3339Nano(t), want);
  nodeward::common::ManualClock clock(nodeward::common::Clock::TimePoint(milliseconds(1700000000250)));
  // 255 is the largest bdSeq the type holds; it must print as a number, not as a character.
  auto [birth, death] = New(255, clock);
  EXPECT_EQ(ToJSON(birth), R"({"bdSeq":255,"online":true,"timestamp":"2023-11-14T22:13:20.25Z"})");
  EXPECT_EQ(ToJSON(death), R"({"bdSeq":255,"online":false,"timestamp":"2023-11-14T22:13:20.25Z"})");
}

TEST(CertificateTest, ReconnectPauseGrowsToFiveSeconds) {
  // The pause doubles from one second; the fourth attempt would reach 8000 ms and is held at 5000
  // ms, as is a very late one.
  const std::pair<int, milliseconds> cases[] = {{1, 1000ms}, {2, 2000ms}, {3, 4000ms}, {4, 5000ms}, {50, 5000ms}};
  for (const auto& [attempt, want] : cases) EXPECT_EQ(sparkplug::DefaultReconnectPause(attempt), want) << attempt;
}

TEST(CertificateTest, PairsOfDifferentBdSeqAreRefused) {
  sparkplug::NodewardConfig conn;
  nodeward::common::ManualClock clock;
  auto [birth, death] = New(3, clock);
  death.BdSeq = 4;
  EXPECT_THROW(conn.UpdateCertificate(birth, death), std::logic_error);
  // With equal numbers the same pair is accepted, so the exception above came from the mismatch
  // alone. Storing certificates does not make the connection count as connected.
  death.BdSeq = 3;
  conn.UpdateCertificate(birth, death);
  EXPECT_EQ(conn.BirthCert().BdSeq, 3);
  EXPECT_FALSE(conn.Connected());
  conn.ClientID = "h1";
  EXPECT_EQ(conn.StateTopic(), "spBv1.0/STATE/h1");
}

}  // namespace
}  // namespace nodeward::certificate
