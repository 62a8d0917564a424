#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "common/testing/daemon.hpp"
#include "common/testing/regex.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

namespace fs = std::filesystem;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ReadFile;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The daemon in an empty install root, stopped by a signal.
class PraxDaemonTest : public ::testing::TestWithParam<int> {
 protected:
  std::unique_ptr<Process> Start() {
    hub::testing::PrepareInstallRoot(root_.path());
    return std::make_unique<Process>(common::testing::ProcessOptions{
        .program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root_.path().string()}}});
  }
  std::string Log() const { return ReadFile(root_ / "log/application.log"); }
  TempDir root_;
};

TEST_P(PraxDaemonTest, BootsLogsAndStopsInOrderOnSignal) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready ")) << daemon->Output();
  daemon->Signal(GetParam());
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Output();

  std::string log = Log();
  // Every line is echoed to standard output; lines of different loggers may
  // interleave differently there. The front server's own log and the lines
  // of the process's standard logger ("2006/01/02 15:04:05 text") are not
  // the hub logger's and do not go to application.log; nor do the device
  // broker's JSON lines on standard error.
  static const common::testing::Regex kStandardLogger(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  auto sorted = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\tfront\t") == std::string::npos &&
          !common::testing::RegexSearch(line, kStandardLogger) && !line.starts_with(R"({"level":")")) {
        lines.push_back(line);
      }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(daemon->Output()), sorted(log));
  EXPECT_THAT(log, HasSubstr(GetParam() == SIGHUP ? "got signal to reload" : "got signal to quit"));
  EXPECT_THAT(log, HasSubstr(">> prax is stopped "));

  // Every line has the hub's form: tag, local time, message, then the fields
  // (a service's name may hold blanks: "device provision service").
  // The REST engine writes through the root logger, without fields; its
  // request line ends with a line break of its own, so an empty line follows.
  std::istringstream lines(log);
  std::string line;
  common::testing::Regex form(
      R"(\[(INFO|DBUG|WARN|ERRO)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d .*  (origin=\S+|service=\S+( [^=\s]+)*)( \w+=\S+)*)");
  common::testing::Regex engine(R"(\[INFO\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(API|HTTP)\] .*)");
  bool afterRequestLine = false;
  while (std::getline(lines, line)) {
    bool requestLine = line.find(" [HTTP] ") != std::string::npos;
    EXPECT_TRUE(common::testing::RegexMatch(line, form) || common::testing::RegexMatch(line, engine) ||
                (afterRequestLine && line.empty()))
        << line;
    afterRequestLine = requestLine;
  }

  // Modules boot in table order and stop in reverse.
  std::vector<std::string> order = {">> MODULE: runtime(1/4) is starting) ",
                                    ">> MODULE: devicemgr(2/4) is starting) ",
                                    ">> MODULE: remoteDeviceHub(3/4) is starting) ",
                                    ">> MODULE: Product(4/4) is starting) ",
                                    ">>  prax is Ready ",
                                    ">> MODULE: Product(4/4) is stopping) ",
                                    ">> MODULE: runtime(1/4) is stopped) ",
                                    ">> prax is stopped "};
  size_t at = 0;
  for (const auto& step : order) {
    auto found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step;
    at = found;
  }
}

std::string SignalName(const ::testing::TestParamInfo<int>& info) {
  switch (info.param) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, PraxDaemonTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP), SignalName);

TEST_F(PraxDaemonTest, CreatesItsFoldersMarkerAndLogWithPrivateModes) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready "));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0);
  for (const char* path : {"tmp", "conf", "log", "tmp/.debug", "log/application.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << path << " must not be writable by others";
  }
  // Debug level is on while the marker exists: the debug lines are there.
  EXPECT_THAT(Log(), HasSubstr("[DBUG] "));
  EXPECT_THAT(Log(), HasSubstr("log rotator conf:{MaxSize:1 MaxBackups:10}"));
}

TEST_F(PraxDaemonTest, ConfigurationLineMasksCredentials) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready "));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0);
  std::string log = Log();
  auto at = log.find("CONFMAP:");
  ASSERT_NE(at, std::string::npos);
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_THAT(line, HasSubstr(R"("readComm":"******")"));
  EXPECT_THAT(line, HasSubstr(R"("writeComm":"******")"));
  EXPECT_THAT(line, HasSubstr(R"("password":"******")"));
  EXPECT_THAT(line, Not(HasSubstr("public")));
  // The merge: override wins, defaults fill, lists and objects as configured.
  EXPECT_THAT(line, HasSubstr(R"("logging":{"level":"debug","rotate":{"maxBackups":10,"maxSize":1}})"));
  EXPECT_THAT(line, HasSubstr(R"("sparkplugb":{"authType":"x509","hostName":"0.0.0.0","port":8883})"));
  EXPECT_THAT(line, HasSubstr(R"("lwm2m":{"authType":"psk","hostName":"0.0.0.0","port":5788})"));
}

TEST_F(PraxDaemonTest, RecreatesTheDebugMarkerAtEveryStart) {
  for (int run = 0; run < 2; ++run) {
    auto daemon = Start();
    ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready "));
    EXPECT_TRUE(fs::exists(root_ / "tmp/.debug"));
    daemon->Signal(SIGINT);
    ASSERT_EQ(daemon->Wait(), 0);
    fs::remove(root_ / "tmp/.debug");
  }
}

}  // namespace
