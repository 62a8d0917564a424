/*
 * Keeps a log file near a size limit while other handles go on appending to it. Checks start in
 * two ways, from RunRotator's timer through Write and from the log writer through Appended, and
 * both reach CheckLocked with mutex_ held. A file over the limit goes through Rotate to OpenNew,
 * which copies and truncates it, and then Mill removes surplus backups. The check logs lines that
 * lead back to Appended, which is why that method only tries the lock.
 */
#include "hub/runtime/logging/rotator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <vector>

#include "hub/runtime/env/env.hpp"
#include "hub/runtime/logging/output.hpp"
#include "hub/runtime/logging/writer.hpp"

namespace hub::logging {

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// BackupName writes this format and BackupTime parses it. After a change, backups with old names
// are no longer recognised, so Mill neither counts nor removes them.
constexpr const char* kBackupTimeFormat = "%Y_%m_%d_T%H:%M:%S";

std::string Errno() { return std::strerror(errno); }

std::expected<void, std::string> CopyFile(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected("open " + from.string() + ": " + Errno());
  int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, env::kFileMode);
  if (out < 0) {
    std::string err = "open " + to.string() + ": " + Errno();
    ::close(in);
    return std::unexpected(err);
  }
  std::expected<void, std::string> result;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected("read " + from.string() + ": " + Errno());
      break;
    }
    if (n == 0) break;
    // A write may take only part of the buffer, so the rest is sent until all n bytes are out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = std::unexpected("write " + to.string() + ": " + Errno());
        break;
      }
      done += w;
    }
    // The break above leaves only the inner loop; this one ends the copy.
    if (!result) break;
  }
  // The backup has to reach the disk before success is reported, because OpenNew truncates the
  // original next.
  if (result && ::fsync(out) != 0) result = std::unexpected("sync " + to.string() + ": " + Errno());
  ::close(out);
  ::close(in);
  return result;
}

struct Backup {
  std::time_t time;
  std::filesystem::path path;
};

// The time in a backup's name, when the name is one of ours.
std::optional<std::time_t> BackupTime(const std::string& name, const std::string& prefix,
                                      const std::string& ext) {
  // The length test comes first so that prefix and extension can't overlap and the subtractions
  // can't wrap. For "application-" and ".log", names under 16 characters are refused.
  if (name.size() < prefix.size() + ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
    return std::nullopt;
  }
  std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  std::tm tm{};
  const char* end = ::strptime(middle.c_str(), kBackupTimeFormat, &tm);
  // Text left over after the time means the file isn't a backup, so
  // "application-2024_05_06_T13:07:55-old.log" is left alone.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // The stamp was made with gmtime_r, so it is read back as UTC.
  return ::timegm(&tm);
}

}  // namespace

Rotator::Rotator(std::string filename, int maxSizeMiB, int maxBackups, LoggerPtr logger, Clock now)
    : filename_(std::move(filename)),
      maxSize_(maxSizeMiB),
      maxBackups_(maxBackups),
      logger_(std::move(logger)),
      now_(std::move(now)) {}

Rotator::~Rotator() {
  if (fd_ >= 0) ::close(fd_);
}

// A setting of 0 gives 100 * 1048576 = 104857600 bytes. Widening before the multiplication keeps
// large settings from overflowing an int.
int64_t Rotator::Limit() const { return (maxSize_ == 0 ? 100 : static_cast<int64_t>(maxSize_)) * kMiB; }

std::string Rotator::BackupName(std::chrono::system_clock::time_point t) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, kBackupTimeFormat, &utc);
  return (filename_.parent_path() /
          (filename_.stem().string() + "-" + stamp + filename_.extension().string()))
      .string();
}

std::expected<size_t, std::string> Rotator::Write(size_t n) {
  std::lock_guard lock(mutex_);
  return CheckLocked(n);
}

void Rotator::Appended(size_t n) {
  // Counted before the lock is tried, so bytes arriving during a check aren't forgotten. If 500
  // come while the lock is held and 200 with the next call that gets it, that call adds 700.
  unaccounted_ += static_cast<int64_t>(n);
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return;  // counted at the next call
  const int64_t added = unaccounted_.exchange(0);
  if (!sizeKnown_) {
    // The first bytes since the start: the file's size so far, once.
    struct stat st {};
    // This size already includes the bytes just appended, so added isn't put on top. If stat
    // fails, the size stays unknown and the next call asks again.
    if (::stat(filename_.c_str(), &st) != 0) return;
    size_ = st.st_size;
    sizeKnown_ = true;
  } else {
    size_ += added;
  }
  if (size_ <= retryAt_.value_or(Limit())) return;
  // A check logs a line, which comes back here: after a failed check the
  // next one waits for another limit's worth of bytes instead of the next line.
  if (CheckLocked(0)) {
    retryAt_.reset();
  } else {
    retryAt_ = size_ + Limit();
  }
}

std::expected<size_t, std::string> Rotator::CheckLocked(size_t n) {
  const int64_t limit = Limit();
  if (static_cast<int64_t>(n) > limit) {
    return std::unexpected(fmt::format("write length {} exceeds maximum file size {}", n, limit));
  }
  if (fd_ >= 0) {
    struct stat st {};
    // Other handles do the appending, so the size is read from the file and replaces the running
    // count. If the name can't be found, the file is opened or created anew.
    if (::stat(filename_.c_str(), &st) == 0) {
      size_ = st.st_size;
      sizeKnown_ = true;
    } else if (auto opened = OpenExistingOrNew(n); !opened) {
      return std::unexpected(opened.error());
    }
  } else if (auto opened = OpenExistingOrNew(n); !opened) {
    return std::unexpected(opened.error());
  }
  if (logger_) logger_->Debugf("application log info: {}/{}", size_, limit);
  // If the open above has just rotated, size_ is 0 and a second rotation doesn't follow.
  if (size_ + static_cast<int64_t>(n) > limit) {
    if (logger_) logger_->Info("application log rotate");
    if (auto rotated = Rotate(); !rotated) return std::unexpected(rotated.error());
  }
  return 0;
}

std::expected<void, std::string> Rotator::OpenExistingOrNew(size_t n) {
  (void)Mill();
  struct stat st {};
  if (::stat(filename_.c_str(), &st) != 0) {
    // Only a missing file leads to a new one; other stat errors are reported and leave the file as
    // it is.
    if (errno == ENOENT) return OpenNew();
    return std::unexpected("error getting log file info: " + Errno());
  }
  // Reaching the limit is enough here, while CheckLocked rotates only beyond it.
  if (st.st_size + static_cast<int64_t>(n) >= Limit()) return Rotate();
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  // The old handle is given up only once the new one is open.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = st.st_size;
  sizeKnown_ = true;
  return {};
}

std::expected<void, std::string> Rotator::Rotate() {
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    // Cleared before the result is looked at, so a failed close isn't repeated on the same number
    // and the next check opens the file again.
    fd_ = -1;
    if (rc != 0) return std::unexpected(Errno());
  }
  // Mill comes second so that it counts the backup just made. Its failure is ignored, as the
  // rotation itself is done.
  if (auto opened = OpenNew(); !opened) return opened;
  (void)Mill();
  return {};
}

std::expected<void, std::string> Rotator::OpenNew() {
  std::error_code ec;
  auto dir = filename_.parent_path();
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    if (::mkdir(dir.c_str(), env::kDirMode) != 0 && errno != EEXIST) {
      return std::unexpected("can't make directories for new logfile: " + Errno());
    }
  }
  // Copy and truncation happen with every writer held off, so no line is lost.
  std::unique_lock gate(RotationGate());
  // For a file that doesn't exist yet; an existing one passes on its own permission bits.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(filename_.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    // Returning here, before the open with O_TRUNC, keeps the log whole when the copy fails.
    if (auto copied = CopyFile(filename_, BackupName(now_())); !copied) {
      return std::unexpected("can't move old logfile: " + copied.error());
    }
  }
  int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected("can't open new logfile: " + Errno());
  fd_ = fd;
  size_ = 0;
  sizeKnown_ = true;
  retryAt_.reset();
  return {};
}

std::expected<void, std::string> Rotator::Mill() {
  // Zero or less keeps all backups.
  if (maxBackups_ <= 0) return {};
  const std::string prefix = filename_.stem().string() + "-";
  const std::string ext = filename_.extension().string();
  std::vector<Backup> backups;
  std::error_code ec;
  std::filesystem::directory_iterator it(filename_.parent_path().empty() ? "." : filename_.parent_path(), ec);
  if (ec) return std::unexpected("can't read log file directory: " + ec.message());
  for (const auto& entry : it) {
    if (entry.is_directory(ec)) continue;
    std::string name = entry.path().filename().string();
    auto t = BackupTime(name, prefix, ext);
    // A compressed backup counts too, with .gz after the usual extension.
    if (!t) t = BackupTime(name, prefix, ext + ".gz");
    if (t) backups.push_back({*t, entry.path()});
  }
  if (static_cast<size_t>(maxBackups_) >= backups.size()) return {};
  // Newest first, so the names met after the first maxBackups_ are the ones to remove.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<std::string> kept;
  std::expected<void, std::string> result;
  for (const auto& b : backups) {
    std::string name = b.path.filename().string();
    // A backup and its .gz form share one name and count once. With 2 to keep, T3.log, T3.log.gz
    // and T2.log stay, and T1.log is the third name and goes.
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(name);
    if (kept.size() > static_cast<size_t>(maxBackups_)) {
      // One failed removal doesn't stop the others, and the first error is the one reported. A
      // file that is already gone is no error.
      if (!std::filesystem::remove(b.path, ec) && ec && result) result = std::unexpected(ec.message());
    }
  }
  return result;
}

void RunRotator(const LoggerPtr& logger, std::stop_token stop, int maxSizeMiB, int maxBackups,
                std::chrono::seconds interval) {
  // Shared with the callback below, which holds its own reference, so the rotator exists as long
  // as the callback does.
  auto rotator = std::make_shared<Rotator>(LogFilePath(), maxSizeMiB, maxBackups, logger);
  auto watch = LineWriter::Process().WatchFile(LogFilePath(), [rotator](size_t n) { rotator->Appended(n); });
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  for (;;) {
    // The predicate is always false, so a stray wake-up doesn't start a check: the wait ends after
    // the interval or on a stop request. The first timed check comes a full interval after the
    // start; until then Appended covers growth.
    cv.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) return;
    (void)rotator->Write(0);  // a failed check is tried again at the next one
  }
}

}  // namespace hub::logging
