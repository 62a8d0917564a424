#pragma once

// For the package's tests: a logger that keeps its entries, the engine served
// by a real server, and a check of the request logger's line.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/server.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/logging/capture_logger.hpp"

namespace hub::api::testing {

using CaptureLogger = logging::testing::CaptureLogger;

// The engine behind a real server on the loopback interface.
inline std::unique_ptr<common::http::Server> Serve(const std::shared_ptr<Engine>& engine,
                                                   std::uint16_t port = 0,
                                                   std::string address = "127.0.0.1") {
  common::http::ServerOptions options;
  options.address = std::move(address);
  options.port = port;
  auto server = std::make_unique<common::http::Server>(
      std::move(options), [engine](common::http::Context& c) { engine->ServeHTTP(c); });
  auto started = server->Start();
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  return server;
}

// The "[HTTP]" line with its end time replaced by "<time>" and its latency
// by "<latency>", once both were found in their form and width; the line
// unchanged when they were not.
inline std::string MaskHTTPLine(const std::string& line) {
  // "[HTTP] 2024/05/06 - 13:07:55 | 200 |     123.456µs | ..."
  if (line.size() < 60 || !line.starts_with("[HTTP] ")) return line;
  std::string time = line.substr(7, 21);
  const std::string shape = "dddd/dd/dd - dd:dd:dd";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = time[i] >= '0' && time[i] <= '9';
    if ((shape[i] == 'd') != digit || (shape[i] != 'd' && time[i] != shape[i])) return line;
  }
  std::size_t latencyAt = 7 + 21 + 9;  // " | 200 | "
  // 13 characters, of which "µ" takes two bytes.
  std::size_t bar = line.find(" | ", latencyAt);
  if (bar == std::string::npos) return line;
  std::string latency = line.substr(latencyAt, bar - latencyAt);
  std::size_t chars = 0;
  for (unsigned char c : latency) chars += (c & 0xC0) != 0x80;
  std::size_t first = latency.find_first_not_of(' ');
  if (chars != 13 || first == std::string::npos || !latency.ends_with("s")) return line;
  return "[HTTP] <time>" + line.substr(28, latencyAt - 28) + "<latency>" + line.substr(bar);
}

}  // namespace hub::api::testing
