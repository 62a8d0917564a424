/*
 * Delivers a client's newest status through a report function, with retries. The sender state
 * lives in the Client under senderMu_: a caller that finds a sender running stores its data,
 * raises the generation and leaves, and the running one notices by comparing generations or
 * through ResetAttempt.
 */
#include "lwm2m-server/internal/app/lwm2m/status.hpp"

#include <algorithm>

namespace lwm2m::app {

class StatusSender {
 public:
  static std::expected<void, std::string> Run(Client& client, const std::string& id, const std::string& data,
                                              const SenderDeps& deps) {
    std::string current;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(client.senderMu_);
      client.senderData_ = data;
      ++client.senderGeneration_;
      if (client.senderRunning_) {
        Log().Infof("New request from clientId: {}", id);
        client.ResetAttempt = true;
        return {};
      }
      client.senderRunning_ = true;
      current = client.senderData_;
      generation = client.senderGeneration_;
    }
    const std::int32_t attempts = client.RetryTimes.load();
    auto pause = std::chrono::milliseconds(1000);
    constexpr auto kMaxPause = std::chrono::milliseconds(300000);
    for (std::int32_t n = 0; n < attempts; ++n) {
      Log().Infof("clientID: {}, Attempting to send data: {}", id, n);
      if (deps.report(id, current)) {
        std::lock_guard lock(client.senderMu_);
        // Compared under the same lock that new requests take, so a status cannot slip in between
        // this check and clearing senderRunning_.
        if (client.senderGeneration_ == generation) {
          client.senderRunning_ = false;
          return {};
        }
        // A newer status came in while this one was on its way: it goes
        // next, with a fresh set of attempts.
        current = client.senderData_;
        generation = client.senderGeneration_;
        client.ResetAttempt = false;
        pause = std::chrono::milliseconds(1000);
        // The loop's increment makes this 0, so the newer status gets all attempts.
        n = -1;
        continue;
      }
      Log().Warnf("Failed to send status (attempt {})", n + 1);
      if (n < attempts - 1) {
        // The sleep is false when the program stops; the run then ends with the same error as
        // after the last attempt.
        if (!deps.sleep(std::min(pause, kMaxPause))) break;
        if (client.ResetAttempt.exchange(false)) {
          Log().Infof("New request trigger the reset attempt, attempt set to 0, clientID: {}", id);
          std::lock_guard lock(client.senderMu_);
          current = client.senderData_;
          generation = client.senderGeneration_;
          pause = std::chrono::milliseconds(1000);
          n = 0;
        }
        // The pauses run 1, 2, 4 and so on to 256 s, then stay at 300 s, as 512 is above the cap.
        pause = std::min(pause * 2, kMaxPause);
      }
    }
    std::lock_guard lock(client.senderMu_);
    client.senderRunning_ = false;
    return std::unexpected("failed to send data after max retries");
  }
};

std::expected<void, std::string> SendWithRetry(Client& client, const std::string& id, const std::string& data,
                                               const SenderDeps& deps) {
  return StatusSender::Run(client, id, data, deps);
}

}  // namespace lwm2m::app
