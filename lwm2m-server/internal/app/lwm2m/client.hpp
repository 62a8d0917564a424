#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/log/log.hpp"
#include "lwm2m-server/internal/app/lwm2m/conn.hpp"
#include "lwm2m-server/internal/app/lwm2m/senml.hpp"

// Registered LwM2M clients, their value caches and the operations the server
// runs on them over CoAP.
namespace lwm2m::app {

enum class Status { kRegistered, kOnline, kOffline, kUnknown };
std::string_view StatusText(Status status);

struct StatusRecord {
  Status status = Status::kUnknown;
  bool online = false;
  std::chrono::system_clock::time_point timestamp;
};

// A cached value: a number, a text, a truth value, or the status record
// (under "$status"; shared, never changed once stored).
using Value = std::variant<double, std::string, bool, std::shared_ptr<const StatusRecord>>;
using InfoMap = std::map<std::string, Value, std::less<>>;

// The values as JSON: numbers as JSON numbers (whole ones without a
// fraction), the status record as {"online","status","timestamp"} with an
// RFC 3339 time in UTC.
nlohmann::json ToJSON(const InfoMap& info);

inline constexpr std::string_view kEventObservePath = "/20/0/4014";

struct PathFormat {
  std::string_view path;
  std::uint16_t format;
};
// The paths the REST API may execute, write, and the objects read in full.
const std::vector<PathFormat>& ExecuteResourcePaths();
const std::vector<PathFormat>& WriteResourcePaths();
const std::vector<PathFormat>& ReadResourcePaths();
std::optional<std::uint16_t> FindFormat(const std::vector<PathFormat>& table, std::string_view path);

// The text of query element `key` in "k=v" elements; an element that does
// not split into exactly two parts at "=" ends the search empty.
std::string GetQuery(const std::vector<std::string>& queries, std::string_view key);
// The low 16 bits of an unsigned decimal number of up to 64 bits; else 110
// with a warning.
std::uint16_t StringToUint16(std::string_view text);

class Client;
// The text form of a written value: a text unchanged, a number in plain
// decimal notation, a truth value as true or false, anything else as JSON.
std::string ValueText(const nlohmann::json& value);
// Sends one webhook report (device id, data); set by the program to the
// device webhook, by tests to a fake.
using ReportFunc = std::function<std::expected<void, std::string>(const std::string& id, const std::string& data)>;
// Runs a blocking job off the CoAP thread (webhook posts of notifications),
// with the id of the device it is for.
using SpawnFunc = std::function<void(const std::string& deviceID, std::function<void()>)>;

// The most values a client's cache takes in from its device's packs: the
// names in them are the device's choice.
inline constexpr std::size_t kMaxCachedValues = 1024;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<Conn> conn, std::string name, std::string id);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string ClientID;

  std::shared_ptr<Conn> GetConn();
  void SetConn(std::shared_ptr<Conn> conn);
  std::string GetName();
  void SetName(std::string name);
  void UpdateInfo(InfoMap info);
  void UpdateInfoByKey(std::string key, Value value);
  void UpdateStatus(Status status);
  Status GetStatus();
  void ClearObserveList();
  std::shared_ptr<Observation> GetObserveObj(const std::string& path);
  void AppendObserveListByPath(const std::string& path, std::shared_ptr<Observation> observation);
  void RemoveObserveListByPath(const std::string& path);
  std::vector<std::string> GetObserveResourcePaths();
  // Merges the pack into Info; nothing when the pack is empty, its first
  // record has no base name, or a record carries no value (the records before
  // it stay merged). A record named like the server's own keys ("$status",
  // any name starting with "$") or one that would add a value to a full cache
  // is left out.
  std::optional<InfoMap> UpdateInfoSenMLJson(const JSONPayload& pack);
  nlohmann::json Information();
  InfoMap InfoDetail();

  // ---- device operations (the lock is not held while they wait)
  std::expected<InfoMap, std::string> GetByPathJSON(Deadline deadline, const std::string& path);
  std::expected<std::string, std::string> GetByPathOpaque(Deadline deadline, const std::string& path);
  std::expected<void, std::string> PutByPath(Deadline deadline, const std::string& path, const std::string& value,
                                             std::uint16_t format);
  std::expected<void, std::string> PutAttributes(Deadline deadline, const std::string& path,
                                                 std::string_view query);
  std::expected<void, std::string> PostByPath(Deadline deadline, const std::string& path, std::uint16_t format);
  std::expected<std::string, std::string> DiscoverByPath(Deadline deadline, const std::string& path);
  std::expected<std::shared_ptr<Observation>, std::string> ObserveByPath(Deadline deadline, const std::string& path,
                                                                         std::uint16_t format);
  std::expected<void, std::string> DeleteByPath(Deadline deadline, const std::string& path);
  // PUT of a file, octet-stream; the code of any answer.
  std::expected<std::uint8_t, std::string> Upload(Deadline deadline, const std::string& path, std::string bytes);

  // ---- status webhook sender state
  std::atomic<std::int32_t> RetryTimes{30};
  std::atomic<bool> ResetAttempt{false};
  // Whether an Update's follow-up (read-all, observe, status) runs.
  std::atomic<bool> FollowUpRunning{false};
  // REST requests waiting for this device.
  std::atomic<int> RestWaiting{0};

 private:
  friend class StatusSender;
  std::expected<Response, std::string> Do(Request request, Deadline deadline);
  // Do, failing with UnexpectedCode(what, path, code) on an answer other than `want`.
  std::expected<Response, std::string> Expect(Request request, Deadline deadline, std::uint8_t want,
                                              std::string_view what);

  std::mutex M;  // guards conn_, name_, observeList_, info_
  std::shared_ptr<Conn> conn_;
  std::string name_;
  std::map<std::string, std::shared_ptr<Observation>> observeList_;
  InfoMap info_;
  bool warnedFull_ = false;

  std::mutex senderMu_;  // guards the sender fields below
  bool senderRunning_ = false;
  std::string senderData_;  // the newest status asked for
  std::uint64_t senderGeneration_ = 0;
};

class ClientGroup {
 public:
  std::shared_ptr<Client> GetClientByClientID(std::string_view id) const;
  std::map<std::string, std::shared_ptr<Client>> GetAllClients() const;
  void RemoveClient(std::string_view id);
  // Stores the client under its id, replacing any earlier entry.
  void Swap(std::shared_ptr<Client> client);

 private:
  mutable std::shared_mutex mu_;  // guards clients_
  std::unordered_map<std::string, std::shared_ptr<Client>> clients_;
};

// The program's registry and the hooks the operations use.
ClientGroup& Clients();
void SetUp();
const ::common::log::Logger& Log();
// Where notifications are reported and how the report is run off the
// transport's thread; set once at start.
void SetNotificationReporter(ReportFunc report, SpawnFunc spawn);

}  // namespace lwm2m::app
