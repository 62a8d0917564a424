// Uploaded backup archives and their info.json: the reader must refuse or
// accept every input without reading out of bounds, and keep to its limits.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "hub/runtime/database/manager/backup_archive.hpp"

namespace {

using hub::database::manager::EntrySink;
using hub::database::manager::RestoreFailure;

// Runs the input through ReadBackupArchive with small limits, gathers what it delivers in memory,
// and aborts when a limit, a name rule or an error status does not hold. The gathered info.json,
// or the raw input when there is none, then goes through the descriptor functions. Begin sets the
// file that later Write calls append to, so the reader has to call it before the first chunk.
class MemorySink final : public EntrySink {
 public:
  std::expected<void, RestoreFailure> Start() override { return {}; }
  std::expected<void, RestoreFailure> Begin(const std::string& name) override {
    // A cleaned name never leaves the folder.
    if (name.empty() || name.front() == '/' || name == ".." || name.starts_with("../") ||
        name.find("/../") != std::string::npos || name.ends_with("/..")) {
      std::abort();
    }
    current_ = name;
    // A name begun twice starts again from empty and counts once in files, while total keeps the
    // bytes of both.
    files[name].clear();
    return {};
  }
  std::expected<void, RestoreFailure> Write(std::string_view chunk) override {
    total += chunk.size();
    files[current_].append(chunk);
    return {};
  }
  std::expected<void, RestoreFailure> End() override { return {}; }

  std::map<std::string, std::string> files;
  uint64_t total = 0;

 private:
  std::string current_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  hub::database::manager::ArchiveLimits limits{
      .maxEntries = 16, .maxNameBytes = 64, .maxTotalBytes = 1 << 20};
  MemorySink sink;
  auto read = hub::database::manager::ReadBackupArchive(bytes, limits, sink);
  // Checked before the result is looked at, because a failed read may already have delivered
  // files.
  if (sink.total > limits.maxTotalBytes || sink.files.size() > limits.maxEntries) std::abort();
  if (!read && read.error().status != 400 && read.error().status != 500) std::abort();

  // The descriptor, from the archive when it has one, else the input itself.
  auto info = sink.files.find("info.json");
  std::string_view text = info != sink.files.end() ? std::string_view(info->second) : bytes;
  auto descriptor = hub::database::manager::ParseDescriptor(text);
  if (descriptor) {
    std::set<std::string> names;
    for (const auto& [name, content] : sink.files) names.insert(name);
    // The descriptor is compared with the other files only, so its own name is taken out.
    names.erase("info.json");
    (void)hub::database::manager::DescriptorMatchesFiles(*descriptor, names);
    for (const auto& [name, entry] : descriptor->database) {
      for (const char* driver : {"sqlite", "postgres"}) {
        auto file = hub::database::manager::BackupFileName(driver, name);
        // The name must be a single path component: "a/b", "." and ".." abort, a refused name is
        // fine.
        if (file && (file->find('/') != std::string::npos || *file == ".." || *file == ".")) std::abort();
      }
    }
    (void)hub::database::manager::DescriptorText(descriptor->driver, descriptor->database);
  }
  return 0;
}
