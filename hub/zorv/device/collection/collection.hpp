#pragma once

// The template collection: the index of model keys and the lookup of a
// device's template by model name and firmware version.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hub/zorv/device/collection/model/model.hpp"
#include "hub/zorv/device/collection/trie.hpp"

namespace hub::device::collection {

inline constexpr std::string_view kBaseFolder = "data/device-templates/";

// Reads a file of the file set by its path; nothing when it does not exist.
using FileReader = std::function<std::optional<std::string>(std::string_view path)>;

class Collection {
 public:
  // Reads the main index and, with `develop`, the development index over it.
  static std::expected<Collection, std::string> Build(FileReader reader, bool develop);

  // The template of the model and firmware version (see the rules in
  // collection.cpp). modelName and firmwareVersion of its info are filled in.
  std::expected<model::DeviceTemplate, std::string> Lookup(std::string_view modelName,
                                                           std::string_view firmwareVersion) const;

  const model::CollectionConf& Index() const { return index_; }

 private:
  FileReader reader_;
  model::CollectionConf index_;
  Trie trie_;
};

// Trimmed, inner runs of white space as one "-", upper case.
std::string NormaliseModelName(std::string_view name);

// The first "N.N" or "N.N.N" of the text ("0.0.0" for an empty text), as
// three parts; "invalid version string:" and the text when there is none.
std::expected<std::string, std::string> VersionOf(std::string_view firmwareVersion);

// The process's collection over the embedded files, built on first use (the
// development index joins while the debug marker exists then).
std::expected<model::DeviceTemplate, std::string> GetDeviceTemplate(std::string_view modelName,
                                                                    std::string_view firmwareVersion);

}  // namespace hub::device::collection
