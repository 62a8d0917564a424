/*
 * Serves files out of a FileSystem over HTTP, either for a route with a path parameter or as a
 * middleware under a prefix. Both turn the request path into a name, open it and hand the result
 * to Send; a name that does not open is answered with 404, without the reason Open gave. DirFS is
 * the FileSystem that looks names up below a root directory on disk.
 */
#include "hub/runtime/api/static.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/http/url.hpp"

namespace hub::api {

namespace {

constexpr std::string_view kNotFound = "404 page not found";

// Sends the opened file with status 200 (a request that matched no route
// arrives with 404 preset).
void Send(common::http::Context& c, const File& file) {
  c.Status(200);
  // A file with a path is sent from disk; one without carries its bytes in content.
  if (!file.path.empty()) {
    c.File(file.path);
    return;
  }
  std::string_view type = file.contentType.empty() ? "application/octet-stream" : file.contentType;
  c.Data(200, type, std::string(file.content));
}

// The file for a request path: the cleaned, rooted name, or its index.html
// when the path names a directory.
std::expected<File, std::string> OpenForPath(const FileSystem& fs, std::string_view path) {
  std::string name = common::http::CleanPath(std::string("/").append(path));
  if (path.empty() || path.back() == '/' || name == "/") {
    return fs.Open(common::http::JoinPaths(name, "index.html"));
  }
  return fs.Open(name);
}

}  // namespace

std::expected<File, std::string> DirFS::Open(std::string_view name) const {
  std::string clean = common::http::CleanPath(std::string("/").append(name));
  // The leading slash must go: appending an absolute path would replace root_, so "/a.txt" would
  // be looked up at the top of the disk.
  std::filesystem::path path = root_ / clean.substr(1);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected("open " + clean + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("open " + clean + ": not a regular file");
  return File{.path = std::move(path)};
}

common::http::HandlerFunc StaticHandler(std::shared_ptr<const FileSystem> fs) {
  return [fs = std::move(fs)](common::http::Context& c) {
    auto file = fs->Open(common::http::CleanPath(c.Param("filepath")));
    if (!file) {
      c.Status(404);
      c.WriteHeaderNow();
      return;
    }
    Send(c, *file);
  };
}

common::http::HandlerFunc WebFSMiddleware(std::string prefix, std::shared_ptr<const ServeFileSystem> fs) {
  return [prefix = std::move(prefix), fs = std::move(fs)](common::http::Context& c) {
    std::string_view path = c.request().path();
    if (!fs->Exists(prefix, path)) return;
    // From here on the request is answered here, even if the open fails. With prefix "/ui",
    // "/ui/app.js" opens "/app.js", and "/ui" leaves an empty path, which opens "/index.html".
    c.Abort();
    if (!prefix.empty()) {
      if (!path.starts_with(prefix)) {
        c.String(404, std::string(kNotFound));
        return;
      }
      path.remove_prefix(prefix.size());
    }
    auto file = OpenForPath(*fs, path);
    if (!file) {
      c.String(404, std::string(kNotFound));
      return;
    }
    Send(c, *file);
  };
}

}  // namespace hub::api
