#pragma once

#include <string>

namespace hub::common {

// The failure of an operation that reports a fixed text; callers compare and
// show `message` as is.
struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace hub::common
