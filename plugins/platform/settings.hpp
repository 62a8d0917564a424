#pragma once
// Settings of a plug-in library: one JSON object in a file that an
// environment variable of the library names, read once when it loads. A key
// that is missing keeps the built-in default the caller passes.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace plugins::platform {

class Settings {
 public:
  Settings();
  ~Settings();
  Settings(Settings&&) noexcept;
  Settings& operator=(Settings&&) noexcept;

  // Integer member `key`, or the default when it is missing or not an integer.
  std::int64_t Int(std::string_view key, std::int64_t fallback) const;
  std::string Text(std::string_view key, std::string_view fallback) const;
  bool Bool(std::string_view key, bool fallback) const;

  // Parses a JSON object (exposed for tests and the reader below).
  static std::expected<Settings, std::string> Parse(std::string_view text);

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

// Reads the file named by the environment variable; no variable gives the
// defaults. Refused (with the reason, never the file's contents): a file
// that is not a regular file, owned by a user other than the process's own
// or root, writable by anyone but its owner, larger than 1 MiB, unreadable,
// or not a JSON object.
std::expected<Settings, std::string> LoadSettings(const char* environment_variable);

}  // namespace plugins::platform
