/*
 * Answers the REST requests for live sessions by translating paths and queries into calls on one
 * SessionManager and its results into JSON. Register() binds the routes to that manager, and each
 * handler reads its parameters, asks or changes the manager, and writes one answer. Bad input and
 * missing sessions leave a handler early through the HTTPError helpers, which do not return.
 * Changes to the settings are checked and saved by the manager; the handler only maps its errors
 * to statuses.
 */
#include "hub/runtime/auth/session/api/api.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/http/binding.hpp"
#include "common/json/encode.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/auth/middleware/middleware.hpp"

namespace hub::auth::session::api {

namespace {

using hub::api::Context;

void Answer(Context& c, int status, const nlohmann::ordered_json& value) {
  c.Raw().Data(status, "application/json; charset=utf-8", common::json::Encode(value));
}

// The numbers of a comma-separated list; parts that are not numbers are skipped.
std::vector<int64_t> IDs(std::string_view list) {
  std::vector<int64_t> out;
  while (true) {
    size_t comma = list.find(',');
    // Without a further comma, substr takes the rest of the text, so the last part is handled
    // before the loop ends. "3,x,3" gives 3 and 3, and an empty list gives nothing.
    if (auto id = model::ParseInt(list.substr(0, comma))) out.push_back(*id);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// A session entry; with the caller's session number known, `isCurrent`
// marks the caller's own.
nlohmann::ordered_json Entry(const Session& s, int64_t current) {
  nlohmann::ordered_json j = s;
  // Zero stands for a caller without a session, so an anonymous listing marks no entry.
  if (current != 0 && s.ID == current) j["isCurrent"] = true;
  return j;
}

nlohmann::ordered_json Settings(const SessionConf& conf) {
  return nlohmann::ordered_json{{"timeoutMin", conf.TimeoutMin},
                                {"maxCount", conf.MaxCount},
                                {"maxCountByUser", conf.MaxCountByUser},
                                {"idleTimeoutMin", conf.IdleTimeoutMin}};
}

std::optional<int64_t> LiveSession(Context& c, SessionManager& sm) {
  auto id = model::ParseInt(c.Param("id"));
  // A malformed number and a number without a session give the same empty result, so both end in
  // the same 404.
  if (!id || !sm.GetSession(*id)) return std::nullopt;
  return id;
}

}  // namespace

void GetUserSessions(Context& c, SessionManager& sm) {
  std::vector<Session> sessions;
  bool byAccount = false;
  // An empty userIds counts as absent and lists all sessions.
  if (auto userIds = c.GetQuery("userIds"); userIds && !userIds->empty()) {
    byAccount = true;
    for (int64_t id : IDs(*userIds)) {
      // Repeated numbers are not merged: userIds=3,3 lists that account's sessions twice, and
      // count includes both.
      auto some = sm.GetSessionByUser(id);
      sessions.insert(sessions.end(), some.begin(), some.end());
    }
  } else {
    sessions = sm.GetSessionByUser(-1);
  }
  int64_t current = middleware::GetCurrentSessionID(c, sm);
  // An account listing that found nothing has no list at all.
  nlohmann::ordered_json data = byAccount && sessions.empty() ? nlohmann::ordered_json()
                                                              : nlohmann::ordered_json::array();
  for (const auto& s : sessions) data.push_back(Entry(s, current));
  Answer(c, 200, {{"count", sessions.size()}, {"data", std::move(data)}});
}

void GetSession(Context& c, SessionManager& sm) {
  auto id = model::ParseInt(c.Param("id"));
  auto s = id ? sm.GetSession(*id) : std::nullopt;
  // This call does not return, which is what allows s to be dereferenced below.
  if (!s) server::HTTPErrorItemNotFound("session not found");
  int64_t current = middleware::GetCurrentSessionID(c, sm);
  Answer(c, 200, {{"count", 1}, {"data", nlohmann::ordered_json::array({Entry(*s, current)})}});
}

void DeleteSession(Context& c, SessionManager& sm) {
  auto id = LiveSession(c, sm);
  if (!id) server::HTTPErrorItemNotFound("session not found");
  sm.RevokeSession(*id);
  c.Status(204);
}

void DeleteSessions(Context& c, SessionManager& sm) {
  auto ids = c.GetQuery("ids");
  auto userIds = c.GetQuery("userIds");
  // Only the absence of both parameters is an error. An empty ids= is present, ends nothing and
  // still answers 204.
  if (!ids && !userIds) server::HTTPErrorBadRequest("invalid input, err: parameter ids or userIds required");
  if (ids) {
    // Numbers without a session are passed over, so one stale entry does not stop the rest from
    // being ended.
    for (int64_t id : IDs(*ids)) sm.RevokeSession(id);
  }
  if (userIds) {
    for (int64_t id : IDs(*userIds)) sm.RevokeSessionByUser(id);
  }
  c.Status(204);
}

void Any(Context& c, SessionManager& sm) {
  std::string_view method = c.Request().methodName();
  if (method == "PUT") {
    SessionConf current = sm.GetConfiguration();
    // Decoding starts from the settings in force, so a field missing from the body keeps its
    // value.
    SessionConf next = current;
    // A cross-site form can post text/plain without asking first: only a
    // body declared JSON is decoded.
    if (auto typed = common::http::RequireJSONContentType(c.Raw()); !typed)
      server::HTTPErrorBadRequest("invalid input, err: {}", typed.error().message);
    if (auto bound = common::http::DecodeJSON(c.Request().body(), next); !bound)
      server::HTTPErrorBadRequest("invalid input, err: {}", bound.error().message);
    next.MaxCount = current.MaxCount;  // only the configuration section sets it
    if (auto set = sm.SetConfiguration(next); !set) {
      // A failed save is the server's fault and gives 500; the new values are in force by then all
      // the same. Any other error is about the values sent and gives 400.
      if (set.error() == kSaveFailed) server::HTTPErrorInternal("{}", set.error());
      server::HTTPErrorBadRequest("invalid input, err: {}", set.error());
    }
  } else if (method != "GET") {
    server::HTTPErrorMethodNotAllowed("{}", method);
  }
  // The settings are read again after a PUT, so the answer shows what is in force and not what was
  // asked for. A request for {"maxCount":64} gets the old maxCount back.
  Answer(c, 200, {{"data", Settings(sm.GetConfiguration())}});
}

void Register(hub::api::Route& route, SessionManager& sm) {
  auto group = route.Group("/sessions");
  // The handlers run long after this call has returned. They copy the pointer, so the manager has
  // to outlive the routes.
  SessionManager* m = &sm;
  group->GET("", [m](Context& c) { GetUserSessions(c, *m); });
  // Taking all methods here lets Any() answer 405 itself. Otherwise DELETE /sessions/configuration
  // could only be read as a session called "configuration".
  group->Any("/configuration", [m](Context& c) { Any(c, *m); });
  group->GET("/:id", [m](Context& c) { GetSession(c, *m); });
  group->DELETE("/:id", [m](Context& c) { DeleteSession(c, *m); });
  group->DELETE("", [m](Context& c) { DeleteSessions(c, *m); });
}

}  // namespace hub::auth::session::api
