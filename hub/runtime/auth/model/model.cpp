/*
 * Shared state and helpers for access control: a configuration section, a set of directories, JSON
 * forms of the account records, time and number parsing, and whole-file writes. The section and
 * the directories sit behind one mutex and the log sink behind another; the getters return copies,
 * so no caller holds a reference into guarded state. VersionedFile::Write adds a version check on
 * top of WriteFileAtomic, which makes the directories, fills a temporary file and renames it.
 * Failures of parsing and of file writes come back as texts in std::expected for the caller to
 * report.
 */
#include "hub/runtime/auth/model/model.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "hub/runtime/bootstrap/service.hpp"

namespace hub::auth::model {

namespace {

std::mutex stateMutex;  // guards section and dirs
std::optional<confmap::ConfMap> section;
// Absent until the first AuthDirs or SetAuthDirs; the absence is what makes AuthDirs create the
// directories.
std::optional<env::Dir> dirs;

std::mutex sinkMutex;  // guards sink
PlainLogSink sink;

// The error number is passed in rather than read from errno here, because callers that close or
// unlink first must save it before those calls can change it.
std::string ErrnoText(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// Makes each prefix in turn: "/a/b" tries "/", "/a", then "/a/b". EEXIST counts as success, so
// existing directories, or ones another process makes at the same moment, are fine. A plain file
// as the last part passes too, and the caller's open then fails on it.
std::expected<void, std::string> MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), env::kDirMode) != 0 && errno != EEXIST) {
      return std::unexpected(ErrnoText("mkdir", built, errno));
    }
  }
  return {};
}

// Takes exactly n decimal digits off the front of s. On failure both s and out stay as they were;
// a sign or a space is a failure. Callers here pass 2 or 4, so v cannot overflow.
bool Digits(std::string_view& s, size_t n, int64_t& out) {
  if (s.size() < n) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

// Consumes the character only when it matches, which lets ParseTime chain steps with || and try
// alternatives such as 'T' and 't' on the same position.
bool Take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2;
  // Division truncates towards zero; taking 399 off a negative year makes it round down, so yoe
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 -
  // 719468 gives 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

void LoadDefaultConf(const bootstrap::ServiceRoot& root) {
  auto [conf, found] = root.GetConfMap().GetConfMap("authManager");
  // A missing section is stored as an empty ConfMap, so loading again replaces what was kept
  // before instead of leaving it.
  SetDefaultConf(found ? std::move(conf) : confmap::ConfMap());
}

void SetDefaultConf(confmap::ConfMap conf) {
  std::lock_guard lock(stateMutex);
  section = std::move(conf);
}

confmap::ConfMap DefaultConf() {
  std::lock_guard lock(stateMutex);
  return section ? *section : confmap::ConfMap();
}

// Two threads may both find dirs empty and both call NewDir. The second lock decides: the first
// result stored is kept, a later one is dropped, and both callers return the same directories.
env::Dir AuthDirs() {
  {
    std::lock_guard lock(stateMutex);
    if (dirs) return *dirs;
  }
  env::Dir made = env::NewDir("authManager");  // makes directories: not under the lock
  std::lock_guard lock(stateMutex);
  // Checked again because another AuthDirs or a SetAuthDirs may have stored a value while the lock
  // was free; that value must win.
  if (!dirs) dirs = std::move(made);
  return *dirs;
}

void SetAuthDirs(env::Dir d) {
  std::lock_guard lock(stateMutex);
  dirs = std::move(d);
}

// Writes the map URLsBody, not the stored text in URLs, so a record with only URLs filled gives an
// empty "urls" object. The keys come out in the map's sorted order.
void to_json(nlohmann::ordered_json& j, const Permission& p) {
  nlohmann::ordered_json urls = nlohmann::ordered_json::object();
  for (const auto& [k, v] : p.URLsBody) urls[k] = v;
  j = nlohmann::ordered_json{{"id", p.ID}, {"name", p.Name}, {"urls", std::move(urls)}};
}

void to_json(nlohmann::ordered_json& j, const RoleUser& u) {
  j = nlohmann::ordered_json::object();
  j["id"] = u.ID;
  j["name"] = u.Name ? nlohmann::ordered_json(*u.Name) : nlohmann::ordered_json();
}

// An id of 0 means none was given and is left out. Absent users become null while an empty list
// becomes [], so readers can tell the two apart.
void to_json(nlohmann::ordered_json& j, const Role& r) {
  j = nlohmann::ordered_json::object();
  if (r.ID != 0) j["id"] = r.ID;
  j["name"] = r.Name;
  j["description"] = r.Description ? nlohmann::ordered_json(*r.Description) : nlohmann::ordered_json();
  // Unlike users, absent and empty permissions look the same: the key is missing in both cases.
  if (r.PermissionsBody && !r.PermissionsBody->empty()) j["permissions"] = *r.PermissionsBody;
  if (r.Users) {
    j["users"] = nlohmann::ordered_json::array();
    for (const auto& u : *r.Users) j["users"].push_back(u);
  } else {
    j["users"] = nullptr;
  }
}

void to_json(nlohmann::ordered_json& j, const User& u) {
  // A default-constructed ordered_json is null, so absent texts keep their key with a null value.
  auto text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  };
  j = nlohmann::ordered_json::object();
  j["id"] = u.ID;
  j["createdAt"] = FormatTime(u.CreatedAt);
  j["name"] = text(u.Name);
  j["email"] = text(u.Email);
  j["description"] = text(u.Description);
  if (u.Roles) {
    j["roles"] = nlohmann::ordered_json::array();
    for (const auto& r : *u.Roles) j["roles"].push_back(r);
  } else {
    j["roles"] = nullptr;
  }
  j["isActive"] = u.IsActive ? nlohmann::ordered_json(*u.IsActive) : nlohmann::ordered_json();
  j["passwordChangedAt"] = u.ChangedPasswordAt ? nlohmann::ordered_json(FormatTime(*u.ChangedPasswordAt))
                                               : nlohmann::ordered_json();
  if (!u.Flag.empty()) j["flag"] = u.Flag;
}

// Missing or null keys leave the member empty, and unknown keys are ignored. Access values are
// checked only for being strings, and URLs is not filled, so a caller that stores the record must
// set it.
std::expected<Permission, std::string> PermissionFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("permission must be an object");
  Permission p;
  auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return std::unexpected(fmt::format("permission {} must be a string", key));
    out = it->get<std::string>();
    return {};
  };
  if (auto ok = text("id", p.ID); !ok) return std::unexpected(ok.error());
  if (auto ok = text("name", p.Name); !ok) return std::unexpected(ok.error());
  if (auto it = j.find("urls"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected("permission urls must be an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return std::unexpected("permission urls must map to texts");
      p.URLsBody[k] = v.get<std::string>();
    }
  }
  return p;
}

// A leading '-' is accepted, a '+' or a space is not. "12x" stops before the x and so gives
// nullopt, as does a number beyond 64 bits.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string FormatTime(TimePoint t) {
  // Floor rather than a cast, so that a time before 1970 still has a fraction from 0 up to one
  // second: -0.25 s becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    // Drops trailing zeros: 500000000 becomes "5". The fraction is not zero here, so at least one
    // digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is taken off first because / and % on a negative offset would put a minus into both
  // fields. 28800 seconds gives "+08:00".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset % 3600) / 60);
}

// Eats the text from the left through s; each step relies on the one before having removed its
// part, so the order of the checks is the grammar. Second 60 is let through for leap seconds and
// counts as the first second of the next minute.
std::expected<TimePoint, std::string> ParseTime(std::string_view text) {
  // Quotes text, not s, so the message shows the whole input however much has been consumed.
  auto fail = [&] { return std::unexpected("cannot parse \"" + std::string(text) + "\" as RFC 3339 time"); };
  std::string_view s = text;
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, nanos = 0;
  if (!Digits(s, 4, y) || !Take(s, '-') || !Digits(s, 2, mo) || !Take(s, '-') || !Digits(s, 2, d))
    return fail();
  if (!Take(s, 'T') && !Take(s, 't')) return fail();
  if (!Digits(s, 2, h) || !Take(s, ':') || !Digits(s, 2, mi) || !Take(s, ':') || !Digits(s, 2, sec))
    return fail();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return fail();
  if (Take(s, '.')) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return fail();
    // Pads or cuts the fraction to nine digits: "5" becomes 500000000, and digits after the ninth
    // are dropped without rounding.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[i] - '0' : 0);
    s.remove_prefix(n);
  }
  int64_t offset = 0;
  if (Take(s, 'Z') || Take(s, 'z')) {
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    int64_t oh = 0, om = 0;
    if (!Digits(s, 2, oh) || !Take(s, ':') || !Digits(s, 2, om)) return fail();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail();
  }
  if (!s.empty()) return fail();
  // The offset is subtracted to reach UTC: 06:13:20+08:00 is 22:13:20 of the day before.
  int64_t epoch = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(epoch) +
                                                                   std::chrono::nanoseconds(nanos)));
}

// Both bounds are allowed values; nullopt means the value is in range.
std::optional<std::string> CheckRange(std::string_view field, int64_t value, int64_t min, int64_t max) {
  if (value < min) return fmt::format("field \"{}\" must be at least {}", field, min);
  if (value > max) return fmt::format("field \"{}\" must be at most {}", field, max);
  return std::nullopt;
}

// Readers see either the old content or the new, since the target is touched only by the rename.
// The temporary name is fixed, so writers of the same file must take turns, as
// VersionedFile::Write makes its callers do.
std::expected<void, std::string> WriteFileAtomic(const std::filesystem::path& file, std::string_view bytes) {
  if (file.has_parent_path()) {
    if (auto made = MakeDirs(file.parent_path()); !made) return made;
  }
  // Beside the target, because rename cannot cross file systems.
  std::filesystem::path temp = file;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, env::kFileMode);
  if (fd < 0) return std::unexpected(ErrnoText("open", temp, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written; try the same bytes again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(ErrnoText("write", temp, err));
    }
    done += static_cast<size_t>(n);
  }
  // The mode is that of a new file even when an older one had another.
  if (::fchmod(fd, env::kFileMode) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ErrnoText("write", temp, err));
  }
  // Close can still report a failed write, so the rename waits for its result.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ErrnoText("close", temp, err));
  }
  // Comes after fsync, so the final name does not point at content that has yet to reach the disk.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ErrnoText("rename", file, err));
  }
  return {};
}

std::expected<std::string, std::string> ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(ErrnoText("open", file, errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected("read " + file.string() + ": I/O error");
  return out.str();
}

std::expected<void, std::string> VersionedFile::Write(uint64_t version, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // An equal version is written again; only a smaller one is skipped.
  if (version < written_) return {};
  auto written = WriteFileAtomic(file_, bytes);
  // A failed write leaves written_ alone, so the same version can be tried again.
  if (written) written_ = version;
  return written;
}

void PlainLog(std::string_view message) {
  PlainLogSink current;
  {
    std::lock_guard lock(sinkMutex);
    // Copied so that the sink runs without the lock: it may itself call PlainLog or
    // SetPlainLogSink without deadlock. A sink being replaced may therefore still be running when
    // SetPlainLogSink returns.
    current = sink;
  }
  if (current) {
    current(message);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently, as there is nowhere left to report a failure of standard error.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

PlainLogSink SetPlainLogSink(PlainLogSink next) {
  std::lock_guard lock(sinkMutex);
  return std::exchange(sink, std::move(next));
}

}  // namespace hub::auth::model
