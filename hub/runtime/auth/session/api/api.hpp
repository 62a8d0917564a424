#pragma once

// The REST view of the live sessions under /sessions: list them, show one,
// end one, several or all of an account's, and read or change the session
// settings under /sessions/configuration.

#include "hub/runtime/auth/session/session.hpp"

namespace hub::api {
class Context;
class Route;
}  // namespace hub::api

namespace hub::auth::session::api {

void GetUserSessions(hub::api::Context& c, SessionManager& sm = GetDefSM());
void GetSession(hub::api::Context& c, SessionManager& sm = GetDefSM());
void DeleteSession(hub::api::Context& c, SessionManager& sm = GetDefSM());
void DeleteSessions(hub::api::Context& c, SessionManager& sm = GetDefSM());
// GET and PUT of the settings; any other method ends with 405 and its name.
void Any(hub::api::Context& c, SessionManager& sm = GetDefSM());

// The group /sessions with its routes.
void Register(hub::api::Route& route, SessionManager& sm = GetDefSM());

}  // namespace hub::auth::session::api
