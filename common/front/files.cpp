// Static files from a directory, never anything outside it.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <cctype>
#include <filesystem>
#include <unordered_map>

#include "common/front/connection.hpp"

namespace common::front::detail {

namespace {

namespace fs = std::filesystem;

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
    auto r = p.lexically_relative(base);
    return !r.empty() && r.native().rfind("..", 0) != 0;
  };
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  fs::path candidate = fs::canonical(base / fs::path(rel), ec);
  if (ec || !inside(candidate)) return std::nullopt;
  if (fs::is_directory(candidate, ec)) {
    candidate = fs::canonical(candidate / "index.html", ec);
    if (ec || !inside(candidate)) return std::nullopt;
  }
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

}  // namespace

awaitable<bool> ClientConnection::ServeFile(const http::request<http::buffer_body>& req, const std::string& path,
                                            const Files& files, bool keep) {
  const unsigned version = req.version();
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    http::response<http::string_body> res{http::status::method_not_allowed, version};
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "405 Method Not Allowed";
    res.keep_alive(keep);
    res.prepare_payload();
    co_return co_await Send(res);
  }
  std::string_view rel = path;
  if (!files.stripPrefix.empty() && rel.starts_with(files.stripPrefix)) rel.remove_prefix(files.stripPrefix.size());
  auto file = ResolveFile(files.root, rel);
  beast::error_code ec;
  http::file_body::value_type body;
  if (file) body.open(file->c_str(), beast::file_mode::scan, ec);
  if (!file || ec) co_return co_await SendText(http::status::not_found, version, keep);
  std::uint64_t size = body.size();
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, ContentType(*file));
    res.content_length(size);
    res.keep_alive(keep);
    co_return co_await Send(res);
  }
  http::response<http::file_body> res{http::status::ok, version, std::move(body)};
  res.set(http::field::content_type, ContentType(*file));
  res.content_length(size);
  res.keep_alive(keep);
  co_return co_await Send(res);
}

}  // namespace common::front::detail
