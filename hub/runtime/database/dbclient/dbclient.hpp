#pragma once

#include <expected>
#include <memory>
#include <string>

#include "hub/runtime/database/database.hpp"

namespace hub::database::dbclient {

// The record operations over one connection. Without a connection every
// operation fails with "db client not init" and DBOrm gives nothing.
class DbClientImpl final : public DBClient {
 public:
  explicit DbClientImpl(OrmPtr orm) : orm_(std::move(orm)) {}

  OrmPtr DBOrm() const override { return orm_; }
  std::expected<void, std::string> HardDelete(std::string_view table) override;
  std::expected<void, std::string> Transaction(const TransactionFunc& fn) override;

  std::expected<void, std::string> CreateRef(const RecordRef& value, bool updateAll) override;
  std::expected<void, std::string> DeleteRef(const RecordRef& value) override;
  std::expected<void, std::string> FindFirstRef(const RecordRef& dest, const Conditions& conditions) override;
  std::expected<int64_t, std::string> FindInRef(const RecordRef& dest, const RecordSchema& model,
                                                std::string_view column, std::span<const SqlArg> values,
                                                int64_t limit, int64_t offset) override;
  std::expected<int64_t, std::string> FindRawRef(const RecordRef& dest, const RecordSchema& model,
                                                 std::string_view orderField, std::string_view orderDirection,
                                                 int64_t limit, int64_t offset, std::string_view condition,
                                                 std::span<const SqlArg> args) override;
  std::expected<int64_t, std::string> FindbyFilterRef(const RecordRef& dest, const RecordSchema& model,
                                                      const Conditions& filter, int64_t limit,
                                                      int64_t offset) override;
  std::expected<void, std::string> SaveRef(const RecordRef& value) override;
  std::expected<void, std::string> UpdatesRef(const RecordRef& value) override;

 private:
  template <typename F>
  auto WithConn(F&& f) -> decltype(f(std::declval<Orm::Conn&>()));

  const OrmPtr orm_;
};

// The DBTransaction over one open transaction.
class DBTransactionImpl final : public DBTransaction {
 public:
  explicit DBTransactionImpl(Orm::Conn& tx) : tx_(tx) {}
  std::expected<void, std::string> CreateRef(const RecordRef& value) override;
  std::expected<void, std::string> FirstOrCreateRef(const RecordRef& value) override;

 private:
  Orm::Conn& tx_;
};

// A client on a connection of its own to an existing database, neither
// registered with nor closed by the manager. "sqlite": the first file named
// <name>.db found depth first (names in order) under the install root's
// conf/runtime/database/sqlite, opened with every statement logged (never
// the bound values). "postgres": the lower-cased database as its role, on
// the manager's server. Any other driver: a client without a connection.
std::expected<std::shared_ptr<DBClient>, std::string> NewDBClient(const std::string& driver,
                                                                  const std::string& name);

}  // namespace hub::database::dbclient
