#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// Request bodies of the REST API, read from outside bytes.
namespace lwm2m::controllers {

// The largest JSON body, and how deep its arrays and objects may nest: both
// are checked before anything is decoded.
inline constexpr std::size_t kMaxJSONBody = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxJSONDepth = 128;

// The body of POST /clients/:clientId. Members are matched by exact name,
// else without regard to case; others are ignored; a member of the wrong
// type fails. An empty body fails with "EOF".
struct RequestPayload {
  std::string action;
  std::string path;
  std::string format;
  nlohmann::json value;  // any JSON value
};
std::expected<RequestPayload, std::string> DecodePayload(std::string_view body);

// The canonical ids of DELETE /clients {"deviceIdList": [...]}; one element
// that is not a UUID fails the whole list.
std::expected<std::vector<std::string>, std::string> DecodeDeleteDevicesPayload(std::string_view body);

// /obj[/inst[/res[/res-inst]]], each part a number up to 65535.
bool IsLwM2MPath(std::string_view path);
// 1 to 10 decimal digits.
bool IsDecimal(std::string_view text);
bool SameFold(std::string_view a, std::string_view b);

}  // namespace lwm2m::controllers
