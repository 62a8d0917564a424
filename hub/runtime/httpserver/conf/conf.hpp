#pragma once

// Settings of the front HTTPS server, bound from the section
// runtime.httpServer and from the handles a module may bring.

#include <string>
#include <vector>

namespace hub::confmap {
class Binder;
}

namespace hub::httpserver::conf {

// A path proxied to an upstream ("host:port"), after the authentication
// check when AuthRequired is set; IgnoreTls speaks TLS to the upstream
// without checking its certificate.
struct Route {
  std::string Path;
  std::string Target;
  bool AuthRequired = false;
  bool IgnoreTls = false;
};

// Files of StaticDir served under Path.
struct Static {
  std::string Path;
  std::string StaticDir;
};

struct Handle {
  std::string Mode;  // "route" or "static"; anything else yields nothing
  conf::Route Route;
  conf::Static Static;
};

struct ModuleConf {
  std::vector<Handle> Handles;
};

struct ServerConf {
  bool Enabled = true;              // not consulted: the front server always runs
  std::string Address = "0.0.0.0";  // not used: every interface, any host name
  int Port = 443;
  std::string Cert = "default/server.crt";  // replaced by the fixed paths before use
  std::string Key = "default/server.key";
  std::vector<Handle> Handles;
};

void BindFields(confmap::Binder& b, Route& r);
void BindFields(confmap::Binder& b, Static& s);
void BindFields(confmap::Binder& b, Handle& h);
void BindFields(confmap::Binder& b, ModuleConf& m);
void BindFields(confmap::Binder& b, ServerConf& s);

}  // namespace hub::httpserver::conf
