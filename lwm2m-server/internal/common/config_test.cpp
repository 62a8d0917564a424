/*
 * Tests the loading of settings and the check of device names. LoadFrom runs Load on a map in
 * place of the process environment and gathers the log lines in a Captured, so the cases neither
 * depend on the machine's variables nor change them.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lwm2m-server/internal/common/config.hpp"
#include "lwm2m-server/internal/common/urn.hpp"

namespace lwm2m::common {
namespace {

// The logger made here keeps a pointer to this object, which must therefore stay in place and
// outlive it.
struct Captured {
  std::vector<std::string> lines;
  ::common::log::Logger Logger() {
    return ::common::log::Logger(::common::log::Level::Info,
                                 [this](std::string_view line) { lines.emplace_back(line); });
  }
};

Config LoadFrom(const std::map<std::string, std::string>& vars, Captured& out) {
  return Load(
      [&](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        // An empty value is passed on as it is, where ProcessEnv would report it unset; this way
        // Load's own test for empty text is exercised.
        return it->second;
      },
      out.Logger());
}

TEST(ConfigTest, DefaultsAndTheTwoNotesAboutLocalhost) {
  Captured out;
  Config c = LoadFrom({}, out);
  EXPECT_EQ(c.HOST, "0.0.0.0");
  EXPECT_EQ(c.LWM2M_SERVER_PORT, "5688");
  EXPECT_EQ(c.LWM2M_BOOTSTRAP_SERVER_PORT, "5788");
  EXPECT_EQ(c.API_SERVER, "localhost:8001");
  EXPECT_EQ(c.LWM2M_SERVER, "localhost:5688");
  EXPECT_EQ(c.LWM2M_BOOTSTRAP_SERVER, "localhost:5788");
  EXPECT_EQ(c.LWM2M_CLIENT_CONNECTION_LIFETIME, 20);
  // One note for each host name left unset, the device server's first.
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_NE(out.lines[0].find("Setting up LWM2M_SERVER_HOST environment variable to localhost, the boostrap "
                              "server may not work."),
            std::string::npos);
  EXPECT_NE(out.lines[1].find("LWM2M_BOOTSTRAP_SERVER_HOST"), std::string::npos);
}

TEST(ConfigTest, VariablesAndEmptyValues) {
  Captured out;
  // LWM2M_API_SERVER_PORT is not a name Load reads, so 9999 has no effect and the port comes from
  // API_SERVER_PORT. The empty LWM2M_SERVER_PORT leaves the default 5688.
  Config c = LoadFrom({{"LWM2M_SERVER_HOST", "lw.example"},
                       {"LWM2M_BOOTSTRAP_SERVER_HOST", "bs.example"},
                       {"LWM2M_API_SERVER_PORT", "9999"},
                       {"API_SERVER_PORT", "8101"},
                       {"LWM2M_SERVER_PORT", ""},
                       {"HOST", "127.0.0.1"}},
                      out);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(c.API_SERVER, "localhost:8101");
  EXPECT_EQ(c.LWM2M_SERVER, "lw.example:5688");
  EXPECT_EQ(c.LWM2M_BOOTSTRAP_SERVER, "bs.example:5788");
  EXPECT_EQ(c.HOST, "127.0.0.1");
}

TEST(ConfigTest, Lifetime) {
  // Zero, negative and unreadable texts all end at the default of 20 seconds.
  struct Case {
    std::string text;
    int seconds;
  } cases[] = {{"45", 45}, {"abc", 20}, {"", 20}, {"12s", 20}, {"0", 20}, {"-5", 20}, {"+30", 30}};
  for (const auto& c : cases) {
    Captured out;
    EXPECT_EQ(LoadFrom({{"LWM2M_CLIENT_CONNECTION_LIFETIME", c.text}}, out).LWM2M_CLIENT_CONNECTION_LIFETIME,
              c.seconds)
        << c.text;
  }
}

TEST(URNValidatorTest, OnlyImeiWithFifteenDigits) {
  auto ok = NewURNValidator("urn:imei:123456789012345");
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)->IsValid());
  EXPECT_EQ((*ok)->GetID(), "123456789012345");
  // One digit short, one too many, stray spaces, upper case, another scheme, a letter among the
  // digits, and nothing at all.
  for (const char* bad : {"urn:imei:12345678901234", "urn:imei:1234567890123456", " urn:imei:123456789012345",
                          "urn:imei:123456789012345 ", "URN:IMEI:123456789012345", "urn:esn:123456789012345",
                          "urn:imei:12345678901234a", ""}) {
    auto v = NewURNValidator(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), "invalid URN format");
    // Constructing URNIMEI directly skips the factory's check, so GetID has to guard itself.
    EXPECT_EQ(URNIMEI(bad).GetID(), "");
  }
}

}  // namespace
}  // namespace lwm2m::common
