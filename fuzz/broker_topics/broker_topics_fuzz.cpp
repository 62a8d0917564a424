// Drives the device broker's topic trees with a sequence of operations read
// from the input and checks every answer against a plain model: a list of
// subscriptions and a map of retained topics, matched level by level with a
// matcher written here from MQTT 3.1.1 section 4.7. The trees must accept
// exactly the filters and topic names the standard allows, list exactly the
// receivers the model finds (one per shared group and filter), and find
// exactly the retained messages it finds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/mqtt/packet.hpp"
#include "common/mqtt/topic.hpp"
#include "hub/pkg/quarn/broker/lib/topics/topics.hpp"

namespace {

using hub::quarn::topics::Manager;
using hub::quarn::topics::PublishPtr;
using hub::quarn::topics::Subscriber;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string_view> Levels(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

bool ValidUtf8(std::string_view text) { return common::mqtt::ValidateUtf8(text).has_value(); }

bool ValidFilter(std::string_view filter) {
  if (filter.empty() || filter.size() > 65535 || !ValidUtf8(filter)) return false;
  auto levels = Levels(filter);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::string_view l = levels[i];
    if (l == "+" || (l == "#" && i + 1 == levels.size())) continue;
    if (l.find_first_of("+#") != std::string_view::npos) return false;
  }
  return true;
}

bool ValidTopic(std::string_view topic) {
  return !topic.empty() && topic.size() <= 65535 && ValidUtf8(topic) &&
         topic.find_first_of("+#") == std::string_view::npos;
}

bool Matches(std::string_view filter, std::string_view topic) {
  auto f = Levels(filter);
  auto t = Levels(topic);
  if (t[0].starts_with("$") && (f[0] == "+" || f[0] == "#")) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

struct Sub {
  std::string filter;
  int subscriber;  // index into the subscriber objects
  std::string group;
  std::uint8_t qos;
};

// Reads the input front to back; past its end every read gives zeros.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string Text() {
    std::size_t length = Byte();
    if (length == 255) length = 255 + Byte() * 64;  // now and then a long one
    std::string out;
    for (std::size_t i = 0; i < length && n > 0; ++i) out += static_cast<char>(Byte());
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  auto made = hub::quarn::topics::NewManager("mem");
  Check(made.has_value());
  Manager& m = *made;
  const std::vector<std::string> groups = {"", "g", "h"};
  // Shared members are objects of their own per group, so that a listed
  // subscriber tells which group it came from.
  std::vector<Subscriber> subscribers;
  for (int i = 0; i < 12; ++i) subscribers.push_back(std::make_shared<int>(i));
  std::vector<Sub> model;
  std::map<std::string, std::string> retained;
  std::vector<Subscriber> subs;
  std::vector<std::uint8_t> qoss;
  std::vector<PublishPtr> msgs;

  for (int op = 0; op < 64 && in.n > 0; ++op) {
    std::uint8_t kind = in.Byte() % 5;
    std::uint8_t who = in.Byte();
    int g = who / 4 % 3;
    int index = g * 4 + who % 4;
    std::uint8_t qos = in.Byte() % 4;
    std::string text = in.Text();
    switch (kind) {
      case 0: {  // subscribe
        auto granted = m.Subscribe(text, qos, subscribers[index], groups[g]);
        bool ok = qos <= 2 && ValidFilter(text);
        Check(granted.has_value() == ok);
        if (!ok) break;
        Check(*granted == qos);
        auto it = std::find_if(model.begin(), model.end(), [&](const Sub& s) {
          return s.filter == text && s.subscriber == index && s.group == groups[g];
        });
        if (it != model.end()) {
          it->qos = qos;
        } else {
          model.push_back({text, index, groups[g], qos});
        }
        break;
      }
      case 1: {  // unsubscribe
        auto done = m.Unsubscribe(text, subscribers[index], groups[g]);
        auto it = std::find_if(model.begin(), model.end(), [&](const Sub& s) {
          return s.filter == text && s.subscriber == index && s.group == groups[g];
        });
        Check(done.has_value() == (it != model.end()));
        if (it != model.end()) model.erase(it);
        break;
      }
      case 2: {  // publish: who receives it
        qos %= 3;
        auto found = m.Subscribers(text, qos, subs, qoss);
        Check(found.has_value() == ValidTopic(text));
        if (!found) break;
        Check(subs.size() == qoss.size());
        std::multiset<std::pair<int, int>> plain;                                       // (subscriber, qos)
        std::map<std::pair<std::string, std::string>, std::vector<const Sub*>> shared;  // (filter, group)
        for (const Sub& s : model) {
          if (!Matches(s.filter, text)) continue;
          if (s.group.empty()) {
            plain.insert({s.subscriber, std::min(qos, s.qos)});
          } else {
            shared[{s.filter, s.group}].push_back(&s);
          }
        }
        std::multiset<std::pair<int, int>> plainGot;
        std::map<std::string, std::vector<std::pair<int, int>>> sharedGot;  // by group
        for (std::size_t i = 0; i < subs.size(); ++i) {
          int id = *static_cast<const int*>(subs[i].get());
          if (id < 4) {
            plainGot.insert({id, qoss[i]});
          } else {
            sharedGot[groups[id / 4]].push_back({id, qoss[i]});
          }
        }
        Check(plain == plainGot);
        // One receiver per group and filter, a member of that group.
        std::map<std::string, std::size_t> perGroup;
        for (const auto& [key, members] : shared) ++perGroup[key.second];
        for (const auto& [group, got] : sharedGot) {
          Check(got.size() == perGroup[group]);
          for (const auto& [id, q] : got) {
            bool member = false;
            for (const auto& [key, members] : shared) {
              for (const Sub* s : members) {
                member = member || (key.second == group && s->subscriber == id && std::min(qos, s->qos) == q);
              }
            }
            Check(member);
          }
        }
        for (const auto& [group, n] : perGroup) Check(sharedGot[group].size() == n);
        break;
      }
      case 3: {  // retain; an odd QoS byte stands for an empty payload
        auto msg = std::make_shared<common::mqtt::Publish>();
        msg->topic = text;
        msg->retain = true;
        bool remove = qos % 2 == 1;
        if (!remove) msg->payload = common::mqtt::Payload::Copy(std::string_view(text));
        auto done = m.Retain(msg);
        if (!ValidTopic(text)) {
          Check(!done.has_value());
          break;
        }
        if (!remove) {
          Check(done.has_value());
          retained[text] = text;
          break;
        }
        // Deleting succeeds where a stored topic lies at or below the name.
        auto levels = Levels(text);
        bool below = false;
        for (const auto& [topic, payload] : retained) {
          auto t = Levels(topic);
          below = below || (t.size() >= levels.size() && std::equal(levels.begin(), levels.end(), t.begin()));
        }
        Check(done.has_value() == below);
        retained.erase(text);
        break;
      }
      case 4: {  // retained messages of a filter
        msgs.clear();
        auto done = m.Retained(text, msgs);
        Check(done.has_value() == ValidFilter(text));
        if (!done) break;
        std::vector<std::string> want;
        for (const auto& [topic, payload] : retained) {
          if (Matches(text, topic)) want.push_back(topic);
          Check(Matches(text, topic) == common::mqtt::TopicMatches(text, topic));
        }
        std::vector<std::string> got;
        for (const auto& msg : msgs) got.push_back(msg->topic);
        std::sort(got.begin(), got.end());
        Check(got == want);
        break;
      }
    }
  }
  return 0;
}
