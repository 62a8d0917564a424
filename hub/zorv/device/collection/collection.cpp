/*
 * Turns a model name and a firmware version into a decoded device template. Build reads the index
 * through the supplied reader and puts its keys in a trie. Lookup normalises the name, finds the
 * key, picks the first entry whose constraint admits the version, then reads and decodes the files
 * that entry names. GetDeviceTemplate does this over one process-wide collection backed by the
 * embedded files. Failures travel back as error strings, and the outer layers add their own
 * prefix.
 */
#include "hub/zorv/device/collection/collection.hpp"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>

#include "hub/runtime/env/env.hpp"
#include "hub/zorv/device/collection/embedded.hpp"
#include "hub/zorv/device/collection/semver.hpp"
#include "hub/zorv/device/collection/yaml_json.hpp"

namespace hub::device::collection {

namespace {

std::expected<model::CollectionConf, std::string> ReadIndex(const FileReader& reader,
                                                            const std::string& path) {
  auto text = reader(path);
  if (!text) return std::unexpected("open " + path + ": file does not exist");
  auto json = YamlToJSON(*text);
  if (!json) return std::unexpected(json.error());
  return model::CollectionConfFromJSON(*json);
}

// Lets index entries use either separator: "a\b.yaml" is read as "a/b.yaml".
std::string Slashes(std::string path) {
  for (auto& ch : path) {
    if (ch == '\\') ch = '/';
  }
  return path;
}

}  // namespace

// White space is only remembered, and the "-" is written when the next visible character arrives.
// Leading and trailing runs therefore leave nothing behind: " tsw  2008 " gives "TSW-2008".
std::string NormaliseModelName(std::string_view name) {
  std::string out;
  bool space = false;
  for (char ch : name) {
    // The cast matters because isspace and toupper are undefined for negative char values, such as
    // bytes of UTF-8 text.
    if (std::isspace(static_cast<unsigned char>(ch))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back('-');
    space = false;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  return out;
}

std::expected<std::string, std::string> VersionOf(std::string_view firmwareVersion) {
  std::string text = firmwareVersion.empty() ? "0.0.0" : std::string(firmwareVersion);
  // The optional third part is group 1, so "V1.2 build 19" matches "1.2" with the group unset and
  // becomes "1.2.0" below.
  static const std::regex number(R"(\d+\.\d+(\.\d+)?)");
  std::smatch m;
  if (!std::regex_search(text, m, number)) return std::unexpected("invalid version string:" + text);
  std::string v = m.str();
  if (!m[1].matched) v += ".0";
  return v;
}

std::expected<Collection, std::string> Collection::Build(FileReader reader, bool develop) {
  Collection c;
  c.reader_ = std::move(reader);
  auto main = ReadIndex(c.reader_, std::string(kBaseFolder) + "index.yaml");
  if (!main) return std::unexpected(main.error());
  c.index_ = std::move(*main);
  if (develop) {
    auto dev = ReadIndex(c.reader_, std::string(kBaseFolder) + "develop/index.yaml");
    if (!dev) return std::unexpected(dev.error());
    // A key in both indexes takes the development entries whole; the two lists are not merged.
    // Keys found only in the main index stay.
    for (auto& [key, entries] : *dev) c.index_[key] = std::move(entries);
  }
  // Runs after the development index has joined, so that its new keys can be found too.
  for (const auto& [key, entries] : c.index_) c.trie_.Insert(key);
  return c;
}

std::expected<model::DeviceTemplate, std::string> Collection::Lookup(std::string_view modelName,
                                                                     std::string_view firmwareVersion) const {
  std::string name = NormaliseModelName(modelName);
  auto match = trie_.Search(name);
  if (!match) return std::unexpected("model not found");
  std::cout << "[collection] found model: " << match->key << std::endl;
  auto entries = index_.find(match->key);
  if (entries == index_.end()) return std::unexpected("model not found");

  // Checked before any entry is looked at, so a text without a version fails even where the entry
  // has no constraint.
  auto versionText = VersionOf(firmwareVersion);
  if (!versionText) return std::unexpected(versionText.error());
  auto version = ParseVersion(*versionText);
  if (!version) return std::unexpected(version.error());

  // Order in the index decides. An entry without a constraint accepts every version and hides
  // those after it, and one whose constraint does not parse is passed over. The pointer refers
  // into index_, which Lookup does not change.
  const model::TemplateFile* chosen = nullptr;
  for (const auto& entry : entries->second) {
    if (entry.constraint.empty()) {
      chosen = &entry;
      break;
    }
    auto constraint = Constraint::Parse(entry.constraint);
    if (constraint && constraint->Check(*version)) {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr) return std::unexpected("profile not found");

  auto open = [&](const std::string& relative) -> std::expected<std::string, std::string> {
    std::string path = std::string(kBaseFolder) + Slashes(relative);
    auto text = reader_(path);
    if (!text)
      return std::unexpected("failed to open device template file: open " + path + ": file does not exist");
    return *text;
  };
  auto profile = open(chosen->profile);
  if (!profile) return std::unexpected(profile.error());
  std::vector<std::string> refs;
  for (const auto& ref : chosen->refers) {
    auto text = open(ref);
    if (!text) return std::unexpected(text.error());
    refs.push_back(std::move(*text));
  }
  // The views point into the strings of refs, so they are taken only once refs has stopped
  // growing; a reallocation would move the strings.
  std::vector<std::string_view> refViews(refs.begin(), refs.end());
  auto json = YamlToJSON(*profile, refViews);
  if (!json) return std::unexpected("failed to decode device template: " + json.error());
  auto tpl = model::DeviceTemplateFromJSON(*json);
  if (!tpl) return std::unexpected("failed to decode device template: " + tpl.error());

  // Only a boolean true under tags.disable removes a feature; a missing tag, false or a value of
  // another type keeps it. erase returns the next element, so the loop advances only when nothing
  // was removed.
  for (auto it = tpl->features.begin(); it != tpl->features.end();) {
    auto tags = it->second.find("tags");
    bool disabled = false;
    if (tags != it->second.end() && tags->second.is_object()) {
      auto d = tags->second.find("disable");
      disabled = d != tags->second.end() && d->is_boolean() && d->get<bool>();
    }
    it = disabled ? tpl->features.erase(it) : std::next(it);
  }
  // The name is kept as the caller spelled it, while the version is the three-part form.
  tpl->info.modelName = std::string(modelName);
  tpl->info.firmwareVersion = *versionText;
  return *tpl;
}

// A failed build is kept like a successful one, so later calls return the same error without
// trying again.
std::expected<model::DeviceTemplate, std::string> GetDeviceTemplate(std::string_view modelName,
                                                                    std::string_view firmwareVersion) {
  // Built once; concurrent first callers wait for it, and it is only read afterwards.
  static const std::expected<Collection, std::string> collection = [] {
    // With an error code, exists reports false instead of throwing, and the development index
    // stays out.
    std::error_code ec;
    bool develop = std::filesystem::exists(env::DebugMarkerPath(), ec);
    return Collection::Build(
        [](std::string_view path) -> std::optional<std::string> {
          auto data = ReadEmbedded(path);
          if (!data) return std::nullopt;
          return std::string(*data);
        },
        develop);
  }();
  if (!collection)
    return std::unexpected(fmt::format("failed to init zorv collection: {}", collection.error()));
  auto tpl = collection->Lookup(modelName, firmwareVersion);
  if (!tpl) return std::unexpected(fmt::format("failed to get device template path: {}", tpl.error()));
  return tpl;
}

// The binary search needs EmbeddedFiles sorted by path. lower_bound stops at the first path not
// less than the wanted one, hence the equality check before its data is returned.
std::optional<std::string_view> ReadEmbedded(std::string_view path) {
  auto files = EmbeddedFiles();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->data;
}

}  // namespace hub::device::collection
