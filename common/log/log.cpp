/*
 * Builds log entries as key=value lines and passes them to a writer, or passes level, message and
 * fields unformatted to a sink. Log first tests the level, then either calls the sink or composes
 * the whole line locally and takes the lock just for writing. A logger is a small handle: its
 * fields are its own, while output and level live in a Core shared with the loggers copied or
 * derived from it. The process-wide default logger sits in a slot guarded by its own mutex.
 */
#include "common/log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace common::log {

namespace {

// A value made only of these bytes is written without quotes. Space, '=' and '"' are not among
// them, since they would blur where a value ends.
bool PlainChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of the valid UTF-8 sequence starting at text[i], or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t len = 0;
  uint32_t cp = 0;
  // Starting at 0xC2 already rules out two-byte overlong forms, so the check at the end needs to
  // cover only lengths 3 and 4.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the following bytes without a bounds test.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// The entry time, to the second in local time. Each thread keeps the text of
// the second it last formatted: busy programs log many entries a second, and
// the time zone conversion and formatting are the costly part of an entry.
const std::string& Timestamp() {
  thread_local time_t cachedSecond = -1;
  thread_local std::string cached;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Testing for equality, not for a later time, also renews the text when the clock is set back.
  // The returned reference is to this thread's own string and changes with its next call in
  // another second.
  if (now.tv_sec == cachedSecond) return cached;
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  // Seconds east of UTC. An offset of -12600 gives sign '-', 12600 / 3600 = 3 and 1800 / 60 = 30,
  // so "-03:30".
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first, otherwise both divisions would give negative parts.
    offset = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  }
  cached = std::move(out);
  cachedSecond = now.tv_sec;
  return cached;
}

Logger& DefaultSlot() {
  // A local static is built on first use, so loggers work even while other globals are still being
  // initialized.
  static Logger logger;
  return logger;
}

std::mutex& DefaultMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// The output and level that a logger and every logger derived from it share.
struct Logger::Core {
  Writer writer;
  Sink sink;
  // Atomic because the level is read and changed without taking writeMutex.
  std::atomic<Level> level;
  std::mutex writeMutex;  // one entry at a time reaches the writer
};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

Writer StderrWriter() {
  return [](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      // An interrupted write is repeated; on another failure the rest of the line is dropped. A
      // partial write goes on with what remains.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

namespace {

// Printable ASCII that goes into a quoted value as it is.
bool Verbatim(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// QuoteValue's text appended to `out`. Runs of characters that need no
// escape are copied at once: values are mostly such runs, and the access log
// quotes several per request.
void AppendQuoted(std::string& out, std::string_view value) {
  // An empty value is not plain, so it is written as "" and stays visible as a value.
  if (!value.empty() && std::all_of(value.begin(), value.end(),
                                    [](char c) { return PlainChar(static_cast<unsigned char>(c)); })) {
    out.append(value);
    return;
  }
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  for (size_t i = 0; i < value.size();) {
    // A run ends at a quote, a backslash, a control character or a byte from 0x7F up; the code
    // below then handles that one character.
    size_t run = i;
    while (run < value.size() && Verbatim(static_cast<unsigned char>(value[run]))) ++run;
    if (run > i) {
      out.append(value.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      if (size_t len = Utf8Length(value, i); len > 0) {
        out.append(value.substr(i, len));
        i += len;
        continue;
      }
      // A byte that starts no valid sequence is shown in hex, such as \xff, and only that byte is
      // skipped.
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
    ++i;
  }
  out += '"';
}

void AppendEntry(std::string& out, Level level, std::string_view message,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
  out += "level=";
  out += LevelName(level);
  out += " msg=";
  AppendQuoted(out, message);
  for (const auto& [key, value] : fields) {
    out += ' ';
    // Keys are written as they are, without quoting or escaping; only values and the message pass
    // through AppendQuoted.
    out += key;
    out += '=';
    AppendQuoted(out, value);
  }
}

}  // namespace

std::string QuoteValue(std::string_view value) {
  std::string out;
  AppendQuoted(out, value);
  return out;
}

std::string FormatEntry(Level level, std::string_view message,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  AppendEntry(out, level, message, fields);
  return out;
}

Logger::Logger() : Logger(Level::Info) {}

Logger::Logger(Level level, Writer writer) : core_(std::make_shared<Core>()) {
  core_->writer = std::move(writer);
  core_->level.store(level);
}

Logger Logger::ToSink(Level level, Sink sink) {
  // The writer is left empty, as Log never gets to it once a sink is set.
  Logger out(level, Writer());
  out.core_->sink = std::move(sink);
  return out;
}

namespace {

void SetField(Fields& fields, std::string_view key, std::string_view value) {
  // Relies on the fields being sorted by key and keeps them so: a new key is inserted at its
  // place, a known one gets the new value. Keys therefore stay unique and entries list them in a
  // stable order.
  auto it = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const auto& field, std::string_view k) { return field.first < k; });
  if (it != fields.end() && it->first == key) {
    it->second = std::string(value);
  } else {
    fields.emplace(it, std::string(key), std::string(value));
  }
}

}  // namespace

Logger Logger::WithField(std::string_view key, std::string_view value) const {
  // The copy shares core_ but has its own fields, so this logger is unchanged while a later
  // SetLevel on either acts on both.
  Logger out = *this;
  SetField(out.fields_, key, value);
  return out;
}

Logger Logger::WithFields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) const {
  Logger out = *this;
  out.fields_.reserve(fields_.size() + fields.size());
  // Applied in order, so the last value wins when a key is repeated.
  for (const auto& [key, value] : fields) SetField(out.fields_, key, value);
  return out;
}

Level Logger::GetLevel() const { return core_->level.load(); }

void Logger::SetLevel(Level level) const { core_->level.store(level); }

bool Logger::Enabled(Level level) const { return level <= core_->level.load(); }

void Logger::Log(Level level, std::string_view message) const {
  if (!Enabled(level)) return;
  if (core_->sink) {
    // The sink is called without writeMutex, so it can be entered by several threads at once.
    core_->sink(level, message, fields_);
    return;
  }
  std::string line;
  line.reserve(64 + message.size() + 32 * fields_.size());
  line += "time=\"";
  line += Timestamp();
  line += "\" ";
  AppendEntry(line, level, message, fields_);
  line += '\n';
  // Formatting is finished by now, so threads wait for each other only during the write itself.
  std::lock_guard lock(core_->writeMutex);
  if (core_->writer) core_->writer(line);
}

void Logger::Fatal(std::string_view message) const {
  Log(Level::Fatal, message);
  // The program ends even if the level kept the entry from being written. std::exit runs static
  // destructors but does not unwind the stack.
  std::exit(1);
}

void Logger::Panic(std::string_view message) const {
  Log(Level::Panic, message);
  // Thrown whether or not the entry passed the level.
  throw PanicError(std::string(message));
}

Logger CreateLogger(bool debug) {
  Logger logger(debug ? Level::Debug : Level::Info);
  // The default becomes a copy sharing this logger's Core, so changing the level of the returned
  // logger changes the default's too.
  SetDefault(logger);
  logger.Debug("Logger initialized");
  return logger;
}

Logger Default() {
  std::lock_guard lock(DefaultMutex());
  // The copy is made while the lock is held, so the caller can go on using it after another thread
  // replaces the default.
  return DefaultSlot();
}

void SetDefault(const Logger& logger) {
  std::lock_guard lock(DefaultMutex());
  DefaultSlot() = logger;
}

bool DebugFromEnv() {
  const char* value = std::getenv("DEBUG");
  // Only the exact text "true" counts; "1" or "TRUE" leave debugging off.
  return value != nullptr && std::string_view(value) == "true";
}

}  // namespace common::log
