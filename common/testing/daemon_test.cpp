/*
 * Drives Process and RunProgram with short shell scripts.
 */
#include "common/testing/daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace common::testing {
namespace {

TEST(ProcessTest, CollectsOutputAndExitStatus) {
  auto r = RunProgram({.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.output.find("out\n"), std::string::npos);
  EXPECT_NE(r.output.find("err\n"), std::string::npos);
}

TEST(ProcessTest, WaitsForOutputAndStopsWithSignal) {
  // The shell runs a trap only after its current command ends, so the short sleeps keep the
  // reaction quick.
  Process p({.program = "/bin/sh",
             .args = {"-c", "trap 'echo bye; exit 0' TERM; echo ready; while :; do sleep 0.05; done"}});
  // "ready" is printed after the trap is set. A SIGTERM sent earlier would end the shell by
  // signal, and Wait would return 143 (128 + 15) instead of 0.
  ASSERT_TRUE(p.WaitForOutput("ready"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Output().find("bye"), std::string::npos);
}

TEST(ProcessTest, WaitForOutputGivesUpWhenTheProcessEnds) {
  Process p({.program = "/bin/sh", .args = {"-c", "echo something"}});
  EXPECT_FALSE(p.WaitForOutput("never written", 5s));
}

TEST(ProcessTest, PassesEnvironment) {
  auto r = RunProgram({.program = "/bin/sh", .args = {"-c", "echo \"[$KELD_X]\""}, .env = {{"KELD_X", "v"}}});
  EXPECT_NE(r.output.find("[v]"), std::string::npos);
}

}  // namespace
}  // namespace common::testing
