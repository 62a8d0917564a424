/*
 * Checks the archive reader, the archive writer and the info.json functions against real gzip and
 * tar data. For the reader, MakeArchive builds an archive in a string through the Append callback,
 * and ReadBackupArchive feeds it to a MemorySink; Refusal wraps that path for inputs that must
 * fail. The writer is tested through temporary files, which libarchive then reads back directly.
 * The descriptor tests compare exact text and file names.
 */
#include "hub/runtime/database/manager/backup_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/testing/tempdir.hpp"

namespace hub::database::manager {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// One entry for MakeArchive. A hard link is made by setting `hardlink` and leaving the type
// regular.
struct Entry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
  std::string symlink;
  std::string hardlink;
};

// The write callback of libarchive: it must return the number of bytes it took, and a string takes
// them all.
la_ssize_t Append(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A tar archive as an outside tool could make it; gzip-compressed unless asked otherwise.
std::string MakeArchive(const std::vector<Entry>& entries, bool gzip = true) {
  std::string out;
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    // Links, folders and pipes carry no content, so their size is 0 and the data call below is
    // skipped; header and data have to agree.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? e.content.size() : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.hardlink.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Flushes the end of the tar and gzip streams into `out`, so the string is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Collects the entries in memory, relying on the reader's order: Begin picks the file that the
// following Write calls extend.
class MemorySink final : public EntrySink {
 public:
  std::expected<void, RestoreFailure> Start() override {
    ++starts;
    return {};
  }
  std::expected<void, RestoreFailure> Begin(const std::string& name) override {
    current = name;
    // Creates the map entry even for a file without content, and empties it if a name comes twice.
    files[name].clear();
    return {};
  }
  std::expected<void, RestoreFailure> Write(std::string_view chunk) override {
    files[current].append(chunk);
    return {};
  }
  std::expected<void, RestoreFailure> End() override { return {}; }

  // Lets a test check that the reader announces the stream exactly once.
  int starts = 0;
  std::string current;
  std::map<std::string, std::string> files;
};

RestoreFailure Refusal(const std::string& bytes, const ArchiveLimits& limits = {}) {
  MemorySink sink;
  auto read = ReadBackupArchive(bytes, limits, sink);
  // EXPECT and not ASSERT, since ASSERT needs a function that returns void. If the read succeeds
  // by mistake, the empty failure returned below makes the message checks of the callers fail too,
  // and error() is not called on a success.
  EXPECT_FALSE(read.has_value());
  return read ? RestoreFailure{} : read.error();
}

TEST(ReadBackupArchive, GivesEveryRegularFileWithItsCleanedName) {
  // Larger than the reader's 64 KiB buffer, so it arrives in at least five pieces and shows that
  // they are joined in order.
  std::string big(300000, 'x');
  MemorySink sink;
  auto read = ReadBackupArchive(
      MakeArchive(
          {{"authManager.db", "one"}, {"./eventMgr.db", big}, {"sub/x.db", "deep"}, {"info.json", "{}"}}),
      {}, sink);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(sink.starts, 1);
  // The map sorts by name, so the order here differs from the archive's; "./eventMgr.db" must have
  // lost its prefix.
  EXPECT_THAT(sink.files, ElementsAre(Pair("authManager.db", "one"), Pair("eventMgr.db", big),
                                      Pair("info.json", "{}"), Pair("sub/x.db", "deep")));
}

TEST(ReadBackupArchive, RefusesEntriesThatLeaveTheFolderOrAreNotPlainFiles) {
  // The last two clean to an empty name. "a/../../x.db" is already refused at its first "..".
  for (std::string name : {"../x.db", "a/../../x.db", "..", "/etc/passwd", "/x.db", ".", "./"}) {
    auto f = Refusal(MakeArchive({{name, "data"}}));
    EXPECT_EQ(f.status, 400) << name;
    EXPECT_EQ(f.message, "failed to restore, err: archive entry outside the restore folder") << name;
  }
  // The hard link has the regular type, so it is caught by its link target alone; the others fail
  // on their type.
  std::vector<Entry> notPlain = {{.name = "link.db", .type = AE_IFLNK, .symlink = "/etc/shadow"},
                                 {.name = "hard.db", .hardlink = "/etc/shadow"},
                                 {.name = "dir", .type = AE_IFDIR},
                                 {.name = "fifo", .type = AE_IFIFO}};
  for (const auto& entry : notPlain) {
    // A good entry comes first, so the refusal has to come from the check of a later entry.
    auto f = Refusal(MakeArchive({{"info.json", "{}"}, entry}));
    EXPECT_EQ(f.status, 400) << entry.name;
    EXPECT_EQ(f.message, "failed to restore, err: archive entry is not a regular file") << entry.name;
  }
}

TEST(ReadBackupArchive, RefusesWhatIsNotOneGzipLayerOverTar) {
  // A plain tar, some text and no bytes at all: each fails the test of the first three bytes,
  // before libarchive is asked.
  for (const std::string& bytes : std::vector<std::string>{
           MakeArchive({{"a.db", "x"}}, false), std::string("definitely not gzip"), std::string()}) {
    auto f = Refusal(bytes);
    EXPECT_EQ(f.status, 500);
    EXPECT_EQ(f.message, "failed to read gzip file, err: gzip: invalid header ");
  }
  // gzip around something that is not tar
  std::string inner;
  {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // The raw format writes the bytes without tar headers, so the gzip check passes and the tar
    // detection is what fails.
    archive_write_set_format_raw(a);
    archive_write_open(a, &inner, nullptr, Append, nullptr);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_write_header(a, e);
    std::string junk(2048, 'j');
    archive_write_data(a, junk.data(), junk.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
  }
  auto f = Refusal(inner);
  EXPECT_EQ(f.status, 500);
  EXPECT_THAT(f.message, StartsWith("failed to read tar file, err: "));
  // The trailing blank belongs to the message.
  EXPECT_EQ(f.message.back(), ' ');

  // A cut-off archive fails while its content is read.
  std::string noise(200000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    // Pseudo-random bytes hardly compress, so half of the archive still ends inside the content of
    // a.db. The top byte is taken because the low bits of such a generator repeat quickly.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  std::string whole = MakeArchive({{"a.db", noise}, {"info.json", "{}"}});
  auto cut = Refusal(whole.substr(0, whole.size() / 2));
  EXPECT_EQ(cut.status, 500);
  // Where the cut is noticed depends on libarchive's buffering, so both the content and the header
  // message are accepted.
  EXPECT_THAT(cut.message, ::testing::AnyOf(StartsWith("failed to write file, err: "),
                                            StartsWith("failed to read tar file, err: ")));
}

TEST(ReadBackupArchive, CountsEntriesNamesAndContentAgainstTheLimits) {
  const std::string tooLarge = "failed to restore, err: archive too large";
  // Small bounds that one input each can cross; the expansion ratio plays no part, as its floor
  // keeps the default of 16 MiB.
  ArchiveLimits limits{.maxEntries = 2, .maxNameBytes = 10, .maxTotalBytes = 100};
  auto many = Refusal(MakeArchive({{"a", "1"}, {"b", "2"}, {"c", "3"}}), limits);
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.message, tooLarge);
  // Eleven characters against a limit of ten.
  EXPECT_EQ(Refusal(MakeArchive({{"abcdefghijk", "1"}}), limits).message, tooLarge);
  // Neither entry is too large alone, but 60 + 41 = 101 passes 100, which shows that the total
  // runs across entries.
  EXPECT_EQ(Refusal(MakeArchive({{"a", std::string(60, 'x')}, {"b", std::string(41, 'y')}}), limits).message,
            tooLarge);
  MemorySink sink;
  // 60 + 40 = 100 meets the limit exactly and two entries meet maxEntries, so both bounds are
  // inclusive.
  EXPECT_TRUE(ReadBackupArchive(MakeArchive({{"a", std::string(60, 'x')}, {"b", std::string(40, 'y')}}),
                                limits, sink));
}

// A few megabytes of gzip can stand for gigabytes of content.
TEST(ReadBackupArchive, RefusesContentThatExpandsLikeABomb) {
  const std::string tooLarge = "failed to restore, err: archive too large";
  // 20 MiB lies above the 16 MiB floor and far below the 2 GiB total, so the ratio is the bound
  // that refuses it.
  const std::string zeros(20 << 20, '\0');
  const std::string bomb = MakeArchive({{"authManager.db", zeros}});
  // Makes sure that the input really expands more than a hundredfold; otherwise the refusal below
  // would prove nothing.
  ASSERT_LT(bomb.size() * 100, zeros.size());
  auto refused = Refusal(bomb);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.message, tooLarge);
  // Small databases compress as well, but stay under the floor of the ratio.
  MemorySink sink;
  // 8 MiB of zeros has a similar ratio, but the floor is not passed, so the ratio is not applied.
  EXPECT_TRUE(ReadBackupArchive(MakeArchive({{"authManager.db", std::string(8 << 20, '\0')}}), {}, sink));

  // Content that does not compress passes a strict ratio; content that does is refused.
  std::string noise(64 << 10, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // A floor of 0 applies the ratio from the first piece on.
  ArchiveLimits strict{.maxExpansion = 10, .ratioFloorBytes = 0};
  MemorySink kept;
  EXPECT_TRUE(ReadBackupArchive(MakeArchive({{"a.db", noise}}), strict, kept));
  // 1048576 / 10 = 104857, far more than the bytes that one repeated letter compresses to.
  EXPECT_EQ(Refusal(MakeArchive({{"a.db", std::string(1 << 20, 'z')}}), strict).message, tooLarge);
}

TEST(BackupArchiveWriter, WritesGzipWithoutFileNameAndTarEntriesWithTheirAttributes) {
  TempDir dir;
  common::testing::WriteFile(dir / "src", "file-content");
  // The content is 12 bytes long, the size given to AddFile below.
  int src = ::open((dir / "src").c_str(), O_RDONLY);
  int out = ::open((dir / "out.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(src, 0);
  ASSERT_GE(out, 0);
  {
    auto w = BackupArchiveWriter::Open(out);
    ASSERT_TRUE(w.has_value()) << w.error();
    // The mode has the file type bits of a stat result; 0640 is expected back.
    ASSERT_TRUE((*w)->AddFile("authManager.db", src, 12, 0100640, 1700000000).has_value());
    ASSERT_TRUE((*w)->AddBytes("info.json", "{}", 0644, 1700000001).has_value());
    ASSERT_TRUE((*w)->Close().has_value());
  }
  ::close(src);
  ::close(out);
  std::string bytes = common::testing::ReadFile(dir / "out.tar.gz");
  ASSERT_GT(bytes.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  // Byte 3 of a gzip header holds the flags, and 0x08 says that a file name follows.
  EXPECT_EQ(bytes[3] & 0x08, 0) << "no file name in the gzip header";

  // Read with libarchive itself, because an EntrySink gets name and content but neither mode nor
  // time.
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "authManager.db");
  EXPECT_EQ(archive_entry_size(e), 12);
  EXPECT_EQ(archive_entry_perm(e), 0640u);
  EXPECT_EQ(archive_entry_mtime(e), 1700000000);
  EXPECT_EQ(archive_entry_filetype(e), static_cast<unsigned>(AE_IFREG));
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "info.json");
  EXPECT_EQ(archive_entry_perm(e), 0644u);
  EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
  archive_read_free(a);

  // Opened anew so that reading starts at offset 0.
  int shortFd = ::open((dir / "src").c_str(), O_RDONLY);
  int sink = ::open((dir / "x.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto w = BackupArchiveWriter::Open(sink);
  // The first read gives 12 of the 100 bytes and leaves 88; the next one gives 0, which is
  // reported as a shrunken file.
  EXPECT_EQ((*w)->AddFile("a", shortFd, 100, 0644, 0).error(), "read a: file shrank while being read");
  ::close(shortFd);
  // The destructor still ends the archive through `sink`, so it has to run before that is closed.
  w->reset();
  ::close(sink);
}

TEST(Descriptor, IsIndentedWithDriverFirstAndRecordsInTheirFieldOrder) {
  InfoDatabase info{.Type = "service",
                    .PathName = "/r/conf/runtime/database/sqlite/runtime/authManager.db",
                    .LastMigratedVersion = 3,
                    .LastMigratedApplied = true};
  // 2024-01-31T23:59:59Z, the text expected in the output below.
  info.LastMigratedAt = std::chrono::sys_days(std::chrono::year(2024) / 1 / 31) + std::chrono::hours(23) +
                        std::chrono::minutes(59) + std::chrono::seconds(59);
  // Never migrated: the version, the flag and the time stay at their defaults, and the unset time
  // must appear as null.
  InfoDatabase fresh{.Type = "module", .PathName = "/r/x/devicemgr.db"};
  // The whole text is compared because key order matters here: sorted keys would put "database"
  // before "driver" and "type" last.
  EXPECT_EQ(DescriptorText("sqlite", {{"authManager", info}, {"devicemgr", fresh}}),
            R"({
  "driver": "sqlite",
  "database": {
    "authManager": {
      "type": "service",
      "dbPathName": "/r/conf/runtime/database/sqlite/runtime/authManager.db",
      "lastMigratedVersion": 3,
      "lastMigratedApplied": true,
      "lastMigratedAt": "2024-01-31T23:59:59Z"
    },
    "devicemgr": {
      "type": "module",
      "dbPathName": "/r/x/devicemgr.db",
      "lastMigratedVersion": 0,
      "lastMigratedApplied": false,
      "lastMigratedAt": null
    }
  }
})");
  EXPECT_EQ(DescriptorText("postgres", {}), "{\n  \"driver\": \"postgres\",\n  \"database\": {}\n}");

  // The round trip must keep the driver, the version and the time to the second.
  auto parsed = ParseDescriptor(DescriptorText("sqlite", {{"authManager", info}}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->driver, "sqlite");
  EXPECT_EQ(parsed->database.at("authManager").LastMigratedVersion, 3);
  EXPECT_EQ(parsed->database.at("authManager").LastMigratedAt, info.LastMigratedAt);
  // A missing "database" key is no error and gives an empty map.
  EXPECT_TRUE(ParseDescriptor(R"({"driver":"sqlite"})")->database.empty());
  // From here on: broken syntax, a top level that is no object, and values of the wrong type or
  // form. Each must come back as an error and not as an exception.
  EXPECT_FALSE(ParseDescriptor("not json").has_value());
  EXPECT_FALSE(ParseDescriptor("[]").has_value());
  EXPECT_FALSE(ParseDescriptor(R"({"driver":1})").has_value());
  EXPECT_FALSE(ParseDescriptor(R"({"database":{"a":{"lastMigratedVersion":"x"}}})").has_value());
  EXPECT_FALSE(ParseDescriptor(R"({"database":{"a":{"lastMigratedAt":"yesterday"}}})").has_value());
  EXPECT_FALSE(ParseDescriptor(R"({"database":[]})").has_value());
}

TEST(Descriptor, MatchesExactlyTheFilesOfItsDatabasesWithAPath) {
  EXPECT_EQ(BackupFileName("sqlite", "authManager"), "authManager.db");
  // Dump names are lower case, SQLite names keep their case.
  EXPECT_EQ(BackupFileName("postgres", "authManager"), "authmanager.dump");
  EXPECT_EQ(BackupFileName("sqlite", "../x"), std::nullopt);
  EXPECT_EQ(BackupFileName("sqlite", ""), std::nullopt);
  EXPECT_EQ(BackupFileName("mysql", "a"), std::nullopt);

  // "loose" has no path, so no file is expected for it and authManager.db alone makes a match.
  BackupDescriptor d{
      .driver = "sqlite",
      .database = {{"authManager", {.PathName = "/x/authManager.db"}}, {"loose", {.PathName = ""}}}};
  EXPECT_TRUE(DescriptorMatchesFiles(d, {"authManager.db"}));
  EXPECT_FALSE(DescriptorMatchesFiles(d, {}));
  // A file that no database accounts for spoils the match just as a missing one does.
  EXPECT_FALSE(DescriptorMatchesFiles(d, {"authManager.db", "authManager.db-wal"}));
  // The driver decides the name, so a dump does not stand in for the SQLite file.
  EXPECT_FALSE(DescriptorMatchesFiles(d, {"authmanager.dump"}));
  // A name that cannot be a file name fails the whole descriptor, although the same files matched
  // before it was added.
  d.database["../evil"] = InfoDatabase{.PathName = "/x"};
  EXPECT_FALSE(DescriptorMatchesFiles(d, {"authManager.db"}));
}

}  // namespace
}  // namespace hub::database::manager
