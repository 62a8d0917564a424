/*
 * Pairs configuration keys with the struct members that hold their values. The overloads nest: a
 * module's and a server's handles are lists of Handle, which names a Route and a Static.
 * ServerConf's certFile and keyFile land in Cert and Key.
 */
#include "hub/runtime/httpserver/conf/conf.hpp"

#include "hub/runtime/confmap/bind.hpp"

namespace hub::httpserver::conf {

void BindFields(confmap::Binder& b, Route& r) {
  b("path", r.Path)("target", r.Target)("authRequired", r.AuthRequired)("ignoreTls", r.IgnoreTls);
}

void BindFields(confmap::Binder& b, Static& s) { b("path", s.Path)("staticDir", s.StaticDir); }

void BindFields(confmap::Binder& b, Handle& h) { b("mode", h.Mode)("route", h.Route)("static", h.Static); }

void BindFields(confmap::Binder& b, ModuleConf& m) { b("handles", m.Handles); }

void BindFields(confmap::Binder& b, ServerConf& s) {
  b("enabled", s.Enabled)("address", s.Address)("port", s.Port)("certFile", s.Cert)("keyFile", s.Key)(
      "handles", s.Handles);
}

}  // namespace hub::httpserver::conf
