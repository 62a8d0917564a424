/*
 * Walks dotted paths through nested JSON objects: EachKey cuts the path into keys, Find follows
 * them to read, and Set follows them to write, making objects as it goes.
 */
#include "hub/zorv/remote/service/prax/jsonpath.hpp"

namespace hub::remote::prax::jsonpath {

namespace {

// "general.wan" gives f("general", false), then f("wan", true). An empty path still gives one
// call, with an empty key that is also the last.
template <class F>
void EachKey(std::string_view path, F&& f) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    bool last = dot == std::string_view::npos;
    f(path.substr(start, last ? std::string_view::npos : dot - start), last);
    if (last) return;
    start = dot + 1;
  }
}

}  // namespace

const nlohmann::json* Find(const nlohmann::json& root, std::string_view path) {
  const nlohmann::json* at = &root;
  EachKey(path, [&](std::string_view key, bool) {
    // EachKey cannot be stopped early, so once a key is missing the remaining calls pass through
    // here and the result stays null.
    if (at == nullptr) return;
    if (!at->is_object()) {
      at = nullptr;
      return;
    }
    auto it = at->find(std::string(key));
    at = it == at->end() ? nullptr : &*it;
  });
  return at;
}

bool Present(const nlohmann::json& root, std::string_view path) { return Find(root, path) != nullptr; }

std::string ValueText(const nlohmann::json& root, std::string_view path) {
  const nlohmann::json* v = Find(root, path);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string TextValue(const nlohmann::json& root, std::string_view path) {
  const nlohmann::json* v = Find(root, path);
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

void Set(nlohmann::json& root, std::string_view path, nlohmann::json value) {
  nlohmann::json* at = &root;
  EachKey(path, [&](std::string_view key, bool last) {
    if (!at->is_object()) *at = nlohmann::json::object();
    // operator[] adds a missing key as null, which the next round turns into an object.
    nlohmann::json& member = (*at)[std::string(key)];
    if (last) {
      member = std::move(value);
    } else {
      at = &member;
    }
  });
}

}  // namespace hub::remote::prax::jsonpath
