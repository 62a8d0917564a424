/*
 * Builds and reads gzip-compressed tar archives in memory for tests, with libarchive doing the
 * work. TarGz and UntarGz mirror each other: both keep the entries' order and deal in names and
 * contents only.
 */
#include "hub/runtime/database/manager/tar_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace hub::database::testing {

namespace {

// Libarchive hands over each block of output here; returning the full size tells it that
// everything was taken.
la_ssize_t Append(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

std::string TarGz(const TarEntries& files) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  for (const auto& [name, content] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size must be set before the header is written, as tar stores it ahead of the data.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes gzip into `out`, so it must come before the
  // return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TarEntries UntarGz(const std::string& bytes) {
  TarEntries out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, bytes.data(), bytes.size());
  struct archive_entry* e = nullptr;
  // Ends at the end of the archive and also at the first header that does not read cleanly.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, content.data(), content.size());
    out.emplace_back(archive_entry_pathname(e), std::move(content));
  }
  archive_read_free(a);
  return out;
}

}  // namespace hub::database::testing
