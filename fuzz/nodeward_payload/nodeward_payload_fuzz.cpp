// Feeds arbitrary node messages to the host's handling: the input's first
// line is the topic (any number of slashes), the rest the payload bytes.
// Decoding, typed values, the payload JSON, the registry update and the
// nesting of the node info must never crash; a NaN drops the message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nodeward/internal/app/event/event.hpp"
#include "nodeward/internal/app/session/session.hpp"
#include "nodeward/internal/app/sparkplug/help/nest.hpp"
#include "nodeward/internal/app/sparkplug/message/handler.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"

namespace {

class NoNetwork final : public nodeward::event::Transport {
 public:
  nodeward::event::PostResult Post(const std::string&, const std::string& body, std::stop_token) override {
    // Every body handed over is a JSON object.
    if (body.empty() || body.front() != '{' || body.back() != '}') std::abort();
    return {200, ""};
  }
};

class Sent final : public nodeward::message::Publisher {
 public:
  bool IsConnected() const override { return true; }
  Outcome PublishAndWait(const std::string&, const std::string&, std::chrono::milliseconds, std::string&) override {
    return Outcome::kSent;
  }
};

struct Host {
  common::log::Logger log{common::log::Level::Debug, [](std::string_view) {}};
  nodeward::common::ManualClock clock;
  nodeward::event::Notifier notifier{log, std::make_unique<NoNetwork>(),
                                     nodeward::event::Notifier::Options{64, [] { return std::string("http://x"); }}};
  nodeward::node::GroupNode nodes{nodeward::node::Context{&clock, log, log}};
  nodeward::session::HmapSession store{clock, log};
  Sent client;
  nodeward::message::Handlers handlers{nodeward::message::HandlerOptions{
      &nodes, &store, &notifier, &clock, log, log, log, std::chrono::milliseconds(0)}};
  std::stop_source stop;
  Host() { handlers.SetupBdSeqBehavior(&client, ""); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host host;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string topic(in.substr(0, nl));
  std::string payload(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  host.handlers.Dispatch(host.stop.get_token(), topic, payload);
  auto parsed = nodeward::message::TopicSplitor(topic);
  if (parsed) {
    if (auto info = host.nodes.GetNodeInfo(parsed->GroupID, parsed->NodeID)) {
      auto nested = nodeward::help::InfoProcessor(*info, host.log);
      (void)nodeward::help::ToJSON(nodeward::help::TypedValue(std::move(nested)));
    }
  }
  host.clock.Advance(std::chrono::seconds(11));
  host.handlers.rebirthMgr()->Poll();
  return 0;
}
