#include "hub/zorv/remote/service/sparkplugb/host_log.hpp"

#include "hub/runtime/api/log_format.hpp"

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

bool NeedsEscape(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The host's entries carry text from edge nodes (topics, ids, names) and the
// hub's log writes a message as it is: control characters are escaped so
// that no such text can end an entry and forge the next one.
void Write(const logging::LoggerPtr& hub, ::common::log::Level level, std::string_view message) {
  if (NeedsEscape(message)) {
    hub->Log(HubLevel(level), api::logformat::EscapeControls(message));
  } else {
    hub->Log(HubLevel(level), message);
  }
}

}  // namespace

::common::log::Logger HostLogger(logging::LoggerPtr hub) {
  auto level = hub->Enabled(logging::Level::Debug) ? ::common::log::Level::Debug : ::common::log::Level::Info;
  return ::common::log::Logger::ToSink(
      level, [hub = std::move(hub)](::common::log::Level l, std::string_view message,
                                    const ::common::log::Fields& fields) {
        if (fields.empty()) {
          Write(hub, l, message);
          return;
        }
        auto withFields = hub;
        for (const auto& [key, value] : fields)
          withFields = logging::WithField(withFields, key, api::logformat::EscapeControls(value));
        Write(withFields, l, message);
      });
}

::common::log::Logger HostLogger(const std::string& origin) {
  return HostLogger(logging::NewWithField("origin", origin));
}

}  // namespace hub::remote::sparkplugb
