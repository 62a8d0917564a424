#pragma once

// The read-only file set built into the program: device templates, their
// indexes and the device pictures, by their paths under "data/".

#include <optional>
#include <span>
#include <string_view>

namespace hub::device::collection {

struct EmbeddedFile {
  std::string_view path;  // "data/device-templates/index.yaml"
  std::string_view data;
};

// Every embedded file, sorted by path (generated at build time).
std::span<const EmbeddedFile> EmbeddedFiles();

// The file's bytes, or nothing.
std::optional<std::string_view> ReadEmbedded(std::string_view path);

}  // namespace hub::device::collection
