// Feeds arbitrary command bodies to the command path of the REST API against
// one fixed birth (under both integer typings): decoding, validation, value
// and property conversion and NCMD encoding must never crash, and nothing is
// encoded from a command that validation refuses. An encoded NCMD holds the
// one metric named, in the birth's data type, with only declared properties.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "nodeward/internal/app/api/controller/controller.hpp"
#include "nodeward/internal/app/sparkplug/testing/birth_fixture.hpp"

namespace {

namespace pb = org::eclipse::tahu::protobuf;
using nodeward::sparkplug::testing::BirthFixture;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckEncoded(const std::string& bytes, const nodeward::sparkplug::Command& command, const BirthFixture& f,
                  bool rebirth) {
  pb::Payload payload;
  Check(payload.ParseFromString(bytes));
  Check(payload.metrics_size() == 1 && !payload.has_seq() && !payload.has_uuid() && !payload.has_body());
  const auto& metric = payload.metrics(0);
  if (rebirth) {
    Check(metric.name() == nodeward::sparkplug::kRebirthMetricName && metric.datatype() == 11);
    return;
  }
  Check(metric.name() == command.Name);
  auto info = f.node->GetInfo();
  Check(info.has_value());
  const auto* record = info->at(command.Name).Get<nodeward::help::Object>();
  Check(record != nullptr);
  Check(metric.datatype() == *record->at("dataType").Get<std::uint32_t>());
  Check(command.IsMetricValid(*record, f.env));
  std::set<std::string> declared;
  if (auto p = record->find("property"); p != record->end()) {
    if (const auto* props = p->second.Get<nodeward::help::Object>()) {
      for (const auto& [key, value] : *props) declared.insert(key);
    }
  }
  for (const auto& key : metric.properties().keys()) Check(declared.contains(key));
}

void Run(BirthFixture& f, std::string_view body) {
  auto command = nodeward::sparkplug::DecodeCommand(body);
  if (!command || !nodeward::api::controller::HasRequiredFields(*command)) return;
  if (command->Name == nodeward::sparkplug::kRebirthMetricName) {
    auto encoded = command->RebirthMetric(f.store, f.env);
    Check(encoded.has_value());
    CheckEncoded(encoded->payload, *command, f, true);
  } else {
    // The node of the fixture stands for whichever the command names.
    auto encoded = command->Marshal(*f.node, f.store, f.env);
    if (encoded) CheckEncoded(encoded->payload, *command, f, false);
  }
  for (const auto& [id, task] : f.store.GetAll()) f.store.Delete(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BirthFixture own(nodeward::help::Typing::kNodeward, false);
  static BirthFixture hub(nodeward::help::Typing::kHub, false);
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Run(own, body);
  Run(hub, body);
  return 0;
}
