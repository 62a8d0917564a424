/*
 * Passes a hub handler's calls on to the router's context and turns what comes back into the hub's
 * plain forms. A failed router call carries an error object, of which only the message text is
 * moved on to the caller. The JSON writers each build the whole body as one string and hand it to
 * the router's Data call with one shared content type, so they differ only in how that string is
 * made.
 */
#include "hub/runtime/api/context.hpp"

#include "common/json/encode.hpp"
#include "hub/pkg/api/response/response.hpp"

namespace hub::api {

namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Undoes the encoder's escapes of '<', '>' and '&'. Every escape in the text
// is two characters starting with a backslash, so skipping over escape pairs
// never mistakes an escaped backslash followed by "u003c" for an escape.
std::string UnescapeHtml(const std::string& text) {
  // All three escapes contain this prefix, so text without it needs no scan. A false hit, such as
  // an escaped backslash before "u00", only costs the full pass.
  if (text.find("\\u00") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    std::string_view rest(text.data() + i, text.size() - i);
    if (rest.starts_with("\\u003c")) {
      out.push_back('<');
      // Five here and one from the loop's own step pass over the six characters of the escape.
      i += 5;
    } else if (rest.starts_with("\\u003e")) {
      out.push_back('>');
      i += 5;
    } else if (rest.starts_with("\\u0026")) {
      out.push_back('&');
      i += 5;
    } else {
      // Both characters of another escape are copied at once. For two backslashes followed by
      // u003c, the pair is consumed together and the scan resumes at the u, so the text stays as
      // it was.
      out.push_back(c);
      out.push_back(text[++i]);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> Context::Cookie(std::string_view name) const {
  auto value = raw_->Cookie(name);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

std::expected<std::reference_wrapper<const common::http::FileHeader>, std::string> Context::FormFile(
    std::string_view field) {
  auto file = raw_->FormFile(field);
  if (!file) return std::unexpected(std::move(file.error().message));
  return *file;
}

std::expected<std::reference_wrapper<const common::http::Form>, std::string> Context::MultipartForm() {
  auto form = raw_->MultipartForm();
  if (!form) return std::unexpected(std::move(form.error().message));
  return *form;
}

std::expected<void, std::string> Context::SaveUploadedFile(const common::http::FileHeader& file,
                                                           const std::filesystem::path& destination) {
  auto saved = common::http::Context::SaveUploadedFile(file, destination);
  if (!saved) return std::unexpected(std::move(saved.error().message));
  return {};
}

void Context::JSON(int status, const nlohmann::json& value) {
  raw_->Data(status, kJSONContentType, common::json::Encode(value));
}

void Context::JSON(int status, const response::Obj& value) {
  raw_->Data(status, kJSONContentType, value.Marshal());
}

void Context::PureJSON(int status, const nlohmann::json& value) {
  std::string text = UnescapeHtml(common::json::Encode(value));
  text.push_back('\n');
  raw_->Data(status, kJSONContentType, std::move(text));
}

void Context::SetParams(const std::vector<api::Param>& params) {
  std::vector<common::http::PathParam> views;
  views.reserve(params.size());
  for (const auto& p : params) views.push_back({p.Key, p.Value});
  raw_->SetParams(views);  // copies the texts
}

}  // namespace hub::api
