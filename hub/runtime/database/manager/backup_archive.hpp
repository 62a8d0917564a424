#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "hub/runtime/database/database.hpp"

struct archive;

namespace hub::database::manager {

// Why a restore request failed: the HTTP status and the message the client sees.
struct RestoreFailure {
  int status = 500;
  std::string message;
};

// The refusals of archive entries and descriptors (status 400).
inline constexpr std::string_view kEntryOutside =
    "failed to restore, err: archive entry outside the restore folder";
inline constexpr std::string_view kEntryNotRegular =
    "failed to restore, err: archive entry is not a regular file";
inline constexpr std::string_view kArchiveTooLarge = "failed to restore, err: archive too large";
inline constexpr std::string_view kDescriptorMismatch =
    "failed to restore, err: info.json does not match the archive files";
inline constexpr std::string_view kDriverMismatch = "failed to restore, err: database driver not match";

inline constexpr std::string_view kDescriptorName = "info.json";

// The unpacked size of a restore unless the setting restoreMaxUnpackedBytes
// of the database section says otherwise.
inline constexpr uint64_t kDefaultMaxUnpackedBytes = uint64_t{2} << 30;

// Bounds of an uploaded archive; the upload itself is at most the HTTP
// server's body limit, but gzip expands it. Content beyond either bound of
// the unpacked total is refused with kArchiveTooLarge.
struct ArchiveLimits {
  size_t maxEntries = 1024;
  size_t maxNameBytes = 255;
  uint64_t maxTotalBytes = kDefaultMaxUnpackedBytes;  // of all entries' content
  // Of all entries' content per byte of the archive, once the content passed
  // ratioFloorBytes: a database compresses well, but not like a bomb does.
  uint64_t maxExpansion = 100;
  uint64_t ratioFloorBytes = 16 << 20;
  size_t maxDescriptorBytes = 4 << 20;
};

// Receives the entries of an archive being read.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // Once the gzip stream is recognised, before the first entry.
  virtual std::expected<void, RestoreFailure> Start() = 0;
  // A regular-file entry: its cleaned name (no "." parts, no leading "./"),
  // then its content in pieces, then its end.
  virtual std::expected<void, RestoreFailure> Begin(const std::string& name) = 0;
  virtual std::expected<void, RestoreFailure> Write(std::string_view chunk) = 0;
  virtual std::expected<void, RestoreFailure> End() = 0;
};

// Reads a gzip-compressed tar archive held in memory. Only regular files pass:
// links, directories and devices are refused, and so is every name that is
// absolute or climbs with "..". Every entry's content is counted against the
// limits as it is read, whatever its header claims.
std::expected<void, RestoreFailure> ReadBackupArchive(std::string_view bytes, const ArchiveLimits& limits,
                                                      EntrySink& sink);

// The uploaded info.json.
struct BackupDescriptor {
  std::string driver;
  std::map<std::string, InfoDatabase> database;
};

// JSON indented by two blanks: driver, then database.
std::string DescriptorText(const std::string& driver, const std::map<std::string, InfoDatabase>& database);
std::expected<BackupDescriptor, std::string> ParseDescriptor(std::string_view text);

// The archive entry that holds a database of that registry name under that
// driver ("authManager.db", "authmanager.dump"); none for a name that cannot
// be a plain file name.
std::optional<std::string> BackupFileName(const std::string& driver, const std::string& name);

// Whether the archive's files (without info.json) are exactly those of the
// descriptor's databases that carry a path.
bool DescriptorMatchesFiles(const BackupDescriptor& descriptor, const std::set<std::string>& files);

// Writes a gzip-compressed tar archive (default compression, no file name in
// the gzip header) to an open file.
class BackupArchiveWriter {
 public:
  static std::expected<std::unique_ptr<BackupArchiveWriter>, std::string> Open(int fd);
  ~BackupArchiveWriter();
  BackupArchiveWriter(const BackupArchiveWriter&) = delete;
  BackupArchiveWriter& operator=(const BackupArchiveWriter&) = delete;

  // A regular-file entry with exactly `size` bytes read from `fd`.
  std::expected<void, std::string> AddFile(const std::string& name, int fd, uint64_t size, mode_t mode,
                                           time_t mtime);
  std::expected<void, std::string> AddBytes(const std::string& name, std::string_view bytes, mode_t mode,
                                            time_t mtime);
  // Ends the tar archive and the gzip stream.
  std::expected<void, std::string> Close();

 private:
  explicit BackupArchiveWriter(struct archive* a) : a_(a) {}
  std::expected<void, std::string> Header(const std::string& name, uint64_t size, mode_t mode, time_t mtime);
  struct archive* a_;
  bool closed_ = false;
};

}  // namespace hub::database::manager
