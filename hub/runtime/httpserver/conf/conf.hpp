#pragma once

// Settings of the front HTTPS server, bound from the section
// runtime.httpServer and from the handles a module may bring.

#include <string>
#include <vector>

#include "hub/runtime/confmap/bind.hpp"

namespace hub::httpserver::conf {

// A path proxied to an upstream ("host:port"), after the authentication
// check when AuthRequired is set; IgnoreTls speaks TLS to the upstream
// without checking its certificate.
struct Route {
  std::string Path;
  std::string Target;
  bool AuthRequired = false;
  bool IgnoreTls = false;
  static auto Binding() {
    using namespace confmap::binding;
    return Record(Field("path", &Route::Path), Field("target", &Route::Target),
                  Field("authRequired", &Route::AuthRequired), Field("ignoreTls", &Route::IgnoreTls));
  }
};

// Files of StaticDir served under Path.
struct Static {
  std::string Path;
  std::string StaticDir;
  static auto Binding() {
    using namespace confmap::binding;
    return Record(Field("path", &Static::Path), Field("staticDir", &Static::StaticDir));
  }
};

struct Handle {
  std::string Mode;  // "route" or "static"; anything else yields nothing
  conf::Route Route;
  conf::Static Static;
  static auto Binding() {
    using namespace confmap::binding;
    return Record(Field("mode", &Handle::Mode), Field("route", &Handle::Route),
                  Field("static", &Handle::Static));
  }
};

struct ModuleConf {
  std::vector<Handle> Handles;
  static auto Binding() {
    using namespace confmap::binding;
    return Record(Field("handles", &ModuleConf::Handles));
  }
};

struct ServerConf {
  bool Enabled = true;              // not consulted: the front server always runs
  std::string Address = "0.0.0.0";  // not used: every interface, any host name
  int Port = 443;
  std::string Cert = "default/server.crt";  // replaced by the fixed paths before use
  std::string Key = "default/server.key";
  std::vector<Handle> Handles;
  static auto Binding() {
    using namespace confmap::binding;
    return Record(Field("enabled", &ServerConf::Enabled), Field("address", &ServerConf::Address),
                  Field("port", &ServerConf::Port), Field("certFile", &ServerConf::Cert),
                  Field("keyFile", &ServerConf::Key), Field("handles", &ServerConf::Handles));
  }
};

}  // namespace hub::httpserver::conf
