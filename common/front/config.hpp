#pragma once

// What the front server runs on, and the adapter from the configuration
// language (syntax.hpp) to it.
//
//   options {
//       admin off               # there is no administration interface; "on" is refused
//       redirect_http off       # there is no plain-HTTP listener; "on" only warns
//   }
//   snippet NAME {              # directives that "import NAME" puts in its place
//       ...
//   }
//   site [HOST]:PORT {          # the one site; no host: every interface, any host name;
//                               # port 0: one the system picks
//       header NAME VALUE       # set on every answer
//       tls {
//           certificate FILE
//           key FILE
//           protocols tls1.2 tls1.3        # lowest and highest (one word: only that one)
//           ciphers SUITE...               # TLS 1.2 suites, by IANA or OpenSSL name
//           client_auth off
//       }
//       route PATTERN {         # PATTERN "/a" matches that path, "/a*" every path it prefixes
//           forward_auth HOST:PORT {
//               uri /auth
//               set NAME VALUE  # on the check's request, replacing the client's
//               copy NAME...    # from a 2xx answer into the proxied request
//           }
//           proxy HOST:PORT {
//               set NAME VALUE  # on the proxied request, replacing the client's
//               transport {
//                   tls_insecure_skip_verify   # TLS to the upstream, its certificate unchecked
//               }
//           }
//       }
//       files PATTERN {         # static files
//           strip_prefix PREFIX
//           root DIR
//       }
//   }
//
// VALUEs may hold the placeholders {client_ip} (the TCP peer's address),
// {method}, {uri} (path and query as the client sent them), {host} (the
// host the client addressed, without port) and {scheme}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::front {

enum class Source { Text, ClientIP, Method, URI, Host, Scheme };

struct ValuePart {
  Source source = Source::Text;
  std::string text;  // for Source::Text
};

struct SetHeader {
  std::string name;
  std::vector<ValuePart> value;
};

struct Upstream {
  std::string host;
  std::uint16_t port = 0;
  bool tlsInsecure = false;
};

struct ForwardAuth {
  Upstream upstream;
  std::string uri = "/";
  std::vector<SetHeader> set;
  std::vector<std::string> copy;
};

struct Proxy {
  Upstream upstream;
  std::vector<SetHeader> set;
};

struct Files {
  std::string stripPrefix;
  std::string root;
};

struct Route {
  std::string pattern;
  std::optional<ForwardAuth> auth;
  std::optional<Proxy> proxy;  // exactly one of proxy and files
  std::optional<Files> files;
};

struct TlsConfig {
  std::string certificateFile;
  std::string keyFile;
  int minVersion = 0;  // OpenSSL's TLS1_2_VERSION or TLS1_3_VERSION
  int maxVersion = 0;
  std::string cipherList;  // OpenSSL names joined with ':'; empty: OpenSSL's defaults
};

struct Config {
  std::string address;  // listening address; empty: every interface
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  TlsConfig tls;
  std::vector<Route> routes;
};

struct Warning {
  std::string directive;  // may be empty
  std::string text;
};

struct Adapted {
  Config config;
  std::vector<Warning> warnings;
};

// The configuration a text describes, or what is wrong with it ("line N: ...").
std::expected<Adapted, std::string> Adapt(std::string_view text);

}  // namespace common::front
