#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The leveled text log of the cloud programs. One entry is one line of
// key=value pairs on standard error:
//
//   time="2024-05-01T10:00:00Z" level=info msg="Starting" package=ownerset
//
// Fields follow the message sorted by key; values that are not plain words are
// quoted with Go-style escapes, so no value can break an entry in two.
namespace common::log {

enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Receives each finished entry, newline included. Calls are serialised.
using Writer = std::function<void(std::string_view line)>;

// Receives each entry as its parts rather than as a line: the level, the
// message and the fields in ascending key order. For a program that runs
// this code and writes every entry through a log of its own.
using Fields = std::vector<std::pair<std::string, std::string>>;
using Sink = std::function<void(Level level, std::string_view message, const Fields& fields)>;

// Writes to standard error with one write per entry.
Writer StderrWriter();

// Thrown by Logger::Panic after the entry is written. Code that may panic
// unwinds through its destructors (open transactions roll back) up to the
// place that ends the process.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Logger {
 public:
  // Info level on standard error.
  Logger();
  explicit Logger(Level level, Writer writer = StderrWriter());
  // Entries of this logger and of those derived from it go to `sink`, which
  // must be safe to call from several tasks at once.
  static Logger ToSink(Level level, Sink sink);

  // A logger sharing this one's output and level, with one field more (a
  // field of the same key is replaced).
  Logger WithField(std::string_view key, std::string_view value) const;
  // As WithField for each pair in turn, with one copy of the fields.
  Logger WithFields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) const;

  Level GetLevel() const;
  // Changes the level of this logger and of every logger derived from it.
  void SetLevel(Level level) const;
  bool Enabled(Level level) const;

  void Log(Level level, std::string_view message) const;
  void Trace(std::string_view message) const { Log(Level::Trace, message); }
  void Debug(std::string_view message) const { Log(Level::Debug, message); }
  void Info(std::string_view message) const { Log(Level::Info, message); }
  void Warn(std::string_view message) const { Log(Level::Warn, message); }
  void Error(std::string_view message) const { Log(Level::Error, message); }
  // Writes the entry and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message) const;
  // Writes the entry and throws PanicError with the message.
  [[noreturn]] void Panic(std::string_view message) const;

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(Level::Info)) Log(Level::Info, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(Level::Warn)) Log(Level::Warn, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(Level::Error)) Log(Level::Error, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  [[noreturn]] void Panicf(fmt::format_string<Args...> format, Args&&... args) const {
    Panic(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  Fields fields_;
};

// The program logger: standard error, info level, or debug level when `debug`
// is set. It also becomes the process-wide logger of Default(), and says
// "Logger initialized" at debug level.
Logger CreateLogger(bool debug);

// The process-wide logger that packages use for their own entries (each adds
// its own field); info level on standard error until CreateLogger or
// SetDefault replaces it.
Logger Default();
void SetDefault(const Logger& logger);

// True when the environment variable DEBUG is exactly "true".
bool DebugFromEnv();

// One entry's text without the time, as written after `time="..." `.
// Exposed for tests of other packages that read log output.
std::string FormatEntry(Level level, std::string_view message,
                        const std::vector<std::pair<std::string, std::string>>& fields);

// A value as it appears in an entry: bare when it is a non-empty plain word,
// otherwise quoted with \" \\ \n \r \t and \xNN escapes.
std::string QuoteValue(std::string_view value);

}  // namespace common::log
