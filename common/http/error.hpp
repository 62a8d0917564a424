#pragma once

#include <string>

namespace common::http {

// Why an operation of this package failed. `status` is what a server answers
// for it: 400 for malformed input, 413 for input over a limit, 500 for local
// failures (a file that cannot be written, a port that cannot be bound).
struct Error {
  int status = 500;
  std::string message;
};

}  // namespace common::http
