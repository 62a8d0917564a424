/*
 * Runs curl and splits its output into status, head and body.
 */
#include "common/testing/curl.hpp"

#include <gtest/gtest.h>

#include "common/testing/daemon.hpp"

namespace common::testing {

CurlAnswer ParseCurlOutput(const std::string& output) {
  CurlAnswer a;
  size_t start = 0;
  while (true) {
    size_t end = output.find("\r\n\r\n", start);
    // Output with no complete head, or not starting with "HTTP/", gives the default answer with
    // status 0.
    if (end == std::string::npos || output.compare(start, 5, "HTTP/") != 0) return a;
    size_t code = output.find(' ', start);
    if (code == std::string::npos || code > end) return a;
    int status = std::atoi(output.c_str() + code + 1);
    // 101 counts as final, since the connection leaves HTTP after it.
    if (status >= 100 && status < 200 && status != 101) {
      start = end + 4;
      continue;
    }
    a.status = status;
    // The + 2 keeps the last field's CRLF and drops the blank line's.
    a.headers = output.substr(start, end + 2 - start);
    a.body = output.substr(end + 4);
    return a;
  }
}

CurlAnswer Curl(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  args.insert(args.begin(), {"-sS", "-i"});
  auto run = RunProgram({.program = "/usr/bin/curl", .args = std::move(args)}, timeout);
  EXPECT_EQ(run.status, 0) << run.output;
  return ParseCurlOutput(run.output);
}

}  // namespace common::testing
