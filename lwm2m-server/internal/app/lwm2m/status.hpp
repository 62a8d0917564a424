#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "lwm2m-server/internal/app/lwm2m/client.hpp"

namespace lwm2m::app {

// Waits for a pause of the status sender; false when the wait was cut short
// because the program stops. Tests give one that only records the pauses.
using SleepFunc = std::function<bool(std::chrono::milliseconds pause)>;

struct SenderDeps {
  ReportFunc report;
  SleepFunc sleep;
};

// Tells the webhook a client's status with retries: pauses of 1 s doubling up
// to 300 s between RetryTimes attempts. At most one sender runs per client;
// a request that finds one running hands it the newest status and returns at
// once; the running sender restarts its attempts with it, and after a success
// sends again when a newer status was asked for meanwhile, so the last status
// asked for is the one delivered. Fails with "failed to send data after max
// retries". Blocks the caller through its pauses.
std::expected<void, std::string> SendWithRetry(Client& client, const std::string& id, const std::string& data,
                                               const SenderDeps& deps);

}  // namespace lwm2m::app
