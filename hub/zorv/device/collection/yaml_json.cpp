/*
 * Converts a YAML document to JSON, letting it use anchors defined in other documents. YamlToJSON
 * puts the references and the document into one combined text, since YAML aliases reach only
 * anchors earlier in the same document, then loads it and converts the document's part. Convert
 * walks the nodes, resolves merge keys and leaves the typing of plain values to Scalar.
 */
#include "hub/zorv/device/collection/yaml_json.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <regex>

namespace hub::device::collection {

namespace {

// Bounds the recursion of Convert. The root is at depth 0, so a value at depth 64 still converts
// and one at 65 is an error.
constexpr int kMaxDepth = 64;
constexpr std::string_view kRefsKey = "__references__";
constexpr std::string_view kDocKey = "__document__";

// The document's lines shifted right, without document markers, so that it
// can stand as a value inside one combined document.
void AppendIndented(std::string& out, std::string_view doc, std::string_view indent) {
  size_t start = 0;
  while (start <= doc.size()) {
    size_t end = doc.find('\n', start);
    std::string_view line =
        doc.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Once indented, these lines would no longer act as markers or directives but be read as
    // content of the value.
    bool marker = line == "---" || line.starts_with("--- ") || line == "..." || line.starts_with("%");
    if (!marker) {
      out += indent;
      out += line;
      out += '\n';
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

nlohmann::json Scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // yaml-cpp tags quoted scalars "!", so a quoted "1.2" or "true" stays a string and skips the
  // typing below.
  if (node.Tag() == "!") return text;  // quoted
  static const std::regex integer(R"([-+]?[0-9]+)");
  static const std::regex real(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (std::regex_match(text, integer)) {
    int64_t v = 0;
    // from_chars accepts a minus sign but no plus sign.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size()) return v;
    // An integer too large for int64_t stays text, which keeps all its digits.
    return text;
  }
  if (std::regex_match(text, real)) {
    try {
      return std::stod(text);
    } catch (...) {
      // stod throws when the value is out of range, as for 1e999; the text is kept then.
      return text;
    }
  }
  return text;
}

std::expected<nlohmann::json, std::string> Convert(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) return std::unexpected("document nested too deeply");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return Scalar(node);
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) {
        auto v = Convert(item, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      std::vector<YAML::Node> merges;
      for (const auto& pair : node) {
        if (!pair.first.IsScalar()) return std::unexpected("mapping keys must be scalars");
        const std::string& key = pair.first.Scalar();
        if (key == "<<" && pair.first.Tag() != "!") {
          // Merges wait until all explicit keys are in, because "<<" may stand before the keys
          // that must win over it.
          merges.push_back(pair.second);
          continue;
        }
        auto v = Convert(pair.second, depth + 1);
        if (!v) return v;
        out[key] = std::move(*v);
      }
      // Explicit keys win over merged ones; earlier merge sources over later.
      for (const auto& merge : merges) {
        std::vector<YAML::Node> sources;
        if (merge.IsMap()) {
          sources.push_back(merge);
        } else if (merge.IsSequence()) {
          for (const auto& s : merge) sources.push_back(s);
        } else {
          return std::unexpected("merge key needs a mapping or a list of mappings");
        }
        for (const auto& source : sources) {
          if (!source.IsMap()) return std::unexpected("merge key needs a mapping or a list of mappings");
          // Converting the source first also resolves the merge keys inside it.
          auto v = Convert(source, depth + 1);
          if (!v) return v;
          for (auto& [key, value] : v->items()) {
            // With a: 1 in the mapping and the sources {a: 2, b: 3} and {b: 4}, the result is a:
            // 1, b: 3.
            if (!out.contains(key)) out[key] = value;
          }
        }
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<nlohmann::json, std::string> YamlToJSON(std::string_view document,
                                                      const std::vector<std::string_view>& references) {
  std::string combined;
  std::string_view documentKey;
  if (!references.empty()) {
    combined += std::string(kRefsKey) + ":\n";
    for (auto ref : references) {
      // The four blanks put the reference deeper than its dash, so each one becomes a single list
      // item. They come before the document because an anchor must precede its aliases.
      combined += "  - \n";
      AppendIndented(combined, ref, "    ");
    }
    combined += std::string(kDocKey) + ":\n";
    AppendIndented(combined, document, "  ");
    documentKey = kDocKey;
  } else {
    combined.assign(document);
  }
  try {
    YAML::Node root = YAML::Load(combined);
    // Drops the references from the result; their anchors are already resolved by the load.
    if (!documentKey.empty()) root = root[std::string(documentKey)];
    // Converted inside the try, so a yaml-cpp exception while reading nodes also becomes an error
    // text.
    return Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace hub::device::collection
