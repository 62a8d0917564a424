/*
 * Packs the manager's databases into one archive and restores them from such an archive. For a
 * backup, SQLite files are copied and PostgreSQL databases dumped into a work folder, the results
 * go into the archive writer, and the descriptor follows last, when it is known which dumps
 * succeeded. For a restore, the upload is unpacked into a folder of its own, the descriptor is
 * compared with the manager's driver and with the unpacked names, and then the manager takes over.
 * Restore errors carry a status, 400 or 500, next to the message.
 */
#include "hub/runtime/database/manager/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "hub/runtime/database/manager/program.hpp"
#include "hub/runtime/database/manager/sqlite_file.hpp"

namespace hub::database::manager {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kWorkDirMode = 0755;

// Call it before anything else can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Closes the descriptor on every way out. A negative number is allowed, so the result of open can
// be wrapped first and checked afterwards. Copies are forbidden because two owners would close the
// same number twice.
class FileFd {
 public:
  explicit FileFd(int fd) : fd_(fd) {}
  ~FileFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileFd(const FileFd&) = delete;
  FileFd& operator=(const FileFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

std::expected<void, std::string> MakeDirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    // Builds the path step by step: /a/b tries /, /a and /a/b. EEXIST is accepted, though it is
    // also reported for a plain file.
    built /= part;
    if (::mkdir(built.c_str(), kWorkDirMode) != 0 && errno != EEXIST)
      return std::unexpected(Errno("mkdir " + built.string()));
  }
  struct stat st {};
  // Catches what EEXIST let through: a file or a link in the last place is refused, since lstat
  // does not follow links.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("mkdir " + dir.string() + ": not a directory");
  }
  return {};
}

// Removes everything in the folder; links are removed, never followed.
std::expected<void, std::string> EmptyDir(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which belongs to the iteration and is checked after the loop.
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) return std::unexpected("remove " + it->path().string() + ": " + removed.message());
  }
  if (ec) return std::unexpected("read " + dir.string() + ": " + ec.message());
  return {};
}

void RemoveSQLiteFiles(const fs::path& file) {
  // Results are ignored, because the side files often do not exist.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((file.string() + suffix).c_str());
}

// Adds a file of a work folder, which must be a regular file and not a link.
std::expected<void, std::string> AddWorkFile(BackupArchiveWriter& writer, const fs::path& file,
                                             const std::string& name, const struct stat* attributes) {
  FileFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return std::unexpected(Errno("open " + file.string()));
  struct stat st {};
  // Type and size are read from the open descriptor, so they belong to the very file that is
  // packed, even if the path changes meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(Errno("stat " + file.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file.string() + " is not a regular file");
  // Mode and time may come from another file, the size may not: it has to fit the bytes read from
  // fd.
  const struct stat& shown = attributes ? *attributes : st;
  return writer.AddFile(name, fd.Get(), static_cast<uint64_t>(st.st_size), shown.st_mode, shown.st_mtime);
}

std::expected<void, std::string> BackupSQLite(const std::map<std::string, InfoDatabase>& dbs,
                                              const BackupFolders& folders, BackupArchiveWriter& writer) {
  if (auto made = MakeDirs(folders.sqlite); !made) return made;
  for (const auto& [name, info] : dbs) {
    if (info.PathName.empty()) continue;
    // A database without a connection is still backed up from its file. Failures of the two
    // statements do not matter, as the snapshot does not depend on them.
    if (info.Orm) {
      (void)info.Orm->Exec("PRAGMA wal_checkpoint(FULL);");
      (void)info.Orm->Exec("VACUUM;");
    }
    // The file itself may be rewritten by a checkpoint while it is read, and
    // commits may still sit in its -wal: the archive gets a copy made by SQLite.
    const std::string base = fs::path(info.PathName).filename().string();
    const fs::path copy = folders.sqlite / base;
    struct stat live {};
    // Taken so that the archive shows the live file's mode and time instead of those of the fresh
    // copy.
    if (::stat(info.PathName.c_str(), &live) != 0) return std::unexpected(Errno("stat " + info.PathName));
    auto snapshot = SnapshotSQLite(info.PathName, copy.string());
    if (!snapshot) {
      RemoveSQLiteFiles(copy);
      return std::unexpected(snapshot.error());
    }
    auto added = AddWorkFile(writer, copy, base, &live);
    // Removed before the result is looked at, so the copy goes on failure too, and no more than
    // one copy takes up disk space at a time.
    RemoveSQLiteFiles(copy);
    if (!added) return added;
  }
  return {};
}

std::expected<void, std::string> BackupPostgres(DbManager& mgr, std::map<std::string, InfoDatabase>& dbs,
                                                const BackupFolders& folders, BackupArchiveWriter& writer,
                                                logging::Logger& logger) {
  if (auto made = MakeDirs(folders.postgres); !made) return made;
  // Leftovers of an earlier run must not be mistaken for new dumps.
  if (auto emptied = EmptyDir(folders.postgres); !emptied) return emptied;
  // pg_dump writes the dumps with its own umask; nobody else may look in.
  if (::chmod(folders.postgres.c_str(), 0700) != 0)
    return std::unexpected(Errno("chmod " + folders.postgres.string()));
  // pg_dump runs as the server's user and writes its dump here.
  if (auto user = ProgramUserForHub(); user && *user) {
    // Reached only when a separate user was found; otherwise the folder stays with the hub's own
    // user.
    if (::chown(folders.postgres.c_str(), (*user)->uid, (*user)->gid) != 0) {
      return std::unexpected(Errno("hand " + folders.postgres.string() + " to " + (*user)->name));
    }
  }
  std::set<std::string> dumps;
  for (auto it = dbs.begin(); it != dbs.end();) {
    if (auto done = mgr.BackupDB(it->first, folders.postgres.string()); !done) {
      // One failed dump does not stop the backup. Its entry is erased from the caller's map, so
      // the descriptor written later does not list a database the archive lacks; erase returns the
      // next entry, hence no ++it on this path.
      logger.Warn(done.error());
      it = dbs.erase(it);
      continue;
    }
    if (auto file = BackupFileName("postgres", it->first)) dumps.insert(*file);
    ++it;
  }
  // The dumps hold every role's password hash: none stays behind.
  struct Sweep {
    const fs::path& dir;
    ~Sweep() { (void)EmptyDir(dir); }
  } sweep{folders.postgres};
  for (const auto& file : dumps) {
    // No attributes are passed, so a dump is archived with its own mode and time.
    if (auto added = AddWorkFile(writer, folders.postgres / file, file, nullptr); !added) return added;
  }
  return {};
}

RestoreFailure Fail(int status, std::string message) { return RestoreFailure{status, std::move(message)}; }

// Writes each entry as a file of the restore folder; nothing else is made there.
class FolderSink final : public EntrySink {
 public:
  // The files are the owner's alone; `owner` (when set) gets them, for a
  // program that runs as another user to read them.
  FolderSink(fs::path dir, std::optional<ProgramUser> owner)
      : dir_(std::move(dir)), owner_(std::move(owner)) {}
  ~FolderSink() override {
    // Closes a file left open when unpacking broke off between Begin and End.
    CloseFile();
    if (dirFd_ >= 0) ::close(dirFd_);
  }

  std::expected<void, RestoreFailure> Start() override {
    std::error_code ec;
    // Starts from an empty folder, since the manager later gets the folder as a whole and old
    // files would be in it.
    fs::remove_all(dir_, ec);
    if (ec) return std::unexpected(Fail(500, "failed to create file, err: " + ec.message() + " "));
    if (auto made = MakeDirs(dir_); !made)
      return std::unexpected(Fail(500, "failed to create file, err: " + made.error() + " "));
    // Kept open so that Begin creates its files in this very folder, even if the path is replaced
    // later.
    dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd_ < 0)
      return std::unexpected(
          Fail(500, "failed to create file, err: " + Errno("open " + dir_.string()) + " "));
    return {};
  }
  std::expected<void, RestoreFailure> Begin(const std::string& name) override {
    CloseFile();
    fd_ = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      return std::unexpected(
          Fail(500, "failed to create file, err: " + Errno("open " + (dir_ / name).string()) + " "));
    }
    // The mode given to openat applies to new files alone and is cut by the umask; this sets it
    // exactly, before any content is written.
    if (::fchmod(fd_, 0600) != 0 || (owner_ && ::fchown(fd_, owner_->uid, owner_->gid) != 0)) {
      return std::unexpected(
          Fail(500, "failed to create file, err: " + Errno("protect " + (dir_ / name).string()) + " "));
    }
    current_ = name;
    return {};
  }
  std::expected<void, RestoreFailure> Write(std::string_view chunk) override {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes count as a failure as well, or the loop might never end.
      if (n <= 0)
        return std::unexpected(Fail(500, "failed to write file, err: " + Errno("write " + current_) + " "));
      // write may take just part of the chunk; the loop goes on with the rest.
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  std::expected<void, RestoreFailure> End() override {
    int fd = fd_;
    // Cleared before the close is checked, so the destructor cannot close the same number again.
    fd_ = -1;
    if (::close(fd) != 0)
      return std::unexpected(Fail(500, "failed to write file, err: " + Errno("close " + current_) + " "));
    // A name counts once its file is complete; RestoreBackup compares this set with the
    // descriptor.
    names_.insert(current_);
    return {};
  }

  const std::set<std::string>& Names() const { return names_; }

 private:
  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const fs::path dir_;
  const std::optional<ProgramUser> owner_;
  int dirFd_ = -1;
  int fd_ = -1;
  std::string current_;
  std::set<std::string> names_;
};

std::expected<std::string, std::string> ReadDescriptorFile(const fs::path& file, size_t limit) {
  FileFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return std::unexpected(Errno("open " + file.string()));
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Errno("read " + file.string()));
    if (n == 0) break;
    // Checked before appending, so the text never grows past the limit. With a limit of 100'000, a
    // first read of 65'536 bytes passes and a second of 40'000 is refused; exactly 100'000 bytes
    // are accepted.
    if (text.size() + static_cast<size_t>(n) > limit)
      return std::unexpected("read " + file.string() + ": file too large");
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

// The other two backup folders are built from the member backup, so it must stay declared before
// them: members are initialised in declaration order.
BackupFolders::BackupFolders(const fs::path& runtimeTmp)
    : backup(runtimeTmp / "database" / "backup"),
      postgres(backup / "postgres"),
      sqlite(backup / "sqlite"),
      restore(runtimeTmp / "database" / "restore") {}

std::expected<void, std::string> WriteBackup(DbManager& mgr, const BackupFolders& folders, int out,
                                             logging::Logger& logger) {
  // A map of our own, which BackupPostgres may shrink before the descriptor is made from it.
  auto dbs = mgr.GetAllDBsInfo();
  const std::string driver = mgr.Driver();
  auto writer = BackupArchiveWriter::Open(out);
  if (!writer) return std::unexpected(writer.error());
  if (driver == "sqlite") {
    if (auto done = BackupSQLite(dbs, folders, **writer); !done) return done;
  } else if (driver == "postgres") {
    if (auto done = BackupPostgres(mgr, dbs, folders, **writer, logger); !done) return done;
  }
  auto added =
      (*writer)->AddBytes(std::string(kDescriptorName), DescriptorText(driver, dbs), 0644, ::time(nullptr));
  if (!added) return added;
  // A failure to close is returned as a failure of the backup.
  return (*writer)->Close();
}

std::expected<void, RestoreFailure> RestoreBackup(DbManager& mgr, std::string_view upload,
                                                  const BackupFolders& folders, const ArchiveLimits& limits) {
  // The unpacked files go on every way out, refused or restored.
  struct Sweep {
    const fs::path& dir;
    ~Sweep() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } sweep{folders.restore};
  std::optional<ProgramUser> owner;
  if (mgr.Driver() == "postgres") {
    // pg_restore runs as the server's user and reads the dumps.
    auto user = ProgramUserForHub();
    if (!user) return std::unexpected(Fail(500, "failed to create file, err: " + user.error() + " "));
    // Stays empty when no separate user is needed, and the files then keep the hub's own user.
    owner = *user;
  }
  // Declared after sweep and so destroyed before it: the descriptors are closed by the time the
  // folder is removed.
  FolderSink sink(folders.restore, std::move(owner));
  if (auto read = ReadBackupArchive(upload, limits, sink); !read) return read;

  auto text = ReadDescriptorFile(folders.restore / std::string(kDescriptorName), limits.maxDescriptorBytes);
  if (!text)
    return std::unexpected(Fail(400, "failed to read info.json from upload backups, err: " + text.error()));
  auto descriptor = ParseDescriptor(*text);
  if (!descriptor)
    return std::unexpected(Fail(500, "failed to parse info.json file, err: " + descriptor.error() + " "));
  if (descriptor->driver != mgr.Driver()) return std::unexpected(Fail(400, std::string(kDriverMismatch)));
  std::set<std::string> files = sink.Names();
  // The descriptor describes the other files and does not list itself, so it is left out of the
  // comparison.
  files.erase(std::string(kDescriptorName));
  if (!DescriptorMatchesFiles(*descriptor, files))
    return std::unexpected(Fail(400, std::string(kDescriptorMismatch)));
  // Comes last on purpose of order: up to here the manager has been asked for nothing but its
  // driver, so a refused upload leaves its databases as they were.
  if (auto restored = mgr.RestoreDB(folders.restore.string(), descriptor->database); !restored) {
    return std::unexpected(Fail(500, "failed to restore database, err: " + restored.error() + " "));
  }
  return {};
}

}  // namespace hub::database::manager
