/*
 * Turns log calls into single JSON lines and passes them to a sink or to the process's stderr
 * writer. Log checks the level, samples, builds the line in a local string and hands it to
 * Core::Write in one piece. Loggers made by Named share one Core, and with it the level, clock,
 * sink and counters, while each NewLogger call starts a fresh Core. Field values are formatted
 * before Log runs, even for lines that are then dropped.
 */
#include "hub/pkg/quarn/logger/logger.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "hub/pkg/quarn/logger/stderr_writer.hpp"

namespace hub::quarn::logger {

namespace {

constexpr std::uint64_t kFirst = 100;          // lines per second and message written in full
constexpr std::uint64_t kThereafter = 100;     // then every this many
constexpr std::int64_t kTick = 1'000'000'000;  // ns
constexpr std::size_t kSlots = 1024;           // counters per level

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

// A JSON string: quotes, backslashes and control characters escaped, bytes
// that are not UTF-8 replaced by U+FFFD, so no text can break its line.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++p;
      continue;
    }
    // The lead byte gives the sequence length, 0 if it cannot start one. For C3 A9 the length is
    // 2: code starts as 3 and becomes 3 << 6 | 0x29, which is 0xE9.
    std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Checked before the loop, so a sequence cut off at the end of the text is not read past it.
    bool valid = length != 0 && static_cast<std::size_t>(end - p) >= length;
    std::uint32_t code = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t i = 1; valid && i < length; ++i) {
      valid = (p[i] & 0xC0) == 0x80;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Smallest code each length may carry, indexed by length: C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kMin[length] && !(code >= 0xD800 && code <= 0xDFFF) && code <= 0x10FFFF;
    if (!valid) {
      // Only one byte is skipped, so a cut-off E2 82 gives two replacements, and an ordinary
      // character after a bad byte is kept.
      out += "\\ufffd";
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  out += '"';
}

// "2024-05-01T13:45:30.123+0800" in the local zone ("Z" for UTC). The zone
// lookup takes glibc's lock; a thread does it once a second.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point now) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char prefix[32];
  thread_local std::string zone;
  auto since = now.time_since_epoch();
  // Rounding down, not toward zero, keeps the milliseconds within 0 to 999 for times before 1970
  // too.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  if (t != cachedSecond) {
    std::tm local{};
    localtime_r(&t, &local);
    std::strftime(prefix, sizeof prefix, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;  // minutes east of UTC
    if (offset == 0) {
      zone = "Z";
    } else {
      long magnitude = offset < 0 ? -offset : offset;
      // An offset of -330 minutes gives '-', 330 / 60 = 5 and 330 % 60 = 30, written -0530. The
      // zone is cached with the second, so a changed TZ shows only once the second differs.
      zone = fmt::format("{}{:02}{:02}", offset < 0 ? '-' : '+', magnitude / 60 % 100, magnitude % 60);
    }
    cachedSecond = t;
  }
  fmt::format_to(std::back_inserter(out), "{}.{:03}{}", prefix, millis, zone);
}

// "dir/file.cpp:42": the last directory and the file name of the call.
void AppendCaller(std::string& out, const std::source_location& where) {
  std::string_view file = where.file_name();
  std::size_t slash = file.rfind('/');
  // The test slash > 0 keeps slash - 1 from wrapping around. /src/logger/logger.cpp becomes
  // logger/logger.cpp; a path with a single slash stays whole.
  if (slash != std::string_view::npos && slash > 0) {
    std::size_t dir = file.rfind('/', slash - 1);
    file.remove_prefix(dir == std::string_view::npos ? 0 : dir + 1);
  }
  out += '"';
  out += file;
  fmt::format_to(std::back_inserter(out), ":{}\"", where.line());
}

}  // namespace

struct Logger::Core {
  struct Counter {
    // End of the current window in nanoseconds since the epoch; 0 lets the first line open one.
    std::atomic<std::int64_t> resetAt{0};
    std::atomic<std::uint64_t> count{0};
  };

  Level lowest;
  std::function<void(std::string_view)> sink;
  std::function<std::chrono::system_clock::time_point()> now;
  // One row per Level, indexed by its numeric value, so a new level needs another row.
  std::array<std::array<Counter, kSlots>, 5> counters;

  // Whether the line passes the sampling; counters are shared by every
  // logger made from this core, without a lock. Two messages that hash to
  // one slot share their count.
  bool Sample(Level level, std::string_view msg, std::chrono::system_clock::time_point at) {
    Counter& counter = counters[static_cast<std::size_t>(level)][std::hash<std::string_view>{}(msg) % kSlots];
    std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    std::uint64_t n;
    std::int64_t resetAt = counter.resetAt.load();
    // A window opens with a line, not on the clock's full second, and lasts kTick from there.
    if (resetAt > t) {
      n = counter.count.fetch_add(1) + 1;
    } else {
      counter.count.store(1);
      // When several threads find the window over, the one whose exchange succeeds takes number 1
      // and the others count on.
      n = counter.resetAt.compare_exchange_strong(resetAt, t + kTick) ? 1 : counter.count.fetch_add(1) + 1;
    }
    // Numbers 1 to 100 pass, then 200, 300 and so on: (200 - 100) % 100 is 0, while (150 - 100) %
    // 100 is 50.
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

  void Write(std::string line) {
    if (sink) {
      // Runs on the logging thread with no lock held here, so a sink used from several threads has
      // to synchronise itself.
      sink(line);
    } else {
      StderrWriter::Process().Push(std::move(line));
    }
  }
};

Field String(std::string_view key, std::string_view value) {
  Field f{std::string(key), {}};
  AppendQuoted(f.json, value);
  return f;
}
Field Int(std::string_view key, std::int64_t value) { return {std::string(key), fmt::format("{}", value)}; }
Field Uint(std::string_view key, std::uint64_t value) { return {std::string(key), fmt::format("{}", value)}; }
Field Bool(std::string_view key, bool value) { return {std::string(key), value ? "true" : "false"}; }
Field Float(std::string_view key, double value) {
  // JSON has no NaN or infinities; they go as texts.
  if (value != value) return String(key, "NaN");
  // The limit is the largest finite double, so only an infinity exceeds it.
  if (value > 1.7976931348623157e308) return String(key, "+Inf");
  if (value < -1.7976931348623157e308) return String(key, "-Inf");
  return {std::string(key), fmt::format("{}", value)};
}
Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  return Float(key, std::chrono::duration<double>(value).count());
}
Field Error(std::string_view text) { return String("error", text); }

LoggerPtr Logger::Named(std::string_view name) const {
  // Empty parts add no dot: "a" then "b" gives "a.b", an empty name leaves it so, and "c" then
  // makes "a.b.c".
  std::string joined = name_.empty()  ? std::string(name)
                       : name.empty() ? name_
                                      : name_ + "." + std::string(name);
  return std::make_shared<const Logger>(core_, std::move(joined));
}

bool Logger::Enabled(Level level) const { return level >= core_->lowest; }

void Logger::Log(Level level, const Message& msg, std::span<const Field> fields) const {
  if (!Enabled(level)) return;
  // Read once, so sampling and the timestamp use the same moment.
  auto now = core_->now ? core_->now() : std::chrono::system_clock::now();
  // A fatal line is never sampled away: it ends the process.
  if (level != Level::kFatal && !core_->Sample(level, msg.text, now)) return;
  std::string line;
  line.reserve(160 + msg.text.size());
  line += "{\"level\":\"";
  line += LevelName(level);
  line += "\",\"timestamp\":\"";
  AppendTimestamp(line, now);
  line += '"';
  if (!name_.empty()) {
    line += ",\"logger\":";
    AppendQuoted(line, name_);
  }
  line += ",\"caller\":";
  AppendCaller(line, msg.where);
  line += ",\"msg\":";
  AppendQuoted(line, msg.text);
  for (const Field& field : fields) {
    line += ',';
    AppendQuoted(line, field.key);
    line += ':';
    // Goes in unescaped: a Field built by hand must already hold valid JSON here.
    line += field.json;
  }
  line += "}\n";
  core_->Write(std::move(line));
  if (level == Level::kFatal) {
    // std::_Exit runs no destructors and need not flush stdio, so whatever is queued or buffered
    // has to go out first.
    logger::Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

void Logger::Fatal(const Message& msg, std::initializer_list<Field> fields) const {
  Log(Level::kFatal, msg, fields);
  std::_Exit(1);  // not reached: Log ends the process
}

LoggerPtr NewLogger(Options options) {
  auto core = std::make_shared<Logger::Core>();
  core->lowest = options.lowest;
  core->sink = std::move(options.sink);
  core->now = std::move(options.now);
  return std::make_shared<const Logger>(std::move(core), std::string());
}

std::expected<LoggerPtr, std::string> NewProdLogger() {
  if (::fcntl(STDERR_FILENO, F_GETFL) < 0) return std::unexpected("standard error is not open");
  return NewLogger(Options{});
}

void Flush() { StderrWriter::Process().Flush(); }

}  // namespace hub::quarn::logger
