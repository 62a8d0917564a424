/*
 * Keeps the event log's settings as one record in memory and one JSON file on disk, and lets a
 * change through only when it passes the field rules and the disk-derived size limit. Init must
 * run first: it picks file values or defaults, measures the disk, puts the record in place and
 * then sends it through Set, which also rewrites the file. Set validates, swaps the record under
 * the mutex, saves outside it and rolls back on failure. Encoding, decoding and validation are
 * free functions that touch no shared state.
 */
#include "hub/runtime/eventlog/retention.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/json/encode.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::eventlog {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Falls back to this limit when the disk cannot be measured, so that the
// built-in size limit stays acceptable.
constexpr int64_t kUnknownDiskMaxSizeMB = 100;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// is_number covers integers and floats alike, so a refused 1.5 is reported as "number". The
// fallthrough covers null.
std::string TypeName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string Mismatch(const json& v, std::string_view key, std::string_view type) {
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(v), key, type);
}

// Null counts as "not given" and leaves out untouched. A float such as 3.0 is refused even though
// its value is whole.
std::expected<void, std::string> ReadInt(const json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes the integer
  // test. Without the second check it would turn negative in the conversion to int64_t.
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    return std::unexpected(Mismatch(v, key, "int64"));
  }
  out = v.get<int64_t>();
  return {};
}

std::string RuleError(std::string_view field, std::string_view tag) {
  return fmt::format("Key: 'Configuration.{0}' Error:Field validation for '{0}' failed on the '{1}' tag",
                     field, tag);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file and in replies. The tests compare the text exactly.
std::string EncodeConfiguration(const Configuration& c) {
  nlohmann::ordered_json out;
  out["desiredDiskCacheSizeMB"] = c.DesiredDiskCacheSizeMB;
  out["maxSizeMB"] = c.MaxSizeMB;
  out["enableTimeToLive"] = c.EnableTimeToLive;
  out["timeToLiveDay"] = c.TimeToLiveDay;
  out["reachThresholdPolicy"] = c.ReachThresholdPolicy;
  out["alertThreshold"] = c.AlertThreshold;
  return common::json::Encode(out);
}

// Unknown keys are skipped without an error. The first value of a wrong type ends the decoding and
// is named in the error.
std::expected<void, std::string> DecodeConfiguration(std::string_view text, Configuration& c) {
  // The last argument turns exceptions off, so bad text gives a discarded value that the next line
  // tests.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("invalid character in JSON text");
  // A bare null is accepted and changes nothing, in the same way as a null field.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return std::unexpected(Mismatch(doc, "configuration", "Configuration"));
  // Work goes into a copy, so an error halfway leaves the caller's record as it was, without the
  // fields read before the error.
  Configuration out = c;
  for (const auto& [key, value] : doc.items()) {
    std::expected<void, std::string> r;
    if (EqualsIgnoreCase(key, "desiredDiskCacheSizeMB")) {
      r = ReadInt(value, key, out.DesiredDiskCacheSizeMB);
    } else if (EqualsIgnoreCase(key, "maxSizeMB")) {
      r = ReadInt(value, key, out.MaxSizeMB);
    } else if (EqualsIgnoreCase(key, "enableTimeToLive")) {
      if (value.is_boolean()) {
        out.EnableTimeToLive = value.get<bool>();
      } else if (!value.is_null()) {
        r = std::unexpected(Mismatch(value, key, "bool"));
      }
    } else if (EqualsIgnoreCase(key, "timeToLiveDay")) {
      r = ReadInt(value, key, out.TimeToLiveDay);
    } else if (EqualsIgnoreCase(key, "reachThresholdPolicy")) {
      if (value.is_string()) {
        out.ReachThresholdPolicy = value.get<std::string>();
      } else if (!value.is_null()) {
        r = std::unexpected(Mismatch(value, key, "string"));
      }
    } else if (EqualsIgnoreCase(key, "alertThreshold")) {
      r = ReadInt(value, key, out.AlertThreshold);
    }
    if (!r) return r;
  }
  c = std::move(out);
  return {};
}

// Checks run in field order and only the first broken rule is reported. The upper bound of the
// disk cache size is not tested here, because it depends on the measured disk; Set compares it
// under the lock.
std::expected<void, std::string> ValidateConfiguration(const Configuration& c) {
  if (c.DesiredDiskCacheSizeMB < 10) return std::unexpected(RuleError("DesiredDiskCacheSizeMB", "min"));
  if (c.TimeToLiveDay < 1) return std::unexpected(RuleError("TimeToLiveDay", "min"));
  if (c.TimeToLiveDay > 30) return std::unexpected(RuleError("TimeToLiveDay", "max"));
  if (c.ReachThresholdPolicy != "rotate" && c.ReachThresholdPolicy != "stop")
    return std::unexpected(RuleError("ReachThresholdPolicy", "oneof"));
  if (c.AlertThreshold < 50) return std::unexpected(RuleError("AlertThreshold", "min"));
  if (c.AlertThreshold > 95) return std::unexpected(RuleError("AlertThreshold", "max"));
  return {};
}

std::expected<uint64_t, std::string> DiskBytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // f_bavail leaves out blocks reserved for privileged users, while used is counted from f_bfree.
  // The sum can therefore be smaller than the full size of the file system.
  uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  uint64_t used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  return free + used;
}

// Only stores its arguments. Until Init runs, current_ has MaxSizeMB 0, so Set refuses every
// record.
Settings::Settings(fs::path file, fs::path logDir, logging::LoggerPtr logger, DiskFunc disk)
    : file_(std::move(file)),
      logDir_(std::move(logDir)),
      logger_(std::move(logger)),
      disk_(std::move(disk)) {}

void Settings::Init() {
  std::error_code ec;
  // The error is dropped here; if the directory is still missing, the save at the end fails and is
  // logged.
  fs::create_directories(file_.parent_path(), ec);

  Configuration loaded;
  {
    // Starts from zeros instead of the defaults, so a file that lacks a required key fails
    // validation. With {"timeToLiveDay":3} the cache size stays 0, which is below 10, and the
    // whole file is ignored in favour of the defaults.
    Configuration fromFile{.DesiredDiskCacheSizeMB = 0,
                           .EnableTimeToLive = false,
                           .TimeToLiveDay = 0,
                           .ReachThresholdPolicy = "",
                           .AlertThreshold = 0};
    auto text = env::DirFS(file_.parent_path()).ReadFile(file_.filename().string());
    if (text && DecodeConfiguration(*text, fromFile) && ValidateConfiguration(fromFile)) loaded = fromFile;
  }
  auto bytes = disk_(logDir_);
  if (bytes) {
    // Half the disk in units of 1,000,000 bytes, less 20: for 1,000,000,000 bytes this is 500 - 20
    // = 480. It replaces any limit read from the file.
    loaded.MaxSizeMB = static_cast<int64_t>(*bytes / 2000000) - 20;
  } else {
    logger_->Warnf("cannot measure the disk of {}, err: {}", logDir_.string(), bytes.error());
    loaded.MaxSizeMB = kUnknownDiskMaxSizeMB;
  }
  {
    std::lock_guard lock(mutex_);
    // Must come before Set, which compares against current_.MaxSizeMB and copies it. Against the
    // initial 0, the default size of 100 would be refused.
    current_ = loaded;
  }
  logger_->Debugf("[Configurariton] config: {}", EncodeConfiguration(loaded));
  if (auto applied = Set(loaded); !applied)
    logger_->Warnf("save initialized config failed: {}", applied.error());
}

Configuration Settings::Get() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::expected<void, std::string> Settings::Set(Configuration c) {
  if (auto valid = ValidateConfiguration(c); !valid) return valid;
  Configuration previous;
  {
    std::lock_guard lock(mutex_);
    // The limit is read in the same locked section that stores the record, so the check and the
    // swap see the same value. A size equal to the limit is allowed.
    if (c.DesiredDiskCacheSizeMB > current_.MaxSizeMB)
      return std::unexpected("invalid desire disk cache size");
    previous = current_;
    c.alerted = false;
    // The caller's MaxSizeMB is overwritten, so the limit cannot be changed through Set.
    c.MaxSizeMB = current_.MaxSizeMB;
    current_ = c;
  }
  // Saving runs without the lock, so Get does not wait for the disk. Readers can see the new
  // record before it is on disk.
  if (auto saved = Save(c); !saved) {
    std::lock_guard lock(mutex_);
    // Rolls back only if the record is still the one stored above; a different one set by another
    // caller in the meantime stays.
    if (current_ == c) current_ = previous;
    return saved;
  }
  return {};
}

std::expected<void, std::string> Settings::Save(const Configuration& c) {
  std::string text = EncodeConfiguration(c);
  // Written beside the file and renamed over it: a failed write never leaves
  // a half-written settings file behind.
  fs::path tmp = file_;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, env::kFileMode);
  bool ok = fd >= 0;
  std::string why = ok ? "" : std::strerror(errno);
  for (size_t off = 0; ok && off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    // A signal interrupted the write before any byte went out, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      why = std::strerror(errno);
      break;
    }
    // write may take fewer bytes than asked, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  // close can report a delayed write error, so it counts as a failure. An earlier error keeps its
  // own reason, because why is only set while ok holds.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    why = std::strerror(errno);
  }
  if (ok && ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    logger_->Errorf("save config failed. (err: {})", why);
    return std::unexpected(std::string(kSaveFailed));
  }
  return {};
}

}  // namespace hub::eventlog
