#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace hub::device::collection {

// Parses one YAML document into JSON. Aliases and merge keys ("<<") in it
// may name anchors defined in the reference documents, which are read first
// (their own content is not returned). Plain scalars become booleans, nulls,
// integers or numbers where YAML's core schema reads them so; quoted ones
// stay texts. Errors: the parser's message.
std::expected<nlohmann::json, std::string> YamlToJSON(std::string_view document,
                                                      const std::vector<std::string_view>& references = {});

}  // namespace hub::device::collection
