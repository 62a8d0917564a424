// The first line is a Content-Type, the rest a multipart/form-data body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http/multipart.hpp"

// Splits the input at its first newline, takes the boundary from the first line and parses the
// rest with it; input without a newline or a usable boundary ends there. Aborts when a non-empty
// field value or file content points outside the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace common::http;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  auto boundary = MultipartBoundary(input.substr(0, eol));
  if (!boundary) return 0;
  std::string_view body = input.substr(eol + 1);
  auto form = ParseMultipart(body, *boundary, 64 * 1024);
  if (!form) return 0;
  auto inside = [&](std::string_view part) {
    if (part.empty()) return;
    if (part.data() < body.data() || part.data() + part.size() > body.data() + body.size()) std::abort();
  };
  for (const auto& field : form->fields()) inside(field.value);
  for (const auto& file : form->files()) {
    inside(file.file.content);
    // A slash is accepted only when it is the whole name: "/" passes, "a/b" aborts.
    if (file.file.filename.find('/') != std::string::npos && file.file.filename != "/") std::abort();
  }
  return 0;
}
