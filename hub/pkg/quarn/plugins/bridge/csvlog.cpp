/*
 * Takes broker events into a bounded queue and lets one worker thread write them out as CSV
 * records, log lines or standard output. Publish carries out commands on the caller's thread and
 * then queues the event; Worker filters by topic, gathers a batch and hands it to writeToLog,
 * which may rotate and prune the file first. The settings are shared: readers copy them under
 * configMu_, and a reload replaces them. fileMu_ keeps writes and rotations apart, and is taken
 * before configMu_ where both are held.
 */
#include "hub/pkg/quarn/plugins/bridge/csvlog.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hub/pkg/quarn/plugins/bridge/csv_writer.hpp"
#include "hub/pkg/quarn/plugins/common/common.hpp"

namespace hub::quarn::bridge {

namespace {

constexpr std::int64_t kDefaultInterval = 10;

std::string LocalTime(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Whether a path names something; one whose test fails for another reason
// than absence is taken as there.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A variable that names an absent file is passed over, and the two relative paths are tried in
// turn.
std::optional<std::string> FindSettingsFile() {
  if (const char* env = std::getenv("CSVLOGCONFFILE"); env != nullptr && Exists(env)) return std::string(env);
  for (const char* path : {"./plugins/csvlog/csvlogconfig.json", "csvlogconfig.json"}) {
    if (Exists(path)) return std::string(path);
  }
  return std::nullopt;
}

// Fills a fresh record from the settings text; false when it is not such a
// record (the filters it gave are kept all the same).
bool ParseSettings(const std::string& text, csvBridgeConfig& out) {
  // Starts from zeros, not from the defaults: a file with only fileName leaves LogFileMaxSizeMB
  // and LogFileMaxFiles at 0, which turns size rotation and pruning off.
  out = csvBridgeConfig{"", 0, 0, 0, "", {}};
  auto json = plugins::ParseJSON(text);
  if (json.is_discarded() || !json.is_object()) return false;
  bool ok = true;
  const std::pair<const char*, std::string*> texts[] = {{"fileName", &out.FileName},
                                                        {"commandTopic", &out.CommandTopic}};
  // A wrong type marks the record as bad but reading goes on, so that the filters further down are
  // still collected.
  for (const auto& [key, field] : texts) {
    if (!plugins::TakeText(json, key, *field)) ok = false;
  }
  const std::pair<const char*, std::int64_t*> numbers[] = {{"logFileMaxSizeMB", &out.LogFileMaxSizeMB},
                                                           {"logFileMaxFiles", &out.LogFileMaxFiles},
                                                           {"writeIntervalSecs", &out.WriteIntervalSecs}};
  for (const auto& [key, field] : numbers) {
    const auto* v = plugins::FindKey(json, key);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_number_integer()) {
      *field = v->get<std::int64_t>();
    } else {
      ok = false;
    }
  }
  if (const auto* v = plugins::FindKey(json, "filters"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return false;
    for (const auto& f : *v) {
      // Filters before the bad one stay: ["a",5,"b"] leaves "a" and fails.
      if (!f.is_string()) return false;
      out.Filters.push_back(f.get<std::string>());
    }
  }
  return ok;
}

std::string Render(const Elements& e) {
  return LocalTime(static_cast<std::time_t>(e.Timestamp), "%Y-%m-%dT%H:%M:%S");
}

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

csvBridgeConfig LoadCSVLogConfig(const logger::LoggerPtr& log) {
  csvBridgeConfig config{"", 0, 0, 0, "", {}};
  bool ok = false;
  if (auto path = FindSettingsFile()) {
    log->Info("Trying to load config file from " + *path);
    std::string text;
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
      log->Info("Read config file error: ", {logger::Error(fmt::format("open {}: {}", *path, ErrnoText()))});
    } else {
      std::ostringstream buf;
      buf << in.rdbuf();
      text = buf.str();
    }
    // A file that could not be read leaves the text empty, which is no JSON object, so the
    // defaults follow.
    ok = ParseSettings(text, config);
  }
  if (!ok || config.FileName.empty()) {
    log->Warn("Unable to load csvlog config file, so using default settings");
    csvBridgeConfig defaults;
    // Filters from a rejected file still apply, so a bad number elsewhere does not turn filtering
    // off.
    defaults.Filters = std::move(config.Filters);
    return defaults;
  }
  return config;
}

csvLog::csvLog(csvBridgeConfig config, logger::LoggerPtr log)
    : log_(std::move(log)), config_(std::move(config)) {
  // Started in the body, when the queue, locks and settings the thread uses exist.
  worker_ = std::jthread([this](std::stop_token stop) { Worker(stop); });
}

csvLog::~csvLog() {
  // The stop request wakes the worker from either of its waits; assigning an empty thread then
  // joins it.
  worker_.request_stop();
  worker_ = {};
}

csvBridgeConfig csvLog::Settings() const {
  std::shared_lock lock(configMu_);
  return config_;
}

// No path returns an error, and the value is false each time. A command is also queued as an
// event, after it has been carried out.
std::expected<bool, std::string> csvLog::Publish(const Elements& e) {
  std::string commandTopic;
  std::string fileName;
  {
    // Copied so that the shared lock is released before a reload below takes the same mutex
    // exclusively; holding it would deadlock this thread.
    std::shared_lock lock(configMu_);
    commandTopic = config_.CommandTopic;
    fileName = config_.FileName;
  }
  if (fileName == "{NULL}") return false;
  // Settings without a command topic take no commands: the events without a
  // topic (connect, disconnect) are none.
  if (!commandTopic.empty() && e.Topic == commandTopic) {
    log_->Info("CSVLOG Command Received");
    if (e.Payload == "RELOADCONFIG") {
      // The file is read before the lock is taken, so other readers wait only for the assignment.
      // The worker uses the new settings from its next event or write on.
      auto fresh = LoadCSVLogConfig(log_);
      std::unique_lock lock(configMu_);
      config_ = std::move(fresh);
    } else if (e.Payload == "ROTATEFILE") {
      (void)rotateLog(true);
    } else if (e.Payload == "ROTATEFILENOPRUNE") {
      (void)rotateLog(false);
    }
  }
  {
    std::unique_lock lock(queueMu_);
    room_.wait(lock, [&] { return queue_.size() < kQueueSize; });
    queue_.push_back(e);
  }
  queued_.notify_one();
  return false;
}

// Takes at most one event per round. The batch is local to this thread and needs no lock; due has
// a meaning only while the batch holds something.
void csvLog::Worker(std::stop_token stop) {
  log_->Info("Running CSVLog worker");
  std::vector<Elements> batch;
  std::chrono::steady_clock::time_point due;
  auto flush = [&] {
    if (auto written = writeToLog(batch); !written) {
      log_->Warn("Trouble writing to CSV Log", {logger::Error(written.error())});
    }
    batch.clear();
  };
  while (!stop.stop_requested()) {
    std::optional<Elements> event;
    {
      std::unique_lock lock(queueMu_);
      auto ready = [&] { return !queue_.empty(); };
      // An empty batch has no deadline, so this wait ends only with an event or a stop request.
      if (batch.empty()) {
        queued_.wait(lock, stop, ready);
      } else {
        queued_.wait_until(lock, stop, due, ready);
      }
      if (!queue_.empty()) {
        event = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (event) {
      room_.notify_one();
      auto settings = Settings();
      bool keep = settings.Filters.empty() ||
                  std::any_of(settings.Filters.begin(), settings.Filters.end(),
                              [&](const std::string& f) { return topicMatch(event->Topic, f); });
      if (keep) {
        if (batch.empty()) {
          std::int64_t interval =
              settings.WriteIntervalSecs > 0 ? settings.WriteIntervalSecs : kDefaultInterval;
          // The first event sets the deadline and later ones do not move it, so a steady stream
          // cannot put the write off: with an interval of 10 s, an event taken at 0 s is written
          // at about 10 s.
          due = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
        }
        batch.push_back(std::move(*event));
        if (batch.size() >= kMaxBatch) flush();
      }
    }
    // Checked after every round, not only after a timeout, since a busy queue may never let the
    // wait time out.
    if (!batch.empty() && std::chrono::steady_clock::now() >= due) flush();
  }
}

std::expected<void, std::string> csvLog::writeToLog(const std::vector<Elements>& batch) {
  auto settings = Settings();
  const std::string& fileName = settings.FileName;
  if (fileName == "{LOG}" || fileName == "{STDOUT}") {
    std::string out;
    for (const auto& e : batch) {
      std::string line =
          fmt::format("{} {} {} {} {} {}", Render(e), e.ClientID, e.Username, e.Action, e.Topic, e.Payload);
      if (fileName == "{LOG}") {
        log_->Info(line);
      } else {
        out += line;
        out += '\n';
      }
    }
    if (!out.empty()) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
    return {};
  }

  std::string records;
  for (const auto& e : batch) {
    std::string time = Render(e);
    const std::string_view fields[] = {time, e.ClientID, e.Username, e.Action, e.Topic, e.Payload};
    AppendCsvRecord(records, fields);
  }

  std::lock_guard lock(fileMu_);
  struct stat st {};
  std::int64_t sizeMB = 0;
  // A file that does not exist yet takes this branch: the size stays 0, nothing is rotated, and
  // the open below creates it.
  if (::stat(fileName.c_str(), &st) != 0) {
    log_->Warn("Could not get CSVLog info. Received Err " +
               fmt::format("stat {}: {}", fileName, ErrnoText()));
  } else {
    // Whole MiB, rounded down: with a limit of 1, 2097151 bytes count as 1 and stay, 2097152 count
    // as 2 and rotate.
    sizeMB = static_cast<std::int64_t>(st.st_size / 1048576);
  }
  if (settings.LogFileMaxSizeMB != 0 && sizeMB > settings.LogFileMaxSizeMB) {
    // Going on into the old file when it cannot be renamed.
    if (auto rotated = RotateLocked(settings, true); !rotated) {
      log_->Warn("Unable to rotate outputfile", {logger::Error(rotated.error())});
    }
  }
  // The log holds payloads: readable by its owner only.
  int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_->Warn("Could not open CSV Log file to write", {logger::Error(ErrnoText())});
    return std::unexpected("Could not write to CSV Log File");
  }
  std::size_t done = 0;
  // write may take only a part or be interrupted by a signal; done marks how far the records have
  // got.
  while (done < records.size()) {
    ssize_t n = ::write(fd, records.data() + done, records.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_->Warn("Could not write msg to CSV Log", {logger::Error(ErrnoText())});
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

std::expected<void, std::string> csvLog::rotateLog(bool prune) {
  std::lock_guard lock(fileMu_);
  return RotateLocked(Settings(), prune);
}

// The caller must hold fileMu_, which is not recursive; writeToLog calls this instead of rotateLog
// because it already has the lock.
std::expected<void, std::string> csvLog::RotateLocked(const csvBridgeConfig& settings, bool prune) {
  const std::string& fileName = settings.FileName;
  std::size_t slash = fileName.rfind('/');
  std::size_t dot = fileName.rfind('.');
  // A dot counts as the extension only after the last slash: "/var/log/csvlog.log" splits before
  // ".log", "/var/log.d/events" at its end.
  std::size_t split =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : fileName.size();
  std::string rotated = fileName.substr(0, split) + "-" + LocalTime(std::time(nullptr), "%Y%m%dT%H%M%S") +
                        fileName.substr(split);
  // Never over a file rotated earlier in the same second: that one would be lost.
  if (::renameat2(AT_FDCWD, fileName.c_str(), AT_FDCWD, rotated.c_str(), RENAME_NOREPLACE) != 0) {
    // Where the file system or kernel lacks the no-replace rename, a hard link and an unlink do
    // the work; link also fails when the target exists, so the rule holds there too.
    bool unsupported = errno == EINVAL || errno == ENOSYS;
    if (!unsupported || ::link(fileName.c_str(), rotated.c_str()) != 0 || ::unlink(fileName.c_str()) != 0) {
      return std::unexpected(fmt::format("rename {} {}: {}", fileName, rotated, ErrnoText()));
    }
  }
  int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  if (prune) return PruneFiles(settings);
  return {};
}

std::expected<void, std::string> csvLog::logFilePrune() { return PruneFiles(Settings()); }

// Finds rotated files by the prefix RotateLocked gives them and deletes the oldest until
// LogFileMaxFiles remain. The active file does not match, as its name lacks the dash after the
// stem.
std::expected<void, std::string> csvLog::PruneFiles(const csvBridgeConfig& settings) {
  if (settings.LogFileMaxFiles == 0) return {};
  const std::string& fileName = settings.FileName;
  std::size_t slash = fileName.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
  std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  // Without a dot rfind gives npos, the largest value, and min falls back to the whole name.
  std::string prefix = base.substr(0, std::min(base.size(), base.rfind('.'))) + "-";
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("open {}: {}", dir, ec.message()));
  // On an error increment turns the iterator into the end, so the loop stops and the check after
  // it reports the error.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  if (ec) return std::unexpected(fmt::format("readdir {}: {}", dir, ec.message()));
  auto count = static_cast<std::int64_t>(names.size());
  if (count < settings.LogFileMaxFiles) return {};
  std::printf("Found %lld files\n", static_cast<long long>(count));
  std::fflush(stdout);
  // The stamp has a fixed width and runs from year to second, so text order is age order and the
  // oldest come first.
  std::sort(names.begin(), names.end());
  for (std::int64_t i = 0; i < count - settings.LogFileMaxFiles; ++i) {
    std::string path = dir + "//" + names[static_cast<std::size_t>(i)];
    log_->Info("Pruning logfile " + path);
    if (::unlink((dir + "/" + names[static_cast<std::size_t>(i)]).c_str()) != 0) {
      log_->Warn("Could not delete file " + path);
    }
  }
  return {};
}

std::shared_ptr<BridgeMQ> InitCSVLog() {
  auto log = plugins::SharedLogger()->Named("bridge");
  log->Info("Trying to init CSVLOG");
  auto config = LoadCSVLogConfig(log);
  return std::make_shared<csvLog>(std::move(config), std::move(log));
}

}  // namespace hub::quarn::bridge
