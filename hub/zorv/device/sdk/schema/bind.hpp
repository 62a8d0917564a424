#pragma once

// The generic binder that turns a request (or a multipart form's values) into
// the typed input record of a feature.

#include <any>
#include <expected>
#include <map>
#include <string>
#include <variant>

#include "common/http/binding.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/zorv/device/sdk/schema/feature.hpp"

namespace hub::device::schema {

// What a binder is given: a request, a key/value map (from a multipart form),
// a JSON value (a request's object after changes, a stored payload) or
// nothing usable.
using FormValues = std::map<std::string, std::string>;
using BindSource = std::variant<std::monostate, api::Context*, FormValues, nlohmann::json>;

// Gives the input record, held in the std::any, or the decoder's error text.
// A plain function pointer: std::function over this result type makes clang
// ask whether std::any can be made from the expected that holds it, a
// constraint that depends on itself.
using Binder = std::expected<std::any, std::string> (*)(const BindSource&);

template <class T>
std::expected<std::any, std::string> Bind(const BindSource& in) {
  if constexpr (std::is_same_v<T, NilInput>) {
    return std::any(NilInput{});
  } else {
    T out{};
    if (const auto* form = std::get_if<FormValues>(&in)) {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [key, value] : *form) j[key] = value;
      auto done = common::http::FromJSON(j, out);
      if (!done) return std::unexpected(done.error().message);
      return std::any(std::move(out));
    }
    if (const auto* j = std::get_if<nlohmann::json>(&in)) {
      auto done = common::http::FromJSON(*j, out);
      if (!done) return std::unexpected(done.error().message);
      return std::any(std::move(out));
    }
    if (const auto* ctx = std::get_if<api::Context*>(&in); ctx != nullptr && *ctx != nullptr) {
      // A cross-site form can post text/plain without asking first: only a
      // body declared JSON is decoded.
      if (auto typed = common::http::RequireJSONContentType((*ctx)->Raw()); !typed) {
        return std::unexpected(typed.error().message);
      }
      auto done = common::http::DecodeJSON((*ctx)->Raw().Body(), out);
      if (!done) return std::unexpected(done.error().message);
      return std::any(std::move(out));
    }
    return std::unexpected(std::string(kErrInvalidInput));
  }
}

template <class T>
Binder BinderFor() {
  return &Bind<T>;
}

}  // namespace hub::device::schema
