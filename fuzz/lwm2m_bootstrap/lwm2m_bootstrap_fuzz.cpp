// What a bootstrapping device and the cloud web service send: Bootstrap-Read
// packs, the Bootstrap-Request's queries and identity, and the enrolment and
// registration answers. No crash; the flow ends as it should.
//
// The first byte chooses the input: 0 a Bootstrap-Read pack, 1 a request
// ("<identity>\n<path>\n<query>\n<query>..."), 2 a cloud answer.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "common/http/url.hpp"
#include "lwm2m-server/internal/app/lwm2m/server/bootstrap.hpp"
#include "lwm2m-server/internal/app/pic/cloud.hpp"

namespace {

void Pack(std::string_view text) {
  auto map = lwm2m::server::BootstrapReadMap(text);
  if (!map) return;
  for (const char* key : {"/3/0/1", "/3/0/2"}) {
    auto value = lwm2m::server::ValueAsText(*map, key);
    if (value && !map->contains(key)) std::abort();
  }
}

// The flows started here end before the table: any use of it is a fault.
class NoTable : public lwm2m::db::ReadWrite {
 public:
  std::expected<void, std::string> Insert(const lwm2m::db::Device&) override { std::abort(); }
  std::expected<void, std::string> SetPSK(const std::string&, const std::string&) override { std::abort(); }
  std::expected<std::optional<lwm2m::db::Device>, std::string> FindByProjectSerialModel(const std::string&,
                                                                                       const std::string&,
                                                                                       const std::string&) override {
    std::abort();
  }
  std::expected<void, std::string> DeleteByID(const std::string&) override { std::abort(); }
  std::expected<void, std::string> DeleteByIDs(const std::vector<std::string>&) override { std::abort(); }
};

void Request(std::string_view text) {
  // The flow a valid request starts is waited for here, before the next input.
  lwm2m::server::Tasks tasks;
  NoTable table;
  lwm2m::server::BootstrapServices services;
  services.tasks = &tasks;
  services.rwdb = &table;
  auto handle = lwm2m::server::BootstrapListenerOptions("127.0.0.1", "0", services).handle;
  lwm2m::server::IncomingRequest request;
  request.code = lwm2m::app::code::kPOST;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, request.clientId);
  std::getline(in, request.path);
  while (std::getline(in, line)) request.queries.push_back(line);
  // No connection: a flow that starts ends at the model name check, before
  // the table or the cloud.
  auto answer = handle(request);
  using namespace lwm2m::app::code;
  if (answer.code != 0 && answer.code != kChanged && answer.code != kBadRequest && answer.code != kNotFound) {
    std::abort();
  }
  tasks.Stop();
}

void Answer(std::string_view text) {
  (void)lwm2m::pic::DecodeEnrollResponse(text);
  auto registration = lwm2m::pic::DecodeRegisterResponse(text);
  (void)registration;
  (void)::common::http::QueryEscape(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Pack(text);
      break;
    case 1:
      Request(text);
      break;
    default:
      Answer(text);
      break;
  }
  return 0;
}
