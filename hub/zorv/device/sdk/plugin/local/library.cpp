#include "hub/zorv/device/sdk/plugin/local/library.hpp"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "hub/zorv/device/sdk/plugin/local/abi.hpp"

namespace hub::device::local {

namespace {

// The library gives its callback no context pointer, so each loaded library
// gets a callback of its own: one of a fixed set of trampolines, each bound
// to a slot that names the handler of that library.
constexpr int kSlots = 32;

struct Slots {
  std::mutex mutex;  // guards handlers, never held while a handler runs
  std::array<std::weak_ptr<MessageHandler>, kSlots> handlers;
  int used = 0;
};

Slots& TheSlots() {
  static Slots* slots = new Slots();  // lives as long as the callbacks may be called
  return *slots;
}

intptr_t Dispatch(int slot, const char* message) {
  std::shared_ptr<MessageHandler> handler;
  {
    auto& slots = TheSlots();
    std::lock_guard lock(slots.mutex);
    handler = slots.handlers[static_cast<size_t>(slot)].lock();
  }
  if (!handler || message == nullptr) return 0;
  size_t length = ::strnlen(message, Library::kMaxText + 1);
  if (length > Library::kMaxText) return 0;
  (*handler)(std::string(message, length));
  return 0;
}

template <int I>
intptr_t Trampoline(const char* message) {
  return Dispatch(I, message);
}

template <int... I>
constexpr std::array<TrovaskCallback, sizeof...(I)> MakeTrampolines(std::integer_sequence<int, I...>) {
  return {&Trampoline<I>...};
}
constexpr auto kTrampolines = MakeTrampolines(std::make_integer_sequence<int, kSlots>{});

// Libraries opened so far, by file; never emptied.
struct Registry {
  std::mutex mutex;  // guards libraries; released while a library loads
  std::map<std::string, std::shared_ptr<Library>> libraries;
};
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// Keeps an object whose thread is still inside the library until the process
// ends, so that nothing waits to join that thread.
void KeepForever(std::shared_ptr<void> object) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  static std::mutex mutex;  // guards kept
  std::lock_guard lock(mutex);
  kept->push_back(std::move(object));
}

std::string LoaderError(std::string_view fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

Library::Library(void* handle, int slot, const LibraryLimits& limits)
    : handle_(handle), slot_(slot), pool_(std::make_unique<CallPool>(limits.Workers, limits.Queue)) {}

std::expected<std::shared_ptr<Library>, std::string> Library::Open(const std::filesystem::path& file,
                                                                   const std::filesystem::path& dataDir,
                                                                   const LibraryLimits& limits) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(file, ec);
  std::string key = ec ? file.string() : canonical.string();
  auto& registry = TheRegistry();
  {
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.libraries.find(key); it != registry.libraries.end()) return it->second;
  }

  // Loading runs library code (its constructors, Initialize), so it runs on
  // a pool thread the caller can stop waiting for.
  auto pool = std::make_shared<CallPool>(1, 0);
  std::string path = file.string();
  auto opened = pool->Run<std::pair<void*, std::string>>(
      [path] {
        ::dlerror();
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        return std::pair<void*, std::string>(handle,
                                             handle == nullptr ? LoaderError("cannot open " + path) : "");
      },
      limits.InitTimeout, "open " + path);
  if (!opened) {
    KeepForever(pool);  // the loader still holds its thread
    return std::unexpected(opened.error());
  }
  if (opened->first == nullptr) return std::unexpected(opened->second);
  void* handle = opened->first;

  ::dlerror();
  auto initialize = reinterpret_cast<TrovaskInitialize>(::dlsym(handle, "Initialize"));
  if (initialize == nullptr) {
    return std::unexpected("native library function Initialize not found: " +
                           LoaderError("undefined symbol"));
  }

  int slot = 0;
  {
    auto& slots = TheSlots();
    std::lock_guard lock(slots.mutex);
    if (slots.used >= kSlots) return std::unexpected("too many native libraries loaded");
    slot = slots.used++;
  }
  auto library = std::make_shared<Library>(handle, slot, limits);
  std::string data = dataDir.string();
  auto callback = reinterpret_cast<uintptr_t>(kTrampolines[static_cast<size_t>(slot)]);
  auto initialised = library->Pool().Run<intptr_t>(
      [initialize, callback, data] { return initialize(callback, data.c_str()); }, limits.InitTimeout,
      "Initialize");
  if (!initialised) {
    KeepForever(library);  // Initialize may still be running on its worker
    return std::unexpected(initialised.error());
  }

  std::lock_guard lock(registry.mutex);
  auto [it, inserted] = registry.libraries.emplace(key, library);
  return it->second;
}

void Library::SetHandler(std::weak_ptr<MessageHandler> handler) {
  auto& slots = TheSlots();
  std::lock_guard lock(slots.mutex);
  slots.handlers[static_cast<size_t>(slot_)] = std::move(handler);
}

std::expected<std::string, std::string> Library::Operation(const std::string& name, std::string argument,
                                                           std::chrono::milliseconds limit) {
  ::dlerror();
  auto fn = reinterpret_cast<TrovaskOperation>(::dlsym(handle_, name.c_str()));
  if (fn == nullptr) {
    return std::unexpected("native library function " + name +
                           " not found: " + LoaderError("undefined symbol"));
  }
  auto reply = pool_->Run<std::expected<std::string, std::string>>(
      [fn, argument = std::move(argument)]() -> std::expected<std::string, std::string> {
        const char* text = fn(argument.c_str());
        if (text == nullptr) return std::string();
        size_t length = ::strnlen(text, kMaxText + 1);
        if (length > kMaxText) return std::unexpected("reply of the native library too long");
        return std::string(text, length);
      },
      limit, name);
  if (!reply) return std::unexpected(reply.error());
  return *reply;
}

std::expected<intptr_t, std::string> Library::Search(const std::string& name, std::string argument,
                                                     std::chrono::milliseconds limit) {
  ::dlerror();
  auto fn = reinterpret_cast<TrovaskSearch>(::dlsym(handle_, name.c_str()));
  if (fn == nullptr) {
    return std::unexpected("native library function " + name +
                           " not found: " + LoaderError("undefined symbol"));
  }
  return pool_->Run<intptr_t>([fn, argument = std::move(argument)] { return fn(argument.c_str()); }, limit,
                              name);
}

}  // namespace hub::device::local
