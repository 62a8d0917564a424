#pragma once

// Dotted paths ("general.wan") into JSON values: members of objects only.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace hub::remote::prax::jsonpath {

// The value the path leads to, or nullptr; a JSON null is a value.
const nlohmann::json* Find(const nlohmann::json& root, std::string_view path);
bool Present(const nlohmann::json& root, std::string_view path);
// A string's characters; numbers, true, false, objects and arrays as their
// JSON text; null or nothing as the empty text.
std::string ValueText(const nlohmann::json& root, std::string_view path);
// A string's characters; anything else, or nothing, the empty text.
std::string TextValue(const nlohmann::json& root, std::string_view path);
// Writes `value` at the path, making objects of whatever lies on the way
// (the root included) and replacing what was there.
void Set(nlohmann::json& root, std::string_view path, nlohmann::json value);

}  // namespace hub::remote::prax::jsonpath
