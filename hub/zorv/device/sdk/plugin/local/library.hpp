#pragma once

// The loaded native library: its handle, the worker threads its calls run
// on (see call_pool.hpp) and the C callback handed to its Initialize.
//
// A library file is opened and initialised once per process and never
// unloaded (threads it started may still call back); each Library object
// therefore lives until the process ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "hub/zorv/device/sdk/plugin/local/call_pool.hpp"

namespace hub::device::local {

// Receives each callback message as text, on the library's thread.
using MessageHandler = std::function<void(std::string message)>;

struct LibraryLimits {
  std::chrono::milliseconds InitTimeout{30000};
  size_t Workers = 4;
  size_t Queue = 16;
};

class Library {
 public:
  // Opens the file with immediate binding and global symbols, binds
  // Initialize and calls it with the callback and `dataDir`. The loader's
  // text on failure; "native library function Initialize not found: ..."
  // when it lacks Initialize; a time-out when Initialize does not return.
  static std::expected<std::shared_ptr<Library>, std::string> Open(const std::filesystem::path& file,
                                                                   const std::filesystem::path& dataDir,
                                                                   const LibraryLimits& limits);

  // Callback messages go to this handler from now on (the last one set wins;
  // none set, or an expired one: messages are dropped).
  void SetHandler(std::weak_ptr<MessageHandler> handler);

  // A device operation: text in, text out. The function is looked up afresh
  // on every call; "native library function <name> not found: <loader text>"
  // when it is missing.
  std::expected<std::string, std::string> Operation(const std::string& name, std::string argument,
                                                    std::chrono::milliseconds limit);
  // A search: text in, integer out.
  std::expected<intptr_t, std::string> Search(const std::string& name, std::string argument,
                                              std::chrono::milliseconds limit);

  CallPool& Pool() { return *pool_; }

  // Longest reply or callback message taken from the library.
  static constexpr size_t kMaxText = 16 * 1024 * 1024;

  Library(void* handle, int slot, const LibraryLimits& limits);

 private:
  void* const handle_;
  const int slot_;
  std::unique_ptr<CallPool> pool_;
};

}  // namespace hub::device::local
