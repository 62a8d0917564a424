#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/log/log.hpp"

namespace lwm2m::common {

// Log lines gathered in memory and written to standard error by a thread of
// their own, a batch per write: the CoAP thread logs several lines per
// request and must not wait for the file. Lines of level fatal or panic are
// written at once with everything before them, since the process ends next.
class LogWriter {
 public:
  LogWriter();
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void Write(std::string_view line);
  // Writes out everything gathered so far.
  void Flush();
  ::common::log::Writer AsWriter();

 private:
  void Run(std::stop_token stop);
  void WriteOut(const std::string& bytes);

  std::mutex mu_;  // guards buffer_
  std::condition_variable_any cv_;
  std::string buffer_;
  std::mutex outMu_;  // keeps batches in order on the way to the file; guards spare_
  // The batch written last, kept with its memory for the next one: freeing
  // and growing a batch's buffer each time makes the allocator hand memory
  // back to the system and take it again, which stalls every thread of the
  // process (the CoAP thread too) while the page tables are updated.
  std::string spare_;
  std::jthread thread_;
};

// The shared writer of the program, made on first use.
LogWriter& ProgramLogWriter();

}  // namespace lwm2m::common
