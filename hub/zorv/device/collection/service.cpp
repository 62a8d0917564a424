/*
 * Serves the embedded device pictures over the engine's static file route. Start registers an
 * ImagesFS, whose Open maps a request name to a path in the embedded table and picks the content
 * type from its extension.
 */
#include "hub/zorv/device/collection/service.hpp"

#include "hub/zorv/device/collection/embedded.hpp"

namespace hub::device::collection {

namespace {

// Extensions are compared case-sensitively, so "a.PNG" gets the general binary type, as does a
// name without a dot.
std::string_view ContentTypeOf(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "gif") return "image/gif";
  return "application/octet-stream";
}

}  // namespace

std::expected<api::File, std::string> ImagesFS::Open(std::string_view name) const {
  // `name` is rooted and cleaned by the engine; a lookup in the table cannot
  // leave the folder whatever it holds.
  if (name.empty() || name.front() != '/')
    return std::unexpected("open " + std::string(name) + ": invalid name");
  // The name brings its own slash: "/a.png" becomes "data/device-images/a.png".
  std::string path = "data/device-images" + std::string(name);
  auto data = ReadEmbedded(path);
  if (!data) return std::unexpected("open " + path + ": file does not exist");
  return api::File{.content = *data, .contentType = ContentTypeOf(name)};
}

// The logger is taken from root_ because root has been moved from by then; this relies on root_
// being declared before logger_.
Service::Service(bootstrap::ServiceRootPtr root) : root_(std::move(root)), logger_(root_->GetLogger()) {}

std::expected<void, std::string> Service::Start() {
  root_->Route()->StaticFS("/_/device-images", std::make_shared<ImagesFS>());
  return {};
}

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) { return std::make_shared<Service>(root); }

}  // namespace hub::device::collection
