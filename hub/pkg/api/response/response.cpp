/*
 * Builds the JSON answers of the API, from message format to envelope text. NewResponse makes an
 * Obj and runs its options over it, which set the private format, status and variable names.
 * WithData, H or WithVarList then fill the public Message, Data and I18n, and Marshal writes those
 * out. Until one of them runs, Message is empty, also in the constants at the end.
 */
#include "hub/pkg/api/response/response.hpp"

#include <fmt/args.h>
#include <fmt/format.h>

#include "common/json/encode.hpp"

namespace hub::response {

namespace {

// A value as the message text shows it: texts as they are, numbers and
// truth values in their plain form, anything else as JSON.
std::string Text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Kept apart from signed numbers, as values above 2^63 - 1 do not fit std::int64_t.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return common::json::FormatNumber(value.get<double>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      return common::json::Encode(value);
  }
}

}  // namespace

Option OptMsg(std::string messageFormat) {
  // The lambda holds its own text and copies it on each call, so one Option can be applied to
  // several objects.
  return [format = std::move(messageFormat)](Obj& o) { o.messageFormat_ = format; };
}

Option OptHTTPCode(int httpCode) {
  return [httpCode](Obj& o) { o.httpCode_ = httpCode; };
}

Option OptVariables(std::vector<std::string> names) {
  return [names = std::move(names)](Obj& o) { o.variables_ = names; };
}

Obj NewResponse(int code, std::initializer_list<Option> options) {
  Obj o;
  o.Code = code;
  o.Use(options);
  return o;
}

Obj& Obj::Use(std::initializer_list<Option> options) {
  for (const auto& option : options) {
    if (option) option(*this);
  }
  return *this;
}

Obj& Obj::WithData(nlohmann::json value) {
  Data = std::move(value);
  // A text already filled in by WithVarList is kept.
  if (Message.empty()) Message = messageFormat_;
  return *this;
}

Obj& Obj::WithVarList(std::vector<nlohmann::json> values) {
  if (variables_.empty()) {
    Message = messageFormat_;
    return *this;
  }
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  // Each value goes in as text, so a format such as {:d} does not fit and ends in the catch below.
  for (const auto& v : values) args.push_back(Text(v));
  try {
    Message = fmt::vformat(messageFormat_, args);
  } catch (const fmt::format_error&) {
    // More placeholders than values, or a broken format: the text unfilled
    // still tells the reader what went wrong.
    Message = messageFormat_;
  }
  // With a different count the names cannot be paired; the message is still filled and I18n keeps
  // what it had.
  if (values.size() == variables_.size()) {
    // Qualified because inside Obj the plain name I18n means the member.
    response::I18n i18n;
    for (std::size_t i = 0; i < values.size(); ++i) i18n.Variables[variables_[i]] = std::move(values[i]);
    I18n = std::move(i18n);
  }
  return *this;
}

std::pair<int, const Obj&> Obj::H(nlohmann::json value) {
  WithData(std::move(value));
  // The pair refers to this object, so the object must outlive it.
  return {httpCode_, *this};
}

std::string Obj::Marshal() const {
  // ordered_json keeps the order of insertion; plain json would sort the keys.
  nlohmann::ordered_json doc;
  doc["code"] = Code;
  doc["message"] = Message;
  if (!Data.is_null()) doc["data"] = Data;
  if (I18n) {
    nlohmann::ordered_json variables = nlohmann::ordered_json::object();
    for (const auto& [name, value] : I18n->Variables) variables[name] = value;
    doc["i18n"] = {{"variables", std::move(variables)}};
  }
  return common::json::Encode(doc);
}

const Obj DeviceUnreachable = NewResponse(211000001, {OptMsg("Device is unreachable.")});
const Obj NetworkTimeout = NewResponse(211000002, {OptMsg("Network request timed out.")});
const Obj InvalidProtocolResponse = NewResponse(212000001, {OptMsg("Invalid protocol response.")});
const Obj DeviceNotFound = NewResponse(213000001, {OptMsg("Device not found.")});
const Obj Success = NewResponse(0, {OptMsg("Success."), OptHTTPCode(200)});
const Obj SuccessAccepted = NewResponse(0, {OptMsg("Success accepted."), OptHTTPCode(202)});
const Obj InvalidInput = NewResponse(100000001, {OptMsg("Invalid input."), OptHTTPCode(400)});
const Obj InternalError = NewResponse(100000002, {OptMsg("Internal error.")});
const Obj OperationNotSupported =
    NewResponse(100000002, {OptMsg("Operation not supported: {}."), OptVariables({"operation"})});

}  // namespace hub::response
