/*
 * Turns a leveled call into one formatted line and queues it, with the output it belongs to, on
 * the process-wide LineWriter. Log filters by level, passes the message to Write, then ends the
 * process or throws for Fatal and Panic. New copies the global path into the logger it makes, so
 * Init has to run first: a logger made earlier doesn't follow the change.
 */
#include "hub/runtime/logging/logger.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "hub/internal/file/file.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/logging/output.hpp"
#include "hub/runtime/logging/writer.hpp"

namespace hub::logging {

namespace {

std::string& GlobalLogFile() {
  static std::string path;
  return path;
}

std::string_view Tag(Level level) {
  switch (level) {
    case Level::Panic:
      return "[PANIC] ";
    case Level::Fatal:
      return "[FATAL] ";
    case Level::Error:
      return "[ERRO] ";
    case Level::Warning:
      return "[WARN] ";
    case Level::Info:
      return "[INFO] ";
    case Level::Debug:
      return "[DBUG] ";
    case Level::Trace:
      return "[TRACE] ";
  }
  return "[UNKNOWN] ";
}

class EntryLogger final : public Logger {
 public:
  // A plain logger and every logger with fields made from it share the output.
  EntryLogger(Level level, std::shared_ptr<LogOutput> output, std::vector<Field> fields)
      : Logger(level), output_(std::move(output)), fields_(std::move(fields)) {}

  LoggerPtr WithField(std::string key, std::string value) const override {
    // Works on a copy, so this logger keeps its fields. A replaced key keeps its place: a=1 b=2
    // with a set to 3 gives a=3 b=2.
    std::vector<Field> fields = fields_;
    bool replaced = false;
    for (auto& f : fields) {
      if (f.key == key) {
        f.value = value;
        replaced = true;
      }
    }
    if (!replaced) fields.push_back({std::move(key), std::move(value)});
    return std::make_shared<EntryLogger>(level(), output_, std::move(fields));
  }

 protected:
  void Write(Level level, std::string_view message) override {
    LineWriter::Process().Push(output_, FormatLine(level, message, fields_));
  }

 private:
  std::shared_ptr<LogOutput> output_;
  std::vector<Field> fields_;
};

Level LevelNow() { return file::FileExists(env::DebugMarkerPath()) ? Level::Debug : Level::Info; }

}  // namespace

void Logger::Log(Level level, std::string_view message) {
  // Checked here as well because Log can be called directly, without the level-named forms.
  if (!Enabled(level)) return;
  Write(level, message);
  // Write only queues the line, so it has to be flushed before the process ends or the stack
  // unwinds.
  if (level == Level::Fatal || level == Level::Panic) Flush();
  if (level == Level::Fatal) {
    // _Exit skips the stdio flush of a normal exit, so buffered output is pushed out by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (level == Level::Panic) throw PanicError(std::string(message));
}

std::string FormatLine(Level level, std::string_view message, const std::vector<Field>& fields) {
  // The local time takes glibc's time-zone lock; a thread formats it once a
  // second and reuses it for the rest of that second.
  thread_local std::time_t stampTime = -1;
  thread_local char stamp[32];
  std::time_t now = std::time(nullptr);
  // The initial -1 makes a thread's first call format the stamp.
  if (now != stampTime) {
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    stampTime = now;
  }

  std::string line;
  // A size hint: 48 covers the longest tag (10), the 19-character stamp, the blanks and the line
  // end.
  line.reserve(48 + message.size() + fields.size() * 24);
  line += Tag(level);
  line += stamp;
  line += ' ';
  line += message;
  if (!fields.empty()) {
    // With the blank each field starts with, this puts two blanks before the first field and one
    // between the others.
    line += ' ';
    for (const auto& f : fields) {
      line += ' ';
      line += f.key;
      line += '=';
      line += f.value;
    }
  }
  line += '\n';
  return line;
}

LoggerPtr NewForFile(std::string filename) {
  return std::make_shared<EntryLogger>(LevelNow(), std::make_shared<LogOutput>(std::move(filename)),
                                       std::vector<Field>{});
}

LoggerPtr New() { return NewForFile(GlobalLogFile()); }

LoggerPtr NewWithField(std::string key, std::string value) {
  return New()->WithField(std::move(key), std::move(value));
}

LoggerPtr WithField(const LoggerPtr& logger, std::string key, std::string value) {
  return logger->WithField(std::move(key), std::move(value));
}

void Init() {
  GlobalLogFile() = (env::RootDir().LogDir.Path() / "application.log").string();
  (void)env::SetDebugMode();
}

const std::string& LogFilePath() {
  Flush();
  return GlobalLogFile();
}

void Flush() { LineWriter::Process().Flush(); }

}  // namespace hub::logging
