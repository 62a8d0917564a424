/*
 * Turns backups into gzip-compressed tar archives and back, and converts the info.json that
 * describes them. Reading pushes an upload held in memory through libarchive into an EntrySink:
 * Start once, then Begin, Write and End for an entry, with name, type and size checked before the
 * data they concern is handed on. Writing puts an entry's header before its content and needs a
 * final Close to end the stream. BackupFileName ties both directions together: it gives the entry
 * name of a database, and DescriptorMatchesFiles compares those names with the files an archive
 * held.
 */
#include "hub/runtime/database/manager/backup_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace hub::database::manager {

namespace {

// Lets the unique_ptr in ReadBackupArchive release the reader on every early return;
// archive_read_free also closes an open one.
struct FreeRead {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// libarchive owns the text and may have none, so it is copied: the message has to outlive the
// archive handle, which callers free while returning.
std::string ArchiveError(struct archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

// In this file 400 marks an archive that was readable but refused by a rule, 500 one that could
// not be read at all.
RestoreFailure Fail(int status, std::string message) { return RestoreFailure{status, std::move(message)}; }

// The entry's name below the restore folder, or why it may not be used.
std::expected<std::string, RestoreFailure> CleanName(const char* raw, const ArchiveLimits& limits) {
  if (raw == nullptr || *raw == '\0') return std::unexpected(Fail(400, std::string(kEntryOutside)));
  std::string_view name(raw);
  // The limit counts the raw name, before "." parts and doubled slashes are dropped.
  if (name.size() > limits.maxNameBytes) return std::unexpected(Fail(400, std::string(kArchiveTooLarge)));
  if (name.front() == '/') return std::unexpected(Fail(400, std::string(kEntryOutside)));
  std::string out;
  size_t at = 0;
  // Splits at slashes. A last part without a slash ends at name.size(), which sets `at` one past
  // it and stops the loop; "./a//b.db" becomes "a/b.db".
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where the path would stay inside, as in "a/../b.db"; nothing is resolved, so
    // the result never holds a ".." part.
    if (part == "..") return std::unexpected(Fail(400, std::string(kEntryOutside)));
    if (!out.empty()) out += '/';
    out += part;
  }
  // Names such as "." or "./" leave no part and would mean the folder itself.
  if (out.empty()) return std::unexpected(Fail(400, std::string(kEntryOutside)));
  return out;
}

bool PlainFileName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  // With ".dump" added, a name of 200 bytes gives 205, below the default maxNameBytes.
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::expected<void, RestoreFailure> ReadBackupArchive(std::string_view bytes, const ArchiveLimits& limits,
                                                      EntrySink& sink) {
  // The gzip magic and its one compression method; what follows is libarchive's to judge.
  if (bytes.size() < 3 || bytes[0] != '\x1f' || bytes[1] != '\x8b' || bytes[2] != '\x08') {
    return std::unexpected(Fail(500, "failed to read gzip file, err: gzip: invalid header "));
  }
  // A failure after Start leaves the sink with whatever it got so far, and End is not called for
  // the entry that failed, so a sink's content counts as complete only when this function
  // succeeds.
  std::unique_ptr<struct archive, FreeRead> a(archive_read_new());
  if (!a) return std::unexpected(Fail(500, "failed to read gzip file, err: out of memory "));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Opening also recognises the tar format inside the gzip stream.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(
        Fail(500, "failed to read tar file, err: " + ArchiveError(a.get(), "invalid tar header") + " "));
  }
  // Exactly one gzip layer over the tar archive.
  if (archive_filter_count(a.get()) != 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return std::unexpected(Fail(500, "failed to read gzip file, err: gzip: invalid header "));
  }
  // Comes after the format checks, so an upload that is no gzip or tar never touches the sink.
  if (auto started = sink.Start(); !started) return started;

  size_t entries = 0;
  uint64_t total = 0;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry; any other status ends the read.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return std::unexpected(
          Fail(500, "failed to read tar file, err: " + ArchiveError(a.get(), "invalid tar header") + " "));
    }
    if (++entries > limits.maxEntries) return std::unexpected(Fail(400, std::string(kArchiveTooLarge)));
    auto name = CleanName(archive_entry_pathname(entry), limits);
    if (!name) return std::unexpected(name.error());
    // A hard link can carry the regular file type, so the link targets are looked at as well as
    // the type.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      return std::unexpected(Fail(400, std::string(kEntryNotRegular)));
    }
    if (auto begun = sink.Begin(*name); !begun) return begun;
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        return std::unexpected(
            Fail(500, "failed to write file, err: " + ArchiveError(a.get(), "unexpected EOF") + " "));
      }
      // Counted over all entries and checked before the write, so the piece that crosses a bound
      // never reaches the sink.
      total += static_cast<uint64_t>(n);
      if (total > limits.maxTotalBytes) return std::unexpected(Fail(400, std::string(kArchiveTooLarge)));
      // A maxExpansion of 0 switches the ratio off and keeps the division defined. Dividing the
      // total avoids overflow in a product: with 100 and an archive of 200000 bytes, the content
      // is refused from 20000100 bytes on, as 200001 > 200000.
      if (limits.maxExpansion > 0 && total > limits.ratioFloorBytes &&
          total / limits.maxExpansion > bytes.size()) {
        return std::unexpected(Fail(400, std::string(kArchiveTooLarge)));
      }
      if (auto written = sink.Write(std::string_view(buffer.data(), static_cast<size_t>(n))); !written) {
        return written;
      }
    }
    if (auto ended = sink.End(); !ended) return ended;
  }
  return {};
}

std::string DescriptorText(const std::string& driver, const std::map<std::string, InfoDatabase>& database) {
  nlohmann::ordered_json doc;
  doc["driver"] = driver;
  // Created as an object so that an empty map is written as {} and not as null.
  nlohmann::ordered_json dbs = nlohmann::ordered_json::object();
  for (const auto& [name, info] : database) {
    // The record's own field order.
    nlohmann::json one = info;
    // A plain json object sorts its keys, so the fields are copied one by one into an ordered one.
    // The dump and parse carry a value from one json type to the other; at() throws if the record
    // lacks a key.
    nlohmann::ordered_json ordered;
    for (const char* key :
         {"type", "dbPathName", "lastMigratedVersion", "lastMigratedApplied", "lastMigratedAt"}) {
      ordered[key] = nlohmann::ordered_json::parse(one.at(key).dump());
    }
    dbs[name] = std::move(ordered);
  }
  doc["database"] = std::move(dbs);
  return doc.dump(2);
}

std::expected<BackupDescriptor, std::string> ParseDescriptor(std::string_view text) {
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return std::unexpected("info.json must hold a JSON object");
    BackupDescriptor out;
    // A missing or null key keeps the default; a value of another type makes get() throw, which
    // ends in the catch below.
    if (auto it = doc.find("driver"); it != doc.end() && !it->is_null()) out.driver = it->get<std::string>();
    if (auto it = doc.find("database"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return std::unexpected("database must be a JSON object");
      for (const auto& [name, value] : it->items()) out.database[name] = value.get<InfoDatabase>();
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::string> BackupFileName(const std::string& driver, const std::string& name) {
  if (driver == "sqlite") {
    if (!PlainFileName(name)) return std::nullopt;
    return name + ".db";
  }
  if (driver == "postgres") {
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7f can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!PlainFileName(lower)) return std::nullopt;
    return lower + ".dump";
  }
  return std::nullopt;
}

bool DescriptorMatchesFiles(const BackupDescriptor& descriptor, const std::set<std::string>& files) {
  std::set<std::string> expected;
  for (const auto& [name, info] : descriptor.database) {
    // A database without a path has no file in the archive, so none is expected.
    if (info.PathName.empty()) continue;
    auto file = BackupFileName(descriptor.driver, name);
    if (!file) return false;
    expected.insert(*file);
  }
  // Equality of the sets refuses a missing file as well as an extra one.
  return expected == files;
}

std::expected<std::unique_ptr<BackupArchiveWriter>, std::string> BackupArchiveWriter::Open(int fd) {
  struct archive* a = archive_write_new();
  if (a == nullptr) return std::unexpected("out of memory");
  // The writer owns the handle from here on, so a failed setup below frees it through the
  // destructor. The descriptor stays the caller's to close.
  std::unique_ptr<BackupArchiveWriter> w(new BackupArchiveWriter(a));
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(a, "cannot start the archive"));
  }
  return w;
}

BackupArchiveWriter::~BackupArchiveWriter() {
  // Without an earlier Close this still writes to the descriptor and drops the result, so the
  // descriptor must stay open until the writer is gone.
  if (!closed_) archive_write_close(a_);
  archive_write_free(a_);
}

std::expected<void, std::string> BackupArchiveWriter::Header(const std::string& name, uint64_t size,
                                                             mode_t mode, time_t mtime) {
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(),
                                                                           archive_entry_free);
  if (!e) return std::unexpected("out of memory");
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
  archive_entry_set_filetype(e.get(), AE_IFREG);
  // Drops the file type bits of a stat mode: 0100640 becomes 0640.
  archive_entry_set_perm(e.get(), mode & 07777);
  archive_entry_set_mtime(e.get(), mtime, 0);
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(a_, "cannot write the entry header"));
  }
  return {};
}

std::expected<void, std::string> BackupArchiveWriter::AddFile(const std::string& name, int fd, uint64_t size,
                                                              mode_t mode, time_t mtime) {
  // The size stands in the tar header ahead of the content, so it must be known now and met
  // exactly.
  if (auto h = Header(name, size, mode, mtime); !h) return h;
  std::vector<char> buffer(64 * 1024);
  uint64_t left = size;
  while (left > 0) {
    // Reads from the descriptor's current offset and never beyond `size`: 100000 bytes need at
    // least two reads, 65536 and 34464. Bytes appended to the file meanwhile are left out.
    ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("read " + name + ": " + std::strerror(errno));
    if (n == 0) return std::unexpected("read " + name + ": file shrank while being read");
    if (archive_write_data(a_, buffer.data(), static_cast<size_t>(n)) != n) {
      return std::unexpected(ArchiveError(a_, "cannot write the archive"));
    }
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

std::expected<void, std::string> BackupArchiveWriter::AddBytes(const std::string& name,
                                                               std::string_view bytes, mode_t mode,
                                                               time_t mtime) {
  if (auto h = Header(name, bytes.size(), mode, mtime); !h) return h;
  // An empty entry consists of its header alone.
  if (!bytes.empty() &&
      archive_write_data(a_, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) {
    return std::unexpected(ArchiveError(a_, "cannot write the archive"));
  }
  return {};
}

std::expected<void, std::string> BackupArchiveWriter::Close() {
  // Set before the call, so the destructor does not close again even when this fails. Errors in
  // the last buffered bytes show up here, so callers must check the result.
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK)
    return std::unexpected(ArchiveError(a_, "cannot end the archive"));
  return {};
}

}  // namespace hub::database::manager
