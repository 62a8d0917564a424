/*
 * Tests LogWriter through the real standard error, which is pointed at a temporary file and read
 * back. One test covers order, explicit flushes and the background thread; the other covers the
 * immediate write of fatal lines.
 */
#include "lwm2m-server/internal/common/logwriter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/tempdir.hpp"

namespace lwm2m::common {
namespace {

// Standard error pointed at a file for the test's lifetime.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::filesystem::path& file) : file_(file) {
    // Duplicated before the redirection, so that the destructor can put the old standard error
    // back.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string Text() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(LogWriterTest, LinesArriveInOrderAfterFlushOrShortly) {
  ::common::testing::TempDir dir;
  // Declared before the writer and so destroyed after it: the writer's last flush still goes to
  // the file.
  CapturedStderr err(dir.path() / "err.log");
  LogWriter writer;
  std::string want;
  // About 26 bytes a line, some 26,000 in all, which stays below the 64 KiB that wakes the thread
  // early.
  for (int i = 0; i < 1000; ++i) {
    std::string line = "level=info msg=\"line " + std::to_string(i) + "\"\n";
    writer.Write(line);
    want += line;
  }
  writer.Flush();
  EXPECT_EQ(err.Text(), want);
  writer.Write("level=info msg=later\n");
  // Waits up to about a second; the thread wakes every 20 ms, so this normally ends soon.
  for (int i = 0; i < 100 && err.Text().size() == want.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(err.Text(), want + "level=info msg=later\n") << "the writer thread writes without a flush";
}

TEST(LogWriterTest, FatalLinesAreWrittenAtOnceWithWhatCameBefore) {
  ::common::testing::TempDir dir;
  CapturedStderr err(dir.path() / "err.log");
  LogWriter writer;
  ::common::log::Logger log(::common::log::Level::Info, writer.AsWriter());
  log.Info("before");
  // The time field matters: the writer looks for " level=" with its leading space. No Flush
  // follows, so Write itself must have put both lines out.
  writer.Write("time=\"x\" level=fatal msg=\"X509_ZORV_SORQG2_PIC_CERT not setting\"\n");
  std::string text = err.Text();
  EXPECT_NE(text.find("msg=before"), std::string::npos) << text;
  EXPECT_NE(text.find("not setting"), std::string::npos) << text;
  EXPECT_LT(text.find("msg=before"), text.find("not setting"));
}

}  // namespace
}  // namespace lwm2m::common
