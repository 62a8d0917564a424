#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace hub::quarn::broker {

enum class Level { kDebug, kInfo, kWarn, kError };

using Field = std::pair<std::string_view, std::string_view>;

// The broker's logger "broker": one JSON line per message with its level,
// text and named fields. Formats on the caller's thread and hands the line to
// the sink without any lock; debug lines are dropped.
class Logger {
 public:
  explicit Logger(std::function<void(std::string_view)> sink);
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;

 private:
  std::function<void(std::string_view)> sink_;
};

}  // namespace hub::quarn::broker
