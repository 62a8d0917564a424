/*
 * Splits a multipart/form-data body into fields and files. MultipartBoundary takes the boundary
 * from the Content-Type, and ParseMultipart then walks the body with a Scanner, which finds
 * delimiters. For a part it reads the header lines, searches for the next delimiter to learn where
 * the content ends, and files the result by its Content-Disposition. ParseMediaType serves both
 * headers. Malformed input gives status 400 and input over a limit 413, and an error discards the
 * parts already read.
 */
#include "common/http/multipart.hpp"

#include <utility>

namespace common::http {

namespace {

constexpr std::size_t kMaxBoundary = 70;  // RFC 2046, 5.1.1

Error Malformed(std::string_view what) { return Error{400, "multipart: " + std::string(what)}; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsTokenChar(char c) {
  // Where char is signed, bytes above 127 are negative and fail the first test; where it is
  // unsigned, they fail the second.
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* Param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (EqualsIgnoreCase(n, name)) return &v;
    }
    return nullptr;
  }
};

// "type; name=value; name="quoted \" value"" as in Content-Type and
// Content-Disposition (RFC 9110, 5.6.6). nullopt when malformed.
std::optional<MediaType> ParseMediaType(std::string_view text) {
  MediaType out;
  std::size_t semi = text.find(';');
  std::string_view type = Trim(text.substr(0, semi));
  if (type.empty()) return std::nullopt;
  for (char c : type) {
    // A slash is no token character but separates type and subtype. The type is stored in lower
    // case so that callers can compare it with a literal.
    if (!IsTokenChar(c) && c != '/') return std::nullopt;
    out.type.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (true) {
    rest = Trim(rest);
    if (rest.empty()) break;
    std::size_t i = 0;
    while (i < rest.size() && IsTokenChar(rest[i])) ++i;
    // A parameter needs a name directly followed by an equals sign. In name="note" the scan stops
    // at i = 4; a blank before the sign makes the text malformed.
    if (i == 0 || i >= rest.size() || rest[i] != '=') return std::nullopt;
    std::string name(rest.substr(0, i));
    rest.remove_prefix(i + 1);
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      std::size_t j = 1;
      bool closed = false;
      for (; j < rest.size(); ++j) {
        char c = rest[j];
        // The character after a backslash is taken as it stands, so an escaped quote does not end
        // the value. A backslash at the very end is kept as text, and the missing quote then fails
        // the parse.
        if (c == '\\' && j + 1 < rest.size()) {
          value.push_back(rest[++j]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(j + 1);
    } else {
      std::size_t j = 0;
      while (j < rest.size() && IsTokenChar(rest[j])) ++j;
      if (j == 0) return std::nullopt;
      value.assign(rest.substr(0, j));
      rest.remove_prefix(j);
    }
    out.params.emplace_back(std::move(name), std::move(value));
    rest = Trim(rest);
    // A semicolon with nothing after it is accepted: the next turn finds rest empty and ends the
    // loop.
    if (rest.empty()) break;
    if (rest[0] != ';') return std::nullopt;
    rest.remove_prefix(1);
  }
  return out;
}

// Trailing slashes go first, so a/b/ gives b. A name made of slashes only ends as a single slash,
// which the size test then keeps from becoming empty.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  return std::string(name);
}

class Scanner {
 public:
  Scanner(std::string_view body, std::string_view boundary) : body_(body) {
    // The 4 extra bytes are the CRLF and two dashes before the boundary.
    delimiter_.reserve(boundary.size() + 4);
    delimiter_.append("\r\n--");
    delimiter_.append(boundary);
  }

  // The offset just past the first boundary line's "--boundary", or npos.
  std::size_t First() const {
    // Without its CRLF the delimiter may open the body. Otherwise the search below skips whatever
    // text comes before the first one.
    std::string_view dashes = std::string_view(delimiter_).substr(2);
    if (body_.starts_with(dashes) && EndsDelimiter(dashes.size())) return dashes.size();
    std::size_t at = Find(0);
    return at == std::string_view::npos ? at : at + delimiter_.size();
  }

  // The offset of the next "\r\n--boundary" at or after `from` that is really
  // a delimiter (followed by "--" or by the line's end), or npos.
  std::size_t Find(std::size_t from) const {
    while (true) {
      std::size_t at = body_.find(delimiter_, from);
      if (at == std::string_view::npos) return at;
      if (EndsDelimiter(at + delimiter_.size())) return at;
      // The match was only the start of a longer word, such as --zzz for the boundary zz, so the
      // search resumes one byte on.
      from = at + 1;
    }
  }

  std::size_t delimiterSize() const { return delimiter_.size(); }

 private:
  // Tells a real delimiter from content that merely begins like one. Blanks may stand before the
  // line's end, but a body that stops right after the boundary does not qualify.
  bool EndsDelimiter(std::size_t after) const {
    std::string_view rest = body_.substr(after);
    if (rest.starts_with("--")) return true;
    while (!rest.empty() && IsBlank(rest[0])) rest.remove_prefix(1);
    return rest.starts_with("\r\n") || rest.starts_with("\n");
  }

  std::string_view body_;
  std::string delimiter_;
};

}  // namespace

std::optional<std::string_view> Form::Value(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Form::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

const FileHeader* Form::FirstFile(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.name == name) return &f.file;
  }
  return nullptr;
}

std::vector<const FileHeader*> Form::Files(std::string_view name) const {
  std::vector<const FileHeader*> out;
  for (const auto& f : files_) {
    if (f.name == name) out.push_back(&f.file);
  }
  return out;
}

std::expected<std::string, Error> MultipartBoundary(std::string_view contentType) {
  auto media = ParseMediaType(contentType);
  if (!media || media->type != "multipart/form-data") {
    return std::unexpected(Error{400, "request Content-Type isn't multipart/form-data"});
  }
  const std::string* boundary = media->Param("boundary");
  if (boundary == nullptr || boundary->empty()) {
    return std::unexpected(Error{400, "no multipart boundary param in Content-Type"});
  }
  return *boundary;
}

std::expected<Form, Error> ParseMultipart(std::string_view body, std::string_view boundary,
                                          std::size_t memoryLimit) {
  // The whole body is measured before any scanning, so the limit covers delimiters and part
  // headers as well as content.
  if (body.size() > memoryLimit) return std::unexpected(Error{413, "multipart: message too large"});
  if (boundary.empty() || boundary.size() > kMaxBoundary)
    return std::unexpected(Malformed("invalid boundary"));
  Scanner scanner(body, boundary);
  std::size_t pos = scanner.First();
  if (pos == std::string_view::npos) return std::unexpected(Malformed("boundary not found"));

  Form form;
  std::size_t parts = 0;
  while (true) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return form;  // the close delimiter; the epilogue is ignored
    while (!rest.empty() && IsBlank(rest[0])) rest.remove_prefix(1);
    if (rest.starts_with("\r\n")) {
      rest.remove_prefix(2);
    } else if (rest.starts_with("\n")) {
      rest.remove_prefix(1);
    } else {
      return std::unexpected(Malformed("malformed delimiter"));
    }
    // Parts that are skipped further down count towards the limit too.
    if (++parts > kMultipartMaxParts) return std::unexpected(Error{413, "multipart: too many parts"});

    Headers header;
    std::size_t headerBytes = 0;
    while (true) {
      std::size_t eol = rest.find('\n');
      if (eol == std::string_view::npos) return std::unexpected(Malformed("unexpected end of part headers"));
      // The line's newline is included, and the sum starts anew for each part.
      headerBytes += eol + 1;
      if (headerBytes > kMultipartMaxPartHeader) {
        return std::unexpected(Error{413, "multipart: part headers too large"});
      }
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The blank line ends the header; rest already stands at the first content byte.
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos)
        return std::unexpected(Malformed("malformed part header"));
      std::string_view name = line.substr(0, colon);
      for (char c : name) {
        if (!IsTokenChar(c)) return std::unexpected(Malformed("malformed part header"));
      }
      header.Add(name, Trim(line.substr(colon + 1)));
    }

    // rest is a view into body throughout, so the distance between the two pointers is an offset
    // in body.
    std::size_t contentStart = static_cast<std::size_t>(rest.data() - body.data());
    // An empty part's delimiter shares its CRLF with the blank line that ends
    // the part's header, so the search starts two bytes early.
    std::size_t end = scanner.Find(contentStart >= 2 ? contentStart - 2 : 0);
    if (end == std::string_view::npos) return std::unexpected(Malformed("unexpected end of body"));
    // For an empty part with contentStart 50, the delimiter is found at 48. Subtracting would wrap
    // around, so an end at or before the start means empty content.
    std::string_view content =
        end > contentStart ? body.substr(contentStart, end - contentStart) : std::string_view();
    // Moved on before the checks below, so that continue goes to the next part instead of
    // repeating this one.
    pos = end + scanner.delimiterSize();

    std::string_view disposition = header.Get("Content-Disposition");
    auto media = ParseMediaType(disposition);
    // A part that is not form-data, or has no name, is skipped without an error.
    if (!media || media->type != "form-data") continue;
    const std::string* name = media->Param("name");
    if (name == nullptr || name->empty()) continue;
    const std::string* filename = media->Param("filename");
    if (filename != nullptr && !filename->empty()) {
      // name and filename point into media, which owns its strings, so moving header away does not
      // disturb them. An empty filename makes the part a plain field.
      form.files_.push_back(Form::File{*name, FileHeader{BaseName(*filename), std::move(header), content}});
    } else {
      form.fields_.push_back(Form::Field{*name, content});
    }
  }
}

}  // namespace common::http
