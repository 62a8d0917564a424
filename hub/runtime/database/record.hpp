#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "hub/runtime/database/value.hpp"

namespace hub::database {

// How a record type maps to its table. The owning service declares it next to
// the record, found by argument-dependent lookup:
//
//   inline void DescribeRecord(hub::database::RecordDesc<Job>& d) {
//     d.Table("jobs");
//     d.Column("id", &Job::ID, hub::database::kPrimaryKey | hub::database::kAutoIncrement);
//     d.Column("name", &Job::Name);
//   }
//
// Table and column names are identifiers ([A-Za-z_][A-Za-z0-9_]*, at most 63
// characters) and are quoted in the statements, so on PostgreSQL they must
// match the schema's (lower-case) names exactly. The record may also offer
// `BeforeSave()` and `BeforeCreate()`, each returning an expected; a hook's
// error fails the operation before anything is written.
enum ColumnFlag : unsigned {
  kPrimaryKey = 1u << 0,
  // The engine generates the key when the record's is zero; the generated key
  // is written back into the record. Only for a single integer primary key.
  kAutoIncrement = 1u << 1,
};

struct ColumnDesc {
  std::string name;
  bool primaryKey = false;
  bool autoIncrement = false;
  bool integral = false;
  std::function<std::expected<SqlValue, std::string>(const void*)> encode;
  std::function<std::expected<void, std::string>(void*, const SqlText&)> decode;
  std::function<bool(const void*)> isZero;
};

// The description of one record type, built once.
struct RecordSchema {
  std::string table;
  std::vector<ColumnDesc> columns;
  std::function<std::expected<void, std::string>(void*)> beforeSave;
  std::function<std::expected<void, std::string>(void*)> beforeCreate;
  std::string error;  // not empty when the description cannot be used

  std::vector<const ColumnDesc*> PrimaryKey() const;
};

// Table names, column names, order fields and directions come from the
// calling code, which may pass on what a request chose: only identifiers
// pass, and they are quoted.
bool ValidIdentifier(std::string_view name);
std::expected<void, std::string> CheckIdentifier(std::string_view name);
std::string QuoteIdentifier(std::string_view name);

template <typename R>
class RecordDesc {
 public:
  explicit RecordDesc(RecordSchema& schema) : schema_(schema) {}

  RecordDesc& Table(std::string name) {
    schema_.table = std::move(name);
    return *this;
  }

  template <ColumnType M>
  RecordDesc& Column(std::string name, M R::*member, unsigned flags = 0) {
    ColumnDesc c;
    c.name = std::move(name);
    c.primaryKey = (flags & kPrimaryKey) != 0;
    c.autoIncrement = (flags & kAutoIncrement) != 0;
    c.integral = std::is_integral_v<M> && !std::is_same_v<M, bool>;
    c.encode = [member](const void* rec) {
      return ColumnCodec<M>::Encode(static_cast<const R*>(rec)->*member);
    };
    c.decode = [member](void* rec, const SqlText& text) {
      return ColumnCodec<M>::Decode(text, static_cast<R*>(rec)->*member);
    };
    c.isZero = [member](const void* rec) {
      return ColumnCodec<M>::IsZero(static_cast<const R*>(rec)->*member);
    };
    schema_.columns.push_back(std::move(c));
    return *this;
  }

 private:
  RecordSchema& schema_;
};

template <typename T>
concept Record = std::is_class_v<T> && requires(RecordDesc<T>& d) {
  DescribeRecord(d);
};

template <typename T>
concept HasBeforeSave = requires(T& t) {
  { t.BeforeSave() } -> detail::ExpectedResult;
};
template <typename T>
concept HasBeforeCreate = requires(T& t) {
  { t.BeforeCreate() } -> detail::ExpectedResult;
};

namespace detail {

// Checks the description; a fault is kept in `error` and fails every operation.
RecordSchema Finish(RecordSchema schema);

template <typename E>
std::expected<void, std::string> HookResult(const E& result) {
  if (!result) return std::unexpected(ErrorText(result.error()));
  return {};
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

template <Record T>
const RecordSchema& SchemaOf() {
  static const RecordSchema schema = [] {
    RecordSchema s;
    RecordDesc<T> desc(s);
    DescribeRecord(desc);
    if constexpr (HasBeforeSave<T>) {
      s.beforeSave = [](void* r) { return detail::HookResult(static_cast<T*>(r)->BeforeSave()); };
    }
    if constexpr (HasBeforeCreate<T>) {
      s.beforeCreate = [](void* r) { return detail::HookResult(static_cast<T*>(r)->BeforeCreate()); };
    }
    return detail::Finish(std::move(s));
  }();
  return schema;
}

// A list of records seen without its type.
class RecordList {
 public:
  virtual size_t Size() const = 0;
  virtual void* At(size_t i) = 0;
  virtual void* Append() = 0;
  virtual void Clear() = 0;

 protected:
  ~RecordList() = default;
};

template <Record T>
class VectorList final : public RecordList {
 public:
  explicit VectorList(std::vector<T>& v) : v_(v) {}
  size_t Size() const override { return v_.size(); }
  void* At(size_t i) override { return &v_[i]; }
  void* Append() override { return &v_.emplace_back(); }
  void Clear() override { v_.clear(); }

 private:
  std::vector<T>& v_;
};

// A record or a list of records, as the operations receive them.
struct RecordRef {
  const RecordSchema* schema = nullptr;
  void* one = nullptr;
  RecordList* many = nullptr;

  size_t Size() const { return one ? 1 : many->Size(); }
  void* At(size_t i) const { return one ? one : many->At(i); }
};

// A record, or a list of records, of a described type.
template <typename V>
concept Storable = Record<V> ||(detail::IsVector<V>::value&& Record<typename V::value_type>);

// Calls `fn` with a RecordRef of the value (the list view lives for the call).
template <Storable V, typename F>
decltype(auto) WithRecords(V& value, F&& fn) {
  if constexpr (Record<V>) {
    return std::forward<F>(fn)(RecordRef{&SchemaOf<V>(), &value, nullptr});
  } else {
    VectorList<typename V::value_type> list(value);
    return std::forward<F>(fn)(RecordRef{&SchemaOf<typename V::value_type>(), nullptr, &list});
  }
}

}  // namespace hub::database
