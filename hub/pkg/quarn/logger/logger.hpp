#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace hub::quarn::logger {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

// One field of a line: its key and its value already written as JSON.
struct Field {
  std::string key;
  std::string json;
};

Field String(std::string_view key, std::string_view value);
Field Int(std::string_view key, std::int64_t value);
Field Uint(std::string_view key, std::uint64_t value);
Field Bool(std::string_view key, bool value);
Field Float(std::string_view key, double value);
// Seconds with a fraction.
Field Duration(std::string_view key, std::chrono::nanoseconds value);
// The error text under the key "error".
Field Error(std::string_view text);

// The message of a line and where it was logged from.
struct Message {
  template <class T>
  requires std::convertible_to<const T&, std::string_view> Message(
      const T& text, std::source_location where = std::source_location::current())  // NOLINT: implicit
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger;
using LoggerPtr = std::shared_ptr<const Logger>;

// What a logger is made of; NewProdLogger fills it for standard error.
struct Options {
  Level lowest = Level::kInfo;
  // Receives each finished line, LF included. Empty: the process's writer of
  // standard error, which writes on a thread of its own.
  std::function<void(std::string_view line)> sink;
  // Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The device broker's structured logger: one JSON object per line with the
// keys level, timestamp, logger, caller and msg in that order, then the
// line's own fields. Per second and per level and message, the first 100
// lines are written and then every 100th. Safe from any thread; a call
// formats its line and hands it over, and never waits for the output. A
// fatal line is written out and then ends the process with status 1.
class Logger {
 public:
  struct Core;
  Logger(std::shared_ptr<Core> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {}

  // The same output, sampling and level, under the name `name` (joined to
  // this logger's own name with a dot).
  LoggerPtr Named(std::string_view name) const;

  bool Enabled(Level level) const;
  void Log(Level level, const Message& msg, std::span<const Field> fields) const;

  void Debug(const Message& msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, fields);
  }
  void Info(const Message& msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, fields);
  }
  void Warn(const Message& msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, msg, fields);
  }
  void Error(const Message& msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, fields);
  }
  [[noreturn]] void Fatal(const Message& msg, std::initializer_list<Field> fields = {}) const;

 private:
  std::shared_ptr<Core> core_;
  std::string name_;
};

LoggerPtr NewLogger(Options options);

// A logger with the production settings on standard error; fails only when
// standard error is not open.
std::expected<LoggerPtr, std::string> NewProdLogger();

// Waits until every line handed to the writer of standard error is written.
void Flush();

}  // namespace hub::quarn::logger
