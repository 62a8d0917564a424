#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/pkg/quarn/logger/logger.hpp"
#include "hub/pkg/quarn/plugins/bridge/bridge.hpp"

namespace hub::quarn::bridge {

struct csvBridgeConfig {
  std::string FileName = "/var/log/csvlog.log";  // a path, "{NULL}", "{LOG}" or "{STDOUT}"
  std::int64_t LogFileMaxSizeMB = 1;             // 0: never rotated
  std::int64_t LogFileMaxFiles = 4;              // 0: all kept
  std::int64_t WriteIntervalSecs = 10;           // 0 or less: the default
  std::string CommandTopic = "CSVLOG/command";
  std::vector<std::string> Filters;  // empty: every event
};

// The settings from $CSVLOGCONFFILE, ./plugins/csvlog/csvlogconfig.json or
// ./csvlogconfig.json, whichever exists first; the defaults when there is
// none, it cannot be parsed or it names no file.
csvBridgeConfig LoadCSVLogConfig(const logger::LoggerPtr& log);

// Writes the broker's client events to a CSV file (or the log, or standard
// output), in batches: one task writes a batch when it holds kMaxBatch
// events or WriteIntervalSecs after its first event. Publish waits while
// kQueueSize events are queued for that task.
class csvLog final : public BridgeMQ {
 public:
  static constexpr std::size_t kQueueSize = 200;
  static constexpr std::size_t kMaxBatch = 1000;

  csvLog(csvBridgeConfig config, logger::LoggerPtr log);
  ~csvLog() override;

  std::expected<bool, std::string> Publish(const Elements& e) override;

  // Renames the file to <stem>-YYYYMMDDTHHMMSS<extension> and starts an empty
  // one; with prune, keeps the newest LogFileMaxFiles of the renamed ones.
  std::expected<void, std::string> rotateLog(bool prune);
  std::expected<void, std::string> writeToLog(const std::vector<Elements>& batch);
  std::expected<void, std::string> logFilePrune();

 private:
  void Worker(std::stop_token stop);
  csvBridgeConfig Settings() const;
  // Under fileMu_.
  std::expected<void, std::string> RotateLocked(const csvBridgeConfig& settings, bool prune);
  std::expected<void, std::string> PruneFiles(const csvBridgeConfig& settings);

  logger::LoggerPtr log_;
  mutable std::shared_mutex configMu_;  // guards config_
  csvBridgeConfig config_;

  std::mutex queueMu_;  // guards queue_
  std::condition_variable_any queued_;
  std::condition_variable_any room_;
  std::deque<Elements> queue_;

  std::mutex fileMu_;  // one writer or rotation of the file at a time

  std::jthread worker_;  // last: stops before the members it uses go
};

// The plug-in as the broker configuration names it, with the settings found
// by LoadCSVLogConfig.
std::shared_ptr<BridgeMQ> InitCSVLog();

}  // namespace hub::quarn::bridge
