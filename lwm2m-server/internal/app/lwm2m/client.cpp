/*
 * Holds each registered device's connection, value cache and observations, and turns reads, writes
 * and similar operations into CoAP exchanges. Plain requests go through Do, which fetches the
 * connection under the client's lock and waits without it; operations that need one particular
 * answer code go through Expect. JSON reads and notifications are merged into the cache by
 * UpdateInfoSenMLJson. Notifications then go on to the process-wide reporter, so
 * SetNotificationReporter has to run before they can be reported. ClientGroup maps ids to clients
 * under a lock of its own.
 */
#include "lwm2m-server/internal/app/lwm2m/client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

namespace lwm2m::app {

namespace {

::common::log::Logger& LogRef() {
  // Built on first use, so logging works even before SetUp, which later assigns a new logger
  // through the returned reference.
  static ::common::log::Logger log = ::common::log::Default().WithField("package", "LWM2M");
  return log;
}

std::mutex reporterMu;  // guards reporter, spawner
ReportFunc reporter;
SpawnFunc spawner;

std::string RFC3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives
  // 0 s and -1, which becomes -1 s and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  if (frac != 0) {
    // The leading zeros keep the place value: 5000000 ns becomes "005000000" and, after trimming,
    // ".005". As frac is not zero, at least one digit stays.
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

nlohmann::json Number(double v) {
  // A whole number is turned into an integer so that 87.0 is written as 87. The limit keeps the
  // cast inside the 64-bit range, and the finite test is needed because infinity equals its own
  // truncation.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
  return v;
}

}  // namespace

std::string ValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) {
    double v = value.get<double>();
    // Whole numbers below 1e21 are written without an exponent: 86400.0 gives "86400", while 1e21
    // itself falls to the next line and gives "1e+21".
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e21) return fmt::format("{:.0f}", v);
    return fmt::format("{}", v);
  }
  return value.dump();
}

std::string_view StatusText(Status status) {
  switch (status) {
    case Status::kRegistered: return "registered";
    case Status::kOnline: return "online";
    case Status::kOffline: return "offline";
    case Status::kUnknown: break;
  }
  // Reached for kUnknown and for a value outside the enumeration. With no default label, compilers
  // can warn when a new enumerator is not handled.
  return "unknown";
}

nlohmann::json ToJSON(const InfoMap& info) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : info) {
    if (const double* d = std::get_if<double>(&value)) {
      out[key] = Number(*d);
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      out[key] = *s;
    } else if (const bool* b = std::get_if<bool>(&value)) {
      out[key] = *b;
    } else if (const auto* r = std::get_if<std::shared_ptr<const StatusRecord>>(&value); r && *r) {
      // A null record pointer fails the condition above, so its key is missing from the output
      // rather than written as null.
      out[key] = {{"status", StatusText((*r)->status)}, {"online", (*r)->online}, {"timestamp", RFC3339((*r)->timestamp)}};
    }
  }
  return out;
}

const std::vector<PathFormat>& ExecuteResourcePaths() {
  static const std::vector<PathFormat> table = {
      {"/1/0/4", format::kText}, {"/3/0/4", format::kText}, {"/5/0/2", format::kText}};
  return table;
}
const std::vector<PathFormat>& WriteResourcePaths() {
  static const std::vector<PathFormat> table = {
      {"/1/0/1", format::kText}, {"/5/0/1", format::kText}, {"/19/0/0/0", format::kOctetStream}};
  return table;
}
const std::vector<PathFormat>& ReadResourcePaths() {
  static const std::vector<PathFormat> table = {{"/1", format::kSenMLJSON}, {"/3", format::kSenMLJSON},
                                                {"/4", format::kSenMLJSON}, {"/5", format::kSenMLJSON},
                                                {"/6", format::kSenMLJSON}, {"/27", format::kSenMLJSON}};
  return table;
}
// Paths are compared whole: an entry "/3" does not match "/3/0".
std::optional<std::uint16_t> FindFormat(const std::vector<PathFormat>& table, std::string_view path) {
  for (const auto& entry : table) {
    if (entry.path == path) return entry.format;
  }
  return std::nullopt;
}

std::string GetQuery(const std::vector<std::string>& queries, std::string_view key) {
  for (const auto& element : queries) {
    std::size_t eq = element.find('=');
    // A malformed element hides the ones after it: {"b", "ep=x"} searched for "ep" gives an empty
    // text. The caller cannot tell this from a missing key or from "ep=".
    if (eq == std::string::npos || element.find('=', eq + 1) != std::string::npos) return {};
    if (std::string_view(element).substr(0, eq) == key) return element.substr(eq + 1);
  }
  return {};
}

std::uint16_t StringToUint16(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12a" parses as 12 and only the end
  // check rejects it. It takes no minus sign for an unsigned type, so "-1" fails as well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    std::string why = text.empty() ? "strconv.ParseUint: parsing \"\": invalid syntax"
                                   : fmt::format("strconv.ParseUint: parsing {:?}: {}", std::string(text),
                                                 ec == std::errc::result_out_of_range ? "value out of range"
                                                                                      : "invalid syntax");
    LogRef().Warnf("Error converting preferred content type: {}, used default 110 (senmJson)", why);
    return format::kSenMLJSON;
  }
  // Larger numbers wrap instead of failing: 65537 becomes 1.
  return static_cast<std::uint16_t>(value & 0xffff);
}

// ---------------------------------------------------------------- Client

Client::Client(std::shared_ptr<Conn> conn, std::string name, std::string id)
    : ClientID(std::move(id)), conn_(std::move(conn)), name_(std::move(name)) {}

// The caller gets a share of its own, so an operation under way keeps its connection alive even if
// SetConn replaces it meanwhile.
std::shared_ptr<Conn> Client::GetConn() {
  std::lock_guard lock(M);
  return conn_;
}
void Client::SetConn(std::shared_ptr<Conn> conn) {
  std::lock_guard lock(M);
  conn_ = std::move(conn);
}
std::string Client::GetName() {
  std::lock_guard lock(M);
  return name_;
}
void Client::SetName(std::string name) {
  std::lock_guard lock(M);
  name_ = std::move(name);
}
// Replaces the whole cache, the "$status" entry included: unless the new map brings a record,
// GetStatus then answers kUnknown until the next UpdateStatus.
void Client::UpdateInfo(InfoMap info) {
  std::lock_guard lock(M);
  info_ = std::move(info);
}
void Client::UpdateInfoByKey(std::string key, Value value) {
  std::lock_guard lock(M);
  info_.insert_or_assign(std::move(key), std::move(value));
}
// The record is filled before it is stored and is replaced, not edited, on a change, so copies
// handed out by InfoDetail can share it. M is not recursive and UpdateInfoByKey takes it, so it
// must not be held here.
void Client::UpdateStatus(Status status) {
  auto record = std::make_shared<StatusRecord>();
  record->status = status;
  // Every status but kOffline counts as online, kRegistered and kUnknown included.
  record->online = status != Status::kOffline;
  record->timestamp = std::chrono::system_clock::now();
  UpdateInfoByKey("$status", std::shared_ptr<const StatusRecord>(std::move(record)));
}
Status Client::GetStatus() {
  std::lock_guard lock(M);
  auto it = info_.find("$status");
  if (it == info_.end()) return Status::kUnknown;
  const auto* record = std::get_if<std::shared_ptr<const StatusRecord>>(&it->second);
  // UpdateInfoByKey can put any kind of value under "$status"; one that is not a record, or is a
  // null record, reads as kUnknown.
  if (record == nullptr || !*record) return Status::kUnknown;
  return (*record)->status;
}
void Client::ClearObserveList() {
  std::lock_guard lock(M);
  observeList_.clear();
}
// Returns a share, so the observation stays valid for the caller even if its path is removed from
// the list right afterwards.
std::shared_ptr<Observation> Client::GetObserveObj(const std::string& path) {
  std::lock_guard lock(M);
  auto it = observeList_.find(path);
  return it == observeList_.end() ? nullptr : it->second;
}
void Client::AppendObserveListByPath(const std::string& path, std::shared_ptr<Observation> observation) {
  std::lock_guard lock(M);
  observeList_.insert_or_assign(path, std::move(observation));
}
void Client::RemoveObserveListByPath(const std::string& path) {
  std::lock_guard lock(M);
  observeList_.erase(path);
}
std::vector<std::string> Client::GetObserveResourcePaths() {
  std::lock_guard lock(M);
  std::vector<std::string> paths;
  for (const auto& [path, _] : observeList_) paths.push_back(path);
  return paths;
}

// Merges under one hold of the lock, so other threads see either none or all of the values this
// call stores. The result holds only what this pack stored, not the whole cache.
std::optional<InfoMap> Client::UpdateInfoSenMLJson(const JSONPayload& pack) {
  if (pack.empty() || pack.front().BaseName.empty()) return std::nullopt;
  std::lock_guard lock(M);
  InfoMap result;
  std::string base = pack.front().BaseName;
  for (const auto& record : pack) {
    // A base name stays in force until a later record brings another: "/1/0/" with "1", then
    // "/1/1/" with "1", then "2" alone, give /1/0/1, /1/1/1 and /1/1/2.
    if (!record.BaseName.empty()) base = record.BaseName;
    std::string key = base + record.Name;
    Value value;
    // If a record carries several values the first in this order wins: number, data, text, truth
    // value. Data is stored as the text it came in.
    if (record.Value) value = *record.Value;
    else if (record.DataValue) value = *record.DataValue;
    else if (record.StringValue) value = *record.StringValue;
    else if (record.BoolValue) value = *record.BoolValue;
    else return std::nullopt;
    // "$" starts the server's own keys (the status record): a device's
    // names never replace them.
    if (key.starts_with('$')) {
      // The test is made on the joined key, so a base name "$sta" followed by the name "tus" is
      // caught too.
      LogRef().Warnf("[{}] a pack names the reserved key {:?}: left out", ClientID, key);
      continue;
    }
    // The limit counts all entries, the status record included, but names already cached still
    // take new values. The flag keeps the warning to one per client.
    if (info_.size() >= kMaxCachedValues && !info_.contains(key)) {
      if (!warnedFull_) LogRef().Warnf("[{}] value cache full: {} values, new names are not cached", ClientID, info_.size());
      warnedFull_ = true;
      continue;
    }
    // Key and value are copied here because the next line moves them away; the two lines cannot
    // change places.
    info_.insert_or_assign(key, value);
    result.insert_or_assign(std::move(key), std::move(value));
  }
  return result;
}

nlohmann::json Client::Information() {
  std::lock_guard lock(M);
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& [path, _] : observeList_) paths.push_back(path);
  // The JSON library makes an object of this list because each element is a pair that starts with
  // a string. The paths come out sorted, as observeList_ is an ordered map.
  return {{"clientId", ClientID}, {"clientName", name_}, {"observeList", std::move(paths)}};
}

InfoMap Client::InfoDetail() {
  std::lock_guard lock(M);
  return info_;
}

// M is free again once GetConn returns, so a slow device does not block readers of its cache or
// notifications that update it.
std::expected<Response, std::string> Client::Do(Request request, Deadline deadline) {
  auto conn = GetConn();
  if (!conn) return std::unexpected("connection closed");
  return conn->Exchange(std::move(request), deadline);
}

std::expected<Response, std::string> Client::Expect(Request request, Deadline deadline, std::uint8_t want,
                                                    std::string_view what) {
  // Copied first, because the request is moved into Do and the error text still needs the path.
  std::string path = request.path;
  auto resp = Do(std::move(request), deadline);
  // A failed exchange passes through with its own error text; only an answer with another code is
  // turned into an error here.
  if (resp && resp->code != want) return std::unexpected(UnexpectedCode(what, path, resp->code));
  return resp;
}

std::expected<InfoMap, std::string> Client::GetByPathJSON(Deadline deadline, const std::string& path) {
  auto resp = Expect({.code = code::kGET, .path = path, .accept = format::kSenMLJSON}, deadline, code::kContent,
                     "path get");
  if (!resp) return std::unexpected(resp.error());
  LogRef().Infof("[{}] JSONPayload string: {}", ClientID, resp->payload);
  auto pack = DecodeSenML(resp->payload);
  if (!pack) return std::unexpected(pack.error());
  LogRef().Debugf("JSONPayload:{}", PackText(*pack));
  auto merged = UpdateInfoSenMLJson(*pack);
  // An answer such as "[]" decodes well and fails only here. When a later record lacks a value,
  // the ones before it are already in the cache although the call reports an error.
  if (!merged) return std::unexpected(fmt::format("senml json something wrong, senml json: {}", resp->payload));
  return std::move(*merged);
}

std::expected<std::string, std::string> Client::GetByPathOpaque(Deadline deadline, const std::string& path) {
  auto resp = Expect({.code = code::kGET, .path = path, .accept = format::kOctetStream}, deadline, code::kContent,
                     "path get");
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->payload);
}

std::expected<void, std::string> Client::PutByPath(Deadline deadline, const std::string& path,
                                                   const std::string& value, std::uint16_t format) {
  auto resp = Expect({.code = code::kPUT, .path = path, .contentFormat = format, .payload = value}, deadline,
                     code::kChanged, "put path");
  if (!resp) return std::unexpected(resp.error());
  LogRef().Infof("put path: {}, value: {}\n", path, value);
  return {};
}

std::expected<void, std::string> Client::PutAttributes(Deadline deadline, const std::string& path,
                                                       std::string_view query) {
  Request req{.code = code::kPUT, .path = path};
  std::size_t start = 0;
  // "pmin=10&pmax=60" has its separator at index 7, so the first round adds "pmin=10", start
  // becomes 8, and the second adds "pmax=60" and leaves. An empty query still adds one empty
  // element.
  while (true) {
    std::size_t amp = query.find('&', start);
    req.queries.emplace_back(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  auto resp = Expect(std::move(req), deadline, code::kChanged, "put path");
  if (!resp) return std::unexpected(resp.error());
  LogRef().Infof("put path attributes: {}\n", path);
  return {};
}

std::expected<void, std::string> Client::PostByPath(Deadline deadline, const std::string& path, std::uint16_t format) {
  auto resp = Expect({.code = code::kPOST, .path = path, .contentFormat = format}, deadline, code::kChanged,
                     "post path");
  if (!resp) return std::unexpected(resp.error());
  LogRef().Infof("post path: {}\n", path);
  return {};
}

std::expected<std::string, std::string> Client::DiscoverByPath(Deadline deadline, const std::string& path) {
  // A refusal carries no link list: it is reported, not passed off as one.
  auto resp = Expect({.code = code::kGET, .path = path, .accept = format::kLinkFormat}, deadline, code::kContent,
                     "discover path");
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->payload);
}

std::expected<void, std::string> Client::DeleteByPath(Deadline deadline, const std::string& path) {
  auto resp = Do({.code = code::kDELETE, .path = path}, deadline);
  if (!resp) {
    LogRef().Warnf("delte path: {}, error occur: {}\n", path, resp.error());
    return std::unexpected(resp.error());
  }
  LogRef().Infof("delete path: {}, response code: {}", path, CodeName(resp->code));
  return {};
}

std::expected<std::uint8_t, std::string> Client::Upload(Deadline deadline, const std::string& path, std::string bytes) {
  // Uses Do rather than Expect: any answer is returned as a code for the caller to judge, and only
  // a failed exchange is an error.
  auto resp = Do({.code = code::kPUT, .path = path, .contentFormat = format::kOctetStream, .payload = std::move(bytes)},
                 deadline);
  if (!resp) return std::unexpected(resp.error());
  return resp->code;
}

// Only starts the observation; the returned object is not entered in observeList_ here, which is
// what AppendObserveListByPath is for.
std::expected<std::shared_ptr<Observation>, std::string> Client::ObserveByPath(Deadline deadline,
                                                                               const std::string& path,
                                                                               std::uint16_t format) {
  auto conn = GetConn();
  if (!conn) return std::unexpected("connection closed");
  Request req;
  req.code = code::kGET;
  req.path = path;
  req.accept = format;
  std::string id = ClientID;
  // The handler holds the client weakly: a client removed from the registry
  // is not kept alive by its device's notifications.
  std::weak_ptr<Client> self = weak_from_this();
  auto notify = [self, id, path](const Response& resp) {
    std::shared_ptr<Client> target = self.lock();
    // From here the client is held until the handler returns, so it cannot vanish in the middle of
    // the merge.
    if (!target) return;
    const std::string& text = resp.payload;
    if (path == kEventObservePath) {
      Log().Info("process event observe payload");
      Log().Infof("event data: {}", text);
      // An event payload is not decoded: its whole text is stored as one string under the observed
      // path, by way of a record with a base name and no name.
      SenMLRecord record;
      record.BaseName = path;
      record.StringValue = text;
      target->UpdateInfoSenMLJson(JSONPayload{record});
    } else {
      Log().Info("process resource observe");
      auto pack = DecodeSenML(text);
      if (!pack) {
        // A payload that does not decode is neither cached nor reported. One that decodes but
        // fails to merge is still reported, as the merge result is not looked at.
        Log().Warnf("path observe: {}, Error decoding message: {}, message: {}", path, pack.error(), text);
        return;
      }
      target->UpdateInfoSenMLJson(*pack);
    }
    ReportFunc report;
    SpawnFunc spawn;
    {
      // Both hooks are copied under the lock and called after its release, so a slow report does
      // not hold up other notifications or SetNotificationReporter.
      std::lock_guard lock(reporterMu);
      report = reporter;
      spawn = spawner;
    }
    if (!report) return;
    // The job may run after this handler has returned, so it takes copies. The text is copied too,
    // although the name is a reference into the response, and the job does not hold the client.
    auto job = [report, id, path, text] {
      auto sent = report(id, text);
      if (sent) return;
      if (path == kEventObservePath) {
        Log().Warnf("send observe event failed: {}", sent.error());
      } else {
        Log().Warnf("send observe path: {} failed: {}", path, sent.error());
      }
    };
    // With no spawner set, the report runs right here and blocks the thread that delivers the
    // notification.
    if (spawn) spawn(id, std::move(job));
    else job();
  };
  return conn->Observe(req, deadline, std::move(notify));
}

// ---------------------------------------------------------------- ClientGroup

std::shared_ptr<Client> ClientGroup::GetClientByClientID(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(std::string(id));
  return it == clients_.end() ? nullptr : it->second;
}

// A snapshot: the lock is released on return, so clients may join or leave the registry while the
// caller walks the map, but those in it stay alive.
std::map<std::string, std::shared_ptr<Client>> ClientGroup::GetAllClients() const {
  std::shared_lock lock(mu_);
  return {clients_.begin(), clients_.end()};
}

void ClientGroup::RemoveClient(std::string_view id) {
  std::unique_lock lock(mu_);
  clients_.erase(std::string(id));
}

void ClientGroup::Swap(std::shared_ptr<Client> client) {
  std::unique_lock lock(mu_);
  // The id is copied before the pointer is moved away. The client must not be null.
  std::string id = client->ClientID;
  clients_.insert_or_assign(std::move(id), std::move(client));
}

ClientGroup& Clients() {
  static ClientGroup group;
  return group;
}

// The assignment takes no lock, so it belongs before any thread that logs is started.
void SetUp() { LogRef() = ::common::log::Default().WithField("package", "LWM2M"); }

const ::common::log::Logger& Log() { return LogRef(); }

// Both hooks change under one lock, so a notification cannot pair a new reporter with an old
// spawner. An empty reporter turns reporting off while caching goes on.
void SetNotificationReporter(ReportFunc report, SpawnFunc spawn) {
  std::lock_guard lock(reporterMu);
  reporter = std::move(report);
  spawner = std::move(spawn);
}

}  // namespace lwm2m::app
