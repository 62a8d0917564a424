#pragma once

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace hub::logging {

// From most to least severe.
enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// What a Panic entry raises after it is written. The REST recovery layer
// answers it with 500 and the boot task treats it as a boot fault.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Field {
  std::string key;
  std::string value;
};

namespace detail {
template <typename T>
constexpr bool IsText = std::is_convertible_v<const T&, std::string_view>;

// Values joined the loose way: a blank only between two neighbours of which
// neither is a text.
template <typename... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& a) {
    constexpr bool text = IsText<std::decay_t<decltype(a)>>;
    if (!first && !text && !prevText) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", a);
    prevText = text;
    first = false;
  };
  (one(args), ...);
  return out;
}

// Values joined with a blank between every two.
template <typename... A>
std::string Sprintln(const A&... args) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& a) {
    if (!first) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", a);
    first = false;
  };
  (one(args), ...);
  return out;
}
}  // namespace detail

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

// The leveled logger every part of the hub writes through. The level is fixed
// when the logger is made: debug while the debug marker exists, info otherwise.
// Every line goes to application.log and is echoed to standard output, by the
// process's log writer (writer.hpp): a call formats its line and queues it.
// The f forms take fmt format strings.
class Logger {
 public:
  virtual ~Logger() = default;

  bool Enabled(Level level) const { return level <= level_ && level != Level::Trace; }
  // Writes one entry; Fatal then ends the process with status 1, Panic throws,
  // both once every line queued before is written.
  void Log(Level level, std::string_view message);
  // A logger with this logger's fields plus this one (same key: new value).
  virtual LoggerPtr WithField(std::string key, std::string value) const = 0;

#define KELD_LOG_FORMS(Name, LevelValue)                                                     \
  template <typename... A>                                                                   \
  void Name(const A&... args) {                                                              \
    if (Enabled(LevelValue)) Log(LevelValue, detail::Sprint(args...));                       \
  }                                                                                          \
  template <typename... A>                                                                   \
  void Name##f(fmt::format_string<A...> format, A&&... args) {                               \
    if (Enabled(LevelValue)) Log(LevelValue, fmt::format(format, std::forward<A>(args)...)); \
  }                                                                                          \
  template <typename... A>                                                                   \
  void Name##ln(const A&... args) {                                                          \
    if (Enabled(LevelValue)) Log(LevelValue, detail::Sprintln(args...));                     \
  }
  KELD_LOG_FORMS(Debug, Level::Debug)
  KELD_LOG_FORMS(Error, Level::Error)
  KELD_LOG_FORMS(Fatal, Level::Fatal)
  KELD_LOG_FORMS(Info, Level::Info)
  KELD_LOG_FORMS(Panic, Level::Panic)
  KELD_LOG_FORMS(Print, Level::Info)
  KELD_LOG_FORMS(Trace, Level::Trace)
  KELD_LOG_FORMS(Warn, Level::Warning)
#undef KELD_LOG_FORMS

 protected:
  explicit Logger(Level level) : level_(level) {}
  Level level() const { return level_; }
  virtual void Write(Level level, std::string_view message) = 0;

 private:
  Level level_;
};

// A logger without fields, writing to the hub's log file.
LoggerPtr New();
LoggerPtr NewWithField(std::string key, std::string value);
LoggerPtr WithField(const LoggerPtr& logger, std::string key, std::string value);

// A logger writing to another file (tests, and the rotation's own checks).
LoggerPtr NewForFile(std::string filename);

// Sets up logging at process start: the log file path from the install root's
// log directory, and the debug marker. Call after env::Init.
void Init();
// Readers of the log file take its name from here: every line logged before
// the call is in the file when it returns.
const std::string& LogFilePath();

// Returns once every line logged before the call is written to its file and
// to standard output.
void Flush();

// The line of one entry, as written to the file.
std::string FormatLine(Level level, std::string_view message, const std::vector<Field>& fields);

}  // namespace hub::logging
