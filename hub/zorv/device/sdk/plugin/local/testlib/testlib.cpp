// A stand-in for the outside native device library, for tests only. It
// honours the library's contract (the exports, JSON texts, a callback that
// may come from any thread) and is driven by a script file:
//
//   <data directory>/testlib.json
//   {
//     "replies": {"Reboot": "{\"result\":1}", ...},   reply text per function
//     "delayMs": {"Reboot": 3000, "Initialize": 0},  how long a call takes
//     "searches": {"BroadcastSearch": {
//        "result": 7,
//        "thread": "caller" | "other" | "later",      where the callback runs
//        "threads": 8,                                 for "other": that many at once
//        "messages": [{"header":"h","type":"AddDevice","value":{...}}, ...]}}
//   }
//
// The script is read afresh at every call. Every call is recorded as one
// line {"function":..,"argument":<the argument as JSON or text>} in
// <data directory>/calls.jsonl. Variants built without some exports
// (TESTLIB_WITHOUT_INITIALIZE, TESTLIB_WITHOUT_REBOOT) stand for libraries
// that miss a symbol.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/zorv/device/sdk/plugin/local/abi.hpp"

namespace {

std::mutex mutex;  // guards every global below
TrovaskCallback callback = nullptr;
std::string dataDir;

// Threads that send callbacks after a search returned; joined at unload.
struct Later {
  std::vector<std::thread> threads;
  ~Later() {
    for (auto& t : threads) t.join();
  }
};
Later later;

nlohmann::json Script() {
  std::string dir;
  {
    std::lock_guard lock(mutex);
    dir = dataDir;
  }
  std::ifstream in(dir + "/testlib.json");
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

void Record(const char* function, const char* argument) {
  nlohmann::json line{{"function", function}};
  auto parsed = nlohmann::json::parse(argument != nullptr ? argument : "", nullptr, false);
  line["argument"] = parsed.is_discarded() ? nlohmann::json(argument != nullptr ? argument : "") : parsed;
  std::lock_guard lock(mutex);
  std::ofstream out(dataDir + "/calls.jsonl", std::ios::app);
  out << line.dump() << "\n";
}

void Delay(const nlohmann::json& script, const char* function) {
  auto delays = script.find("delayMs");
  if (delays == script.end() || !delays->is_object()) return;
  auto it = delays->find(function);
  if (it != delays->end() && it->is_number_integer()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(it->get<int64_t>()));
  }
}

void Send(const std::vector<std::string>& messages) {
  TrovaskCallback cb;
  {
    std::lock_guard lock(mutex);
    cb = callback;
  }
  if (cb == nullptr) return;
  for (const auto& m : messages) cb(m.c_str());
}

intptr_t Search(const char* function, const char* argument) {
  Record(function, argument);
  auto script = Script();
  Delay(script, function);
  auto searches = script.find("searches");
  if (searches == script.end() || !searches->contains(function)) return 0;
  const auto& search = (*searches)[function];
  std::vector<std::string> messages;
  for (const auto& m : search.value("messages", nlohmann::json::array())) {
    messages.push_back(m.is_string() ? m.get<std::string>() : m.dump());
  }
  std::string where = search.value("thread", "caller");
  if (where == "other") {
    // "threads": N sends message i from thread i % N, all at once.
    size_t n = std::max<int64_t>(1, search.value("threads", int64_t{1}));
    std::vector<std::thread> threads;
    for (size_t k = 0; k < n; ++k) {
      std::vector<std::string> mine;
      for (size_t i = k; i < messages.size(); i += n) mine.push_back(messages[i]);
      threads.emplace_back(Send, mine);
    }
    for (auto& t : threads) t.join();
  } else if (where == "later") {
    std::lock_guard lock(mutex);
    later.threads.emplace_back([messages] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Send(messages);
    });
  } else {
    Send(messages);
  }
  return search.value("result", 0);
}

const char* Operation(const char* function, const char* argument) {
  Record(function, argument);
  auto script = Script();
  Delay(script, function);
  thread_local std::string reply;
  reply = "{\"result\":0}";
  auto replies = script.find("replies");
  if (replies != script.end() && replies->contains(function)) {
    const auto& r = (*replies)[function];
    reply = r.is_string() ? r.get<std::string>() : r.dump();
  }
  return reply.c_str();
}

}  // namespace

extern "C" {

#ifndef TESTLIB_WITHOUT_INITIALIZE
__attribute__((visibility("default"))) intptr_t Initialize(uintptr_t cb, const char* dir) {
  {
    std::lock_guard lock(mutex);
    callback = reinterpret_cast<TrovaskCallback>(cb);
    dataDir = dir != nullptr ? dir : "";
  }
  Record("Initialize", dir);
  Delay(Script(), "Initialize");
  return 1;
}
#endif

#define TESTLIB_SEARCH(Name)                                                   \
  __attribute__((visibility("default"))) intptr_t Name(const char* argument) { \
    return Search(#Name, argument);                                            \
  }
TESTLIB_SEARCH(BroadcastSearch)
TESTLIB_SEARCH(BroadcastSearch_NetInterface)
TESTLIB_SEARCH(IpRangeSearch)
TESTLIB_SEARCH(IpListSearch)

#define TESTLIB_OPERATION(Name)                                                   \
  __attribute__((visibility("default"))) const char* Name(const char* argument) { \
    return Operation(#Name, argument);                                            \
  }
TESTLIB_OPERATION(Login)
TESTLIB_OPERATION(FetchBasicInfo)
TESTLIB_OPERATION(ImportConfig)
TESTLIB_OPERATION(ExportConfig)
#ifndef TESTLIB_WITHOUT_REBOOT
TESTLIB_OPERATION(Reboot)
#endif
TESTLIB_OPERATION(FactoryDefault)
TESTLIB_OPERATION(FirmwareUpgrade)
TESTLIB_OPERATION(DeviceStartLocator)
TESTLIB_OPERATION(SetSystemInfo)
TESTLIB_OPERATION(SetEthInterface)
TESTLIB_OPERATION(ExecCLI)
TESTLIB_OPERATION(GetEthInterface)
TESTLIB_OPERATION(GetEthInterfaceList)
}
