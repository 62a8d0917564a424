/*
 * Adapts the broker's small logging interface to the logger in hub::quarn::logger, translating the
 * level and the fields on each call.
 */
#include "hub/pkg/quarn/broker/log.hpp"

#include <vector>

#include "hub/pkg/quarn/logger/logger.hpp"

namespace hub::quarn::broker {

Logger::Logger(std::function<void(std::string_view)> sink)
    : logger_(logger::NewLogger(logger::Options{.sink = std::move(sink)})->Named("broker")) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  // Whatever is not debug, info or warn goes out as an error.
  logger::Level to = level == Level::kDebug  ? logger::Level::kDebug
                     : level == Level::kInfo ? logger::Level::kInfo
                     : level == Level::kWarn ? logger::Level::kWarn
                                             : logger::Level::kError;
  // Checked first, so that a disabled level costs no allocation.
  if (!logger_->Enabled(to)) return;
  std::vector<logger::Field> out;
  out.reserve(fields.size());
  for (const auto& [key, value] : fields) out.push_back(logger::String(key, value));
  logger_->Log(to, logger::Message(msg), out);
}

}  // namespace hub::quarn::broker
