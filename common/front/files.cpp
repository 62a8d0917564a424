// Static files from a directory, never anything outside it.
#include <boost/beast/core/file.hpp>
#include <cctype>
#include <filesystem>
#include <unordered_map>

#include "common/front/serving.hpp"

namespace common::front::detail {

namespace {

namespace fs = std::filesystem;

// Picks the type by the last extension alone, so "a.tar.gz" is looked up as ".gz" and, not being
// listed, gets application/octet-stream. The views returned point at string literals and stay
// valid.
std::string_view ContentType(const fs::path& file) {
  static const std::unordered_map<std::string, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".wasm", "application/wasm"},
      {".map", "application/json"},          {".pdf", "application/pdf"}};
  std::string ext = file.extension().string();
  // Lowercased so that "LOGO.PNG" finds ".png"; the cast matters because tolower is undefined for
  // negative char values.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto found = kTypes.find(ext);
  return found == kTypes.end() ? std::string_view("application/octet-stream") : found->second;
}

// A regular file under `root` for the path `rel` (starting with '/'), with
// links resolved: nothing outside the directory is ever served.
std::optional<fs::path> ResolveFile(const std::string& root, std::string_view rel) {
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  auto inside = [&](const fs::path& p) {
    // Compares whole path components: with base /srv/www, /srv/www/a.css gives "a.css", while
    // /srv/www2/a.css gives "../www2/a.css" and is refused. The base itself gives "." and passes,
    // which lets "/" reach its index.html.
    auto r = p.lexically_relative(base);
    return !r.empty() && r.native().rfind("..", 0) != 0;
  };
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // The leading slashes had to go first: joining an absolute path would replace base. canonical
  // also fails for a path that does not exist, so a missing file ends here.
  fs::path candidate = fs::canonical(base / fs::path(rel), ec);
  if (ec || !inside(candidate)) return std::nullopt;
  if (fs::is_directory(candidate, ec)) {
    // index.html may itself be a link, so it is resolved and checked again. A directory without
    // one yields nothing, never a listing.
    candidate = fs::canonical(candidate / "index.html", ec);
    if (ec || !inside(candidate)) return std::nullopt;
  }
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

}  // namespace

awaitable<bool> Serving::ServeFile(const std::string& path, const Files& files) {
  const auto method = ex_.Head().method();
  if (method != http::verb::get && method != http::verb::head) {
    http::response_header<> res;
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    co_return co_await ex_.WriteAnswer(res, "405 Method Not Allowed");
  }
  std::string_view rel = path;
  // With stripPrefix "/static", "/static/a.css" becomes "/a.css"; a path without the prefix is
  // looked up unchanged.
  if (!files.stripPrefix.empty() && rel.starts_with(files.stripPrefix)) rel.remove_prefix(files.stripPrefix.size());
  auto file = ResolveFile(files.root, rel);
  beast::error_code ec;
  beast::file body;
  if (file) body.open(file->c_str(), beast::file_mode::scan, ec);
  if (!file || ec) co_return co_await SendText(http::status::not_found);
  // Taken once from the open file, this is both the announced length and the bound of the loop
  // below, so bytes appended later are not sent.
  std::uint64_t size = body.size(ec);
  if (ec) co_return co_await SendText(http::status::not_found);
  http::response_header<> res;
  res.result(http::status::ok);
  res.set(http::field::content_type, ContentType(*file));
  res.set(http::field::content_length, std::to_string(size));
  // HEAD still announces the real length. An empty file must end here too, since the loop would
  // never run to send a last piece.
  if (method == http::verb::head || size == 0) co_return co_await ex_.WriteHead(res, true);
  if (!co_await ex_.WriteHead(res, false)) co_return false;
  // The file goes out a piece at a time through the same room as a proxied
  // body: a large file never sits in memory whole.
  std::span<char> room = Room();
  std::uint64_t left = size;
  while (left > 0) {
    // Never reads past the announced length: 40000 bytes through a room of 16384 go out as 16384,
    // 16384 and 7232, the last with `end` set.
    std::size_t n = body.read(room.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, room.size())), ec);
    if (ec || n == 0) co_return false;  // the file shrank under us: the client sees a cut answer
    left -= n;
    if (!co_await ex_.WriteBody(room.first(n), left == 0)) co_return false;
  }
  co_return true;
}

}  // namespace common::front::detail
