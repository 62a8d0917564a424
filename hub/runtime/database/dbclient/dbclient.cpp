/*
 * Runs record operations on pooled or shared database handles by borrowing a connection for the
 * length of one call and passing it to the function of the same purpose in ops. Client calls go
 * through WithConn, which turns an absent handle or a failed acquire into the operation's own
 * error type. Transaction keeps its connection for the whole callback, and the transaction object
 * works on that connection directly. NewDBClient builds clients by locating a sqlite file or
 * asking the database manager for a URL.
 */
#include "hub/runtime/database/dbclient/dbclient.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "hub/runtime/database/dbclient/ops.hpp"
#include "hub/runtime/database/manager/manager.hpp"
#include "hub/runtime/database/stdlog.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::database::dbclient {

namespace fs = std::filesystem;

// The result type is whatever f returns, so one helper serves both the void and the counting
// operations. The reference given to f is valid until f returns, because the local conn owns the
// connection. f must not call back into the same client: the connection is taken, and the inner
// acquire fails.
template <typename F>
auto DbClientImpl::WithConn(F&& f) -> decltype(f(std::declval<Orm::Conn&>())) {
  using R = decltype(f(std::declval<Orm::Conn&>()));
  // A null handle is a legal state, since NewDBClient makes such a client for a driver it does not
  // know.
  if (!orm_) return R(std::unexpected(std::string(kClientNotInit)));
  auto conn = orm_->Acquire();
  if (!conn) return R(std::unexpected(conn.error()));
  return f(*conn);
}

std::expected<void, std::string> DbClientImpl::HardDelete(std::string_view table) {
  return WithConn([&](Orm::Conn& c) { return ops::HardDelete(c, table); });
}

// fn must work through the tx it receives, and must not keep it, since tx and the connection end
// with this call.
std::expected<void, std::string> DbClientImpl::Transaction(const TransactionFunc& fn) {
  return WithConn([&](Orm::Conn& c) -> std::expected<void, std::string> {
    // When Begin fails, fn is not run and there is nothing to roll back.
    if (auto begun = c.Begin(); !begun) return begun;
    DBTransactionImpl tx(c);
    auto result = fn(tx);  // a throw leaves through ~Conn, which rolls back
    // The rollback's own result is dropped so that the caller sees the error fn gave.
    if (!result) {
      (void)c.Rollback();
      return result;
    }
    // A failed commit becomes the result, so success means the changes were committed.
    return c.Commit();
  });
}

std::expected<void, std::string> DbClientImpl::CreateRef(const RecordRef& value, bool updateAll) {
  return WithConn([&](Orm::Conn& c) { return ops::Create(c, value, updateAll); });
}

std::expected<void, std::string> DbClientImpl::DeleteRef(const RecordRef& value) {
  return WithConn([&](Orm::Conn& c) { return ops::Delete(c, value); });
}

std::expected<void, std::string> DbClientImpl::FindFirstRef(const RecordRef& dest,
                                                            const Conditions& conditions) {
  return WithConn([&](Orm::Conn& c) { return ops::FindFirst(c, dest, conditions); });
}

// The number returned counts every match, while limit and offset choose what is loaded: with four
// matches, limit 2 and offset 1 return 4 and load the second and third.
std::expected<int64_t, std::string> DbClientImpl::FindInRef(const RecordRef& dest, const RecordSchema& model,
                                                            std::string_view column,
                                                            std::span<const SqlArg> values, int64_t limit,
                                                            int64_t offset) {
  return WithConn([&](Orm::Conn& c) { return ops::FindIn(c, dest, model, column, values, limit, offset); });
}

// The condition is SQL text whose ? marks are filled from args in order, so values belong in args
// and not in the text.
std::expected<int64_t, std::string> DbClientImpl::FindRawRef(const RecordRef& dest, const RecordSchema& model,
                                                             std::string_view orderField,
                                                             std::string_view orderDirection, int64_t limit,
                                                             int64_t offset, std::string_view condition,
                                                             std::span<const SqlArg> args) {
  return WithConn([&](Orm::Conn& c) {
    return ops::FindRaw(c, dest, model, orderField, orderDirection, limit, offset, condition, args);
  });
}

std::expected<int64_t, std::string> DbClientImpl::FindbyFilterRef(const RecordRef& dest,
                                                                  const RecordSchema& model,
                                                                  const Conditions& filter, int64_t limit,
                                                                  int64_t offset) {
  return WithConn([&](Orm::Conn& c) { return ops::FindbyFilter(c, dest, model, filter, limit, offset); });
}

std::expected<void, std::string> DbClientImpl::SaveRef(const RecordRef& value) {
  return WithConn([&](Orm::Conn& c) { return ops::Save(c, value); });
}

std::expected<void, std::string> DbClientImpl::UpdatesRef(const RecordRef& value) {
  return WithConn([&](Orm::Conn& c) { return ops::Updates(c, value); });
}

// Passes false for updateAll, so a create in a transaction does not ask for existing rows to be
// overwritten.
std::expected<void, std::string> DBTransactionImpl::CreateRef(const RecordRef& value) {
  return ops::Create(tx_, value, false);
}

std::expected<void, std::string> DBTransactionImpl::FirstOrCreateRef(const RecordRef& value) {
  return ops::FirstOrCreate(tx_, value);
}

namespace {

// Depth first, the entries of each directory in name order; a directory that
// cannot be read is reported and passed over.
std::optional<fs::path> FindFile(const fs::path& dir, const std::string& file) {
  // The error code forms are used so that an unreadable directory does not throw and end the whole
  // search.
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  // Also reached when reading stops halfway; the entries gathered so far are then dropped.
  if (ec) {
    StdLog("Failed to read directory " + dir.string() + ": " + ec.message());
    return std::nullopt;
  }
  // Directory iteration has no set order, so sorting makes the choice among several matches
  // repeatable. Files and directories are sorted together: directory a is searched before a file
  // devicemgr.db beside it.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code typeError;
    // symlink_status does not follow links, so a linked directory is not entered and link cycles
    // cannot trap the recursion. A link is compared by name like a file.
    if (entry.symlink_status(typeError).type() == fs::file_type::directory) {
      if (auto found = FindFile(entry.path(), file)) return found;
    } else if (entry.path().filename() == file) {
      return entry.path();
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::shared_ptr<DBClient>, std::string> NewDBClient(const std::string& driver,
                                                                  const std::string& name) {
  if (driver == "sqlite") {
    std::string file = name + ".db";
    auto path = FindFile(fs::path(env::GetKeldPath()) / "conf/runtime/database/sqlite", file);
    // The file has to exist already; a wrong name ends here before anything is opened.
    if (!path) return std::unexpected("sqlite db " + file + " not found");
    auto orm = Orm::Open("sqlite", path->string(), OpenOptions{.logStatements = true});
    if (!orm) return std::unexpected("open sqlite database failed, db:" + file + " err: " + orm.error());
    return std::make_shared<DbClientImpl>(*orm);
  }
  if (driver == "postgres") {
    std::string lower = name;
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // For DeviceMgr without a manager this gives "get postgres database failed, db:devicemgr err:
    // no database manager".
    auto fail = [&](const std::string& why) {
      return std::unexpected("get postgres database failed, db:" + lower + " err: " + why);
    };
    auto mgr = manager::CurrentManager();
    if (!mgr) return fail("no database manager");
    auto url = mgr->ConnectionURL(name);
    if (!url) return fail(url.error());
    auto orm = Orm::Open("postgres", *url, OpenOptions{.logStatements = true});
    if (!orm) return fail(orm.error());
    return std::make_shared<DbClientImpl>(*orm);
  }
  // An unknown driver is no error here; the failure appears at the client's first operation.
  return std::make_shared<DbClientImpl>(nullptr);
}

}  // namespace hub::database::dbclient
