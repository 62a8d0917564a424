#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

namespace hub::quarn::logger {
class Logger;
}

namespace hub::quarn::broker {

enum class Level { kDebug, kInfo, kWarn, kError };

using Field = std::pair<std::string_view, std::string_view>;

// The broker's logger "broker" (the device broker's JSON line logger): one
// line per message with its level, text and named text fields. Formats on
// the caller's thread and never waits for the output.
class Logger {
 public:
  // `sink` receives each line, LF included; empty: standard error.
  explicit Logger(std::function<void(std::string_view)> sink);
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;

 private:
  std::shared_ptr<const logger::Logger> logger_;
};

}  // namespace hub::quarn::broker
