#pragma once

#include <fmt/format.h>

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/binding.hpp"
#include "common/http/context.hpp"
#include "hub/pkg/api/response/response.hpp"

namespace hub::api {

// A JSON object body: H{{"message", "pong"}}.
using H = nlohmann::json;

// One path parameter.
struct Param {
  std::string Key;
  std::string Value;
};

// What a hub handler sees of its request: a view of the router's context,
// made afresh for every handler and middleware call. It holds no state of
// its own (all of it lives in the router's context), so copies and views
// made for the same request are interchangeable. Failures are texts.
class Context {
 public:
  explicit Context(common::http::Context& raw) : raw_(&raw) {}

  // The router's context: streams (Stream), connection take-over (Hijack)
  // and raw writes, for the few handlers that need them.
  common::http::Context& Raw() const { return *raw_; }
  const common::http::Request& Request() const { return raw_->request(); }
  // Mutable, e.g. to rewrite the target before Proxy.
  common::http::Request& Request() { return raw_->request(); }

  // No further handler of the chain runs. Writes nothing.
  void Abort() { raw_->Abort(); }
  // Binds the JSON body into `target` by its declared rules (see
  // common/http/binding.hpp); on failure the status is fixed at 400 and the
  // chain is stopped before the error returns.
  template <class T>
  std::expected<void, std::string> Bind(T& target) {
    auto bound = common::http::BindJSON(*raw_, target);
    if (!bound) return std::unexpected(std::move(bound.error().message));
    return {};
  }
  // The client's address; X-Forwarded-For and X-Real-IP count only from a
  // trusted proxy (by default a peer on the loopback interface).
  std::string ClientIP() const { return raw_->ClientIP(); }
  std::string_view ContentType() const { return raw_->ContentType(); }
  // The cookie's value, or "http: named cookie not present".
  std::expected<std::string, std::string> Cookie(std::string_view name) const;
  std::string DefaultQuery(std::string_view key, std::string_view fallback) {
    return raw_->DefaultQuery(key, fallback);
  }
  std::expected<std::reference_wrapper<const common::http::FileHeader>, std::string> FormFile(
      std::string_view field);
  std::optional<std::any> Get(std::string_view key) const { return raw_->Get(key); }
  std::string_view GetHeader(std::string_view name) const { return raw_->GetHeader(name); }
  // The stored integer, else 0.
  std::int64_t GetInt(std::string_view key) const { return raw_->GetInt(key); }
  // The first value of the query parameter; nullopt when the key is absent.
  std::optional<std::string_view> GetQuery(std::string_view key) { return raw_->GetQuery(key); }
  // The stored text, else empty.
  std::string GetString(std::string_view key) const { return raw_->GetString(key); }
  // Sets a response header; an empty value deletes it.
  void Header(std::string_view name, std::string_view value) { raw_->Header(name, value); }
  // The value as JSON ("application/json; charset=utf-8"), with '<', '>' and
  // '&' escaped and numbers as the hub's peers expect them (1.0 is 1).
  // Statuses without a body (1xx, 204, 304) send the headers only.
  void JSON(int status, const nlohmann::json& value);
  // A response object's envelope, members in their declared order.
  void JSON(int status, const response::Obj& value);
  std::map<std::string, std::any, std::less<>> Keys() const { return raw_->Keys(); }
  std::expected<std::reference_wrapper<const common::http::Form>, std::string> MultipartForm();
  // Runs the rest of the chain.
  void Next() { raw_->Next(); }
  std::string_view Param(std::string_view key) const { return raw_->Param(key); }
  // As JSON without escaping '<', '>' and '&', and with a line feed after it.
  void PureJSON(int status, const nlohmann::json& value);
  std::int64_t ResponseSize() const { return raw_->ResponseSize(); }
  int ResponseStatus() const { return raw_->ResponseStatus(); }
  static std::expected<void, std::string> SaveUploadedFile(const common::http::FileHeader& file,
                                                           const std::filesystem::path& destination);
  void Set(std::string key, std::any value) { raw_->Set(std::move(key), std::move(value)); }
  // Adds a Set-Cookie header; the value is query-escaped, an empty path is "/".
  void SetCookie(std::string_view name, std::string_view value, int maxAge, std::string_view path,
                 std::string_view domain, bool secure, bool httpOnly) {
    raw_->SetCookie(name, value, maxAge, path, domain, secure, httpOnly);
  }
  void SetParams(const std::vector<api::Param>& params);
  // Binds the JSON body into `target`; writes nothing.
  template <class T>
  std::expected<void, std::string> ShouldBindJSON(T& target) const {
    auto bound = common::http::ShouldBindJSON(*raw_, target);
    if (!bound) return std::unexpected(std::move(bound.error().message));
    return {};
  }
  void Status(int status) { raw_->Status(status); }
  // The text as it is ("text/plain; charset=utf-8").
  void String(int status, std::string text) { raw_->String(status, std::move(text)); }
  // The format filled with the values.
  template <class A0, class... A>
  void String(int status, fmt::format_string<A0, A...> format, A0&& first, A&&... rest) {
    raw_->String(status, fmt::format(format, std::forward<A0>(first), std::forward<A>(rest)...));
  }

 private:
  common::http::Context* raw_;
};

}  // namespace hub::api
