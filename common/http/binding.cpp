#include "common/http/binding.hpp"

#include <charconv>

#include "common/http/context.hpp"
#include "common/http/headers.hpp"

namespace common::http {

namespace binding_detail {

namespace {

constexpr std::size_t kMaxDepth = 512;

void AppendPath(std::string& out, const PathLink* path) {
  if (path == nullptr) return;
  AppendPath(out, path->parent);
  if (path->isIndex) {
    out.push_back('[');
    out.append(std::to_string(path->index));
    out.push_back(']');
  } else {
    if (path->parent != nullptr) out.push_back('.');
    // Names of map members come from the client.
    out.append(Excerpt(path->name));
  }
}

// Nesting depth of a JSON text, counted outside strings, so that a hostile
// body cannot make the recursive parts of decoding run out of stack.
bool DepthWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string Subject(const PathLink* path) {
  if (path == nullptr) return "request body";
  std::string out = "field \"";
  AppendPath(out, path);
  out.push_back('"');
  return out;
}

Error Failure(const PathLink* path, std::string_view text) {
  return Error{400, Subject(path) + " " + std::string(text)};
}

std::string FormatNumber(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

std::size_t Utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) {
  auto exact = object.find(name);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

std::string Excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back up to the first byte of a UTF-8 sequence, so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out.append("...");
  return out;
}

std::string QuoteExcerpts(std::string_view message) {
  // The library quotes what it read between single quotes, e.g. "last read:
  // '...'; expected ..." or "number overflow parsing '...'"; that text may
  // hold most of the body.
  std::size_t open = message.find('\'');
  if (open == std::string_view::npos) return Excerpt(message, kMaxMessageBytes);
  std::size_t close = message.rfind("'; expected ");
  if (close == std::string_view::npos || close <= open) close = message.rfind('\'');
  if (close <= open) return Excerpt(message, kMaxMessageBytes);
  std::string out(message.substr(0, open + 1));
  out.append(Excerpt(message.substr(open + 1, close - open - 1)));
  out.append(Excerpt(message.substr(close), kMaxMessageBytes));
  return out;
}

std::expected<nlohmann::json, Error> Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(Error{400, "invalid JSON: empty body"});
  }
  if (!DepthWithin(text, kMaxDepth)) return std::unexpected(Error{400, "invalid JSON: nested too deeply"});
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Not only syntax errors: a number beyond the range of a double
    // ("1e999") fails as out_of_range. Either is the client's fault.
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with("[json.exception.")) {
      std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::unexpected(Error{400, "invalid JSON: " + QuoteExcerpts(what)});
  }
}

std::optional<std::string> ApplyOneOf(const binding::OneOfRule& rule, const nlohmann::json& value) {
  for (const auto& allowed : rule.allowed) {
    if (allowed == value) return std::nullopt;
  }
  std::string text = "must be one of: ";
  for (std::size_t i = 0; i < rule.allowed.size(); ++i) {
    if (i > 0) text.append(", ");
    const auto& a = rule.allowed[i];
    text.append(a.is_string() ? a.get_ref<const std::string&>() : a.dump());
  }
  return text;
}

}  // namespace binding_detail

std::string_view RequestBody(const Context& c) { return c.Body(); }

bool IsJSONContentType(std::string_view type) {
  if (EqualsIgnoreCase(type, "application/json")) return true;
  // Structured syntax suffix, e.g. application/merge-patch+json.
  constexpr std::string_view kPrefix = "application/";
  constexpr std::string_view kSuffix = "+json";
  return type.size() > kPrefix.size() + kSuffix.size() &&
         EqualsIgnoreCase(type.substr(0, kPrefix.size()), kPrefix) &&
         EqualsIgnoreCase(type.substr(type.size() - kSuffix.size()), kSuffix);
}

std::expected<void, Error> RequireJSONContentType(const Context& c) {
  // A plain HTML form may post text/plain (or form encodings) to another
  // site without asking first; such a body is never taken for JSON. An empty
  // body holds nothing to take, and decoding it fails on its own.
  if (c.Body().empty() || IsJSONContentType(c.ContentType())) return {};
  return std::unexpected(Error{400, std::string(kNotJSONContentType)});
}

void FailBinding(Context& c) {
  c.Status(400);
  c.WriteHeaderNow();
  c.Abort();
}

}  // namespace common::http
