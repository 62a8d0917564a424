#pragma once

#include <expected>
#include <string>

#include "hub/pkg/quarn/broker/config.hpp"

namespace hub::quarn::harness {

// Applies a broker configuration file (a JSON object with the members
// workerNum, httpPort, host, port, cluster {host, port}, router, tlsHost,
// tlsPort and plugins) over `config`: members present replace what is there,
// and `plugins` builds the plug-ins it names, reading their own files from
// the working directory.
std::expected<void, std::string> ApplyConfigFile(const std::string& path, broker::Config& config);

}  // namespace hub::quarn::harness
