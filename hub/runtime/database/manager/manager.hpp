#pragma once

#include <expected>
#include <memory>
#include <string>

#include "hub/runtime/confmap/confmap.hpp"
#include "hub/runtime/database/database.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::database::manager {

// The process's one DbManager: the first call makes it (starting its rotation
// scheduler, logging through `logger`) by the driver at database.driver of the
// module's configuration section, under `dir`/<driver>; later calls give that
// same manager whatever they pass.
std::expected<std::shared_ptr<DbManager>, std::string> NewDbMgr(const confmap::ConfMap& moduleConf,
                                                                logging::LoggerPtr logger,
                                                                const std::string& dir);

// The manager NewDbMgr made, or nullptr.
std::shared_ptr<DbManager> CurrentManager();

namespace detail {
// A new manager with a started scheduler, outside the process's slot.
std::expected<std::shared_ptr<DbManager>, std::string> MakeDbMgr(const confmap::ConfMap& moduleConf,
                                                                 logging::LoggerPtr logger,
                                                                 const std::string& dir);
}  // namespace detail

}  // namespace hub::database::manager
