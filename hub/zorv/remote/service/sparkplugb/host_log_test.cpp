/*
 * Writes a handful of entries through a host logger that sits on a hub file logger, then reads the
 * file back and checks how they came out. The checks look at the level tag, the message and the
 * fields at the line's end, and work on one text read after the flush. A message holding a line
 * break must stay within its own entry.
 */
#include "hub/zorv/remote/service/sparkplugb/host_log.hpp"

#include <gtest/gtest.h>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::remote::sparkplugb {
namespace {

TEST(HostLoggerTest, EntriesGoToTheHubLogWithTheirOriginAndLevel) {
  common::testing::TempDir root;
  ::setenv("KELDPATH", root.path().c_str(), 1);
  env::Init();
  logging::Init();
  auto file = (root.path() / "host.log").string();
  auto hub = logging::WithField(logging::NewForFile(file), "origin", "help");
  auto log = HostLogger(hub);
  log.Infof("The value is out of range, value:{}", -1);
  log.Debug("at debug level");
  log.WithField("extra", "x").Warn("warned");
  EXPECT_THROW(log.Panic("gone"), logging::PanicError);
  // Text from an edge node cannot end an entry and forge the next one.
  log.Warnf("Dropping message with unknown topic: {}", "spBv1.0/G/NDATA/N/D/E\n[ERRO] forged\x01");
  logging::Flush();
  std::string text = common::testing::ReadFile(file);
  // True when some line holds `tag` and ends in `rest`. Each place the tag occurs is tried, so
  // whatever stands between the two does not matter.
  auto has = [&](std::string_view tag, std::string_view rest) {
    for (std::size_t p = text.find(tag); p != std::string::npos; p = text.find(tag, p + 1)) {
      std::size_t end = text.find('\n', p);
      if (text.compare(end - rest.size(), rest.size(), rest) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("[INFO] ", " The value is out of range, value:-1  origin=help")) << text;
  // The hub logger decides the level: debug entries only while it logs debug.
  EXPECT_EQ(has("[DBUG] ", " at debug level  origin=help"), hub->Enabled(logging::Level::Debug)) << text;
  EXPECT_TRUE(has("[WARN] ", " warned  origin=help extra=x")) << text;
  EXPECT_TRUE(has("[PANIC] ", " gone  origin=help")) << text;
  EXPECT_TRUE(has("[WARN] ", R"( unknown topic: spBv1.0/G/NDATA/N/D/E\n[ERRO] forged\x01  origin=help)"))
      << text;
  EXPECT_EQ(text.find("\n[ERRO] forged"), std::string::npos) << text;
}

}  // namespace
}  // namespace hub::remote::sparkplugb
