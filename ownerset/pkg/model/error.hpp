#pragma once

#include <string>

namespace ownerset::model {

// A failure with the exact text that callers log or return.
struct Error {
  std::string message;
};

}  // namespace ownerset::model
