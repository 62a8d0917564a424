#pragma once

#include <string>

#include "common/log/log.hpp"
#include "hub/runtime/logging/logger.hpp"

// The host's packages log through loggers of their own kind; in the hub each
// entry goes to the hub's log instead, with the field `origin` naming the
// package.
namespace hub::remote::sparkplugb {

// A host logger writing through `hub` (fields the host adds are kept), at
// debug level when the hub logs debug, else info. Control characters of
// messages and field values are escaped (\n, \r, \t, \xNN): every entry
// stays one line.
::common::log::Logger HostLogger(logging::LoggerPtr hub);
// Through the hub logger made with NewWithField("origin", origin).
::common::log::Logger HostLogger(const std::string& origin);

}  // namespace hub::remote::sparkplugb
