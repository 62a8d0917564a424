#include "hub/zorv/remote/service/sparkplugb/host_log.hpp"

namespace hub::remote::sparkplugb {

namespace {

logging::Level HubLevel(::common::log::Level level) {
  using L = ::common::log::Level;
  switch (level) {
    case L::Panic:
      return logging::Level::Panic;
    case L::Fatal:
      return logging::Level::Fatal;
    case L::Error:
      return logging::Level::Error;
    case L::Warn:
      return logging::Level::Warning;
    case L::Info:
      return logging::Level::Info;
    case L::Debug:
      return logging::Level::Debug;
    case L::Trace:
      return logging::Level::Trace;
  }
  return logging::Level::Info;
}

}  // namespace

::common::log::Logger HostLogger(logging::LoggerPtr hub) {
  auto level = hub->Enabled(logging::Level::Debug) ? ::common::log::Level::Debug : ::common::log::Level::Info;
  return ::common::log::Logger::ToSink(
      level, [hub = std::move(hub)](::common::log::Level l, std::string_view message,
                                    const ::common::log::Fields& fields) {
        if (fields.empty()) {
          hub->Log(HubLevel(l), message);
          return;
        }
        auto withFields = hub;
        for (const auto& [key, value] : fields) withFields = logging::WithField(withFields, key, value);
        withFields->Log(HubLevel(l), message);
      });
}

::common::log::Logger HostLogger(const std::string& origin) {
  return HostLogger(logging::NewWithField("origin", origin));
}

}  // namespace hub::remote::sparkplugb
