// A request off the wire through everything the server and the router do
// with it: parsing, target decoding, routing, query, cookies, client address,
// multipart forms and JSON binding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/http/binding.hpp"
#include "common/http/context.hpp"
#include "common/http/request_parser.hpp"
#include "common/http/router.hpp"

namespace {

using namespace common::http;

struct Item {
  std::string name;
  int count = 0;
  std::optional<std::vector<std::string>> tags;
  static auto Binding() {
    using namespace binding;
    return Record(Field("name", &Item::name, Required, Length(1, 16)), Field("count", &Item::count, Min(0)),
                  Field("tags", &Item::tags, MaxLength(4)));
  }
};

void Touch(Context& c) {
  for (const auto& p : c.Params()) {
    if (p.value.size() > c.request().path().size() + 1) std::abort();
  }
  (void)c.Queries();
  (void)c.Cookie("session");
  (void)c.ClientIP();
  if (auto form = c.MultipartForm()) {
    for (const auto& file : form->get().files()) {
      // An empty part has no place in the body to point at.
      if (file.file.content.empty()) continue;
      if (file.file.content.data() < c.Body().data() ||
          file.file.content.data() + file.file.size() > c.Body().data() + c.Body().size()) {
        std::abort();
      }
    }
  }
  Item item;
  (void)DecodeJSON(c.Body(), item);
  std::vector<Item> items;
  (void)DecodeJSON(c.Body(), items);
}

const Router& Routes() {
  static Router* router = [] {
    auto* r = new Router();
    r->Use([](Context& c) { c.Next(); });
    for (std::string_view path : {"/", "/users", "/users/:id", "/users/:id/posts/:post", "/users/new",
                                  "/files/*path", "/a/:x/d", "/a/b/c", "/trailing/"}) {
      r->GET(path, Touch);
      r->POST(path, Touch);
    }
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  Context c;
  if (ParseRequest(wire, c.request(), 8192, 1 << 20)) {
    c.request().SetRemote("192.0.2.1", 1234);
    Routes().Dispatch(c);
    Touch(c);
  }
  return 0;
}
