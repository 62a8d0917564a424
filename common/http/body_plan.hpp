#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace common::http {

class Request;

// How the server takes one request's body, decided from the request line and
// header fields before any of the body is read.
struct BodyPlan {
  // The most body bytes taken: a longer declared length answers 413 before
  // the body is read, a chunked body that grows past it ends with 413.
  std::uint64_t limit = 0;
  // Non-empty: the body goes to an unnamed temporary file (mode 0600) in this
  // directory instead of memory, and the file is gone once the request ended,
  // however it ended. Such bodies count against the server's
  // maxSpooledBodies.
  std::filesystem::path spoolDir;
};

using BodyPlanFunc = std::function<BodyPlan(const Request&)>;

}  // namespace common::http
