#pragma once

// One HTTP exchange made by curl, for the tests that talk to a running
// program the way an operator would.

#include <chrono>
#include <string>
#include <vector>

namespace common::testing {

struct CurlAnswer {
  int status = 0;       // 0 when no answer could be read
  std::string headers;  // status line and fields, each ending in CRLF
  std::string body;
};

// Runs curl with "-sS -i" and `args` (the URL among them, anywhere curl takes
// it). Informational heads (100 Continue) are skipped. A failed run fails the
// calling test and answers status 0.
CurlAnswer Curl(std::vector<std::string> args,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The head and body of curl's "-i" output.
CurlAnswer ParseCurlOutput(const std::string& output);

}  // namespace common::testing
