#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/error.hpp"
#include "common/http/headers.hpp"

namespace common::http {

// The largest multipart/form-data body parsed, in memory. The whole body is
// already in memory when a handler parses it (the server reads it under its
// body limit), so parts are views into it and never go to temporary files; a
// larger body fails with 413 "multipart: message too large".
inline constexpr std::size_t kMultipartMemoryLimit = 32 * 1024 * 1024;
// More parts than this fail with 413: each costs memory beyond its bytes.
inline constexpr std::size_t kMultipartMaxParts = 1000;
// Header bytes allowed per part.
inline constexpr std::size_t kMultipartMaxPartHeader = 16 * 1024;

// One uploaded file of a form.
struct FileHeader {
  // The name the client gave, reduced to its last path segment.
  std::string filename;
  // The part's own header fields (Content-Disposition, Content-Type, ...).
  Headers header;
  // The file's bytes: a view into the request body, valid while the request is.
  std::string_view content;

  std::size_t size() const { return content.size(); }
};

// A parsed multipart/form-data body: text fields and files, each in order.
class Form {
 public:
  struct Field {
    std::string name;
    std::string_view value;  // into the request body
  };
  struct File {
    std::string name;
    FileHeader file;
  };

  // The first value of a text field.
  std::optional<std::string_view> Value(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // The first file of a field; nullptr when there is none.
  const FileHeader* FirstFile(std::string_view name) const;
  std::vector<const FileHeader*> Files(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  const std::vector<File>& files() const { return files_; }

 private:
  friend std::expected<Form, Error> ParseMultipart(std::string_view, std::string_view, std::size_t);
  std::vector<Field> fields_;
  std::vector<File> files_;
};

// The boundary of a "multipart/form-data" content type. Fails with
// "request Content-Type isn't multipart/form-data" or
// "no multipart boundary param in Content-Type".
std::expected<std::string, Error> MultipartBoundary(std::string_view contentType);

// Parses `body` (a view that must outlive the Form). Parts without a field
// name are skipped; a part with a non-empty filename is a file.
std::expected<Form, Error> ParseMultipart(std::string_view body, std::string_view boundary,
                                          std::size_t memoryLimit = kMultipartMemoryLimit);

}  // namespace common::http
