/*
 * Turns the text of a configuration into a checked Config plus warnings. Adapt parses the text
 * into directives, and an Adapter walks them: snippets are collected first, then come the options
 * and the one site, whose tls, route and files blocks have a method each. A block goes through
 * Expand before it is read, so imports work inside blocks but not at the top level. Errors are
 * strings in std::expected; the first one ends the run and nothing partial is returned. Snippets
 * and expanded lists hold pointers into the parsed directives, which must stay alive until Run
 * returns.
 */
#include "common/front/config.hpp"

#include <openssl/ssl.h>

#include <charconv>
#include <map>
#include <memory>
#include <set>

#include "common/front/syntax.hpp"

namespace common::front {

namespace {

using Error = std::string;

std::string At(const Directive& d, std::string_view what) {
  return "line " + std::to_string(d.line) + ": " + d.name + ": " + std::string(what);
}

// Accepts what HTTP allows as a field name: visible ASCII without separators, at least one
// character. A name with a blank or a colon would break the header line it is written into.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::expected<std::uint16_t, Error> ParsePort(std::string_view text, bool zeroAllowed) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "80a" and "+80" fail. 65536 is caught by the range
  // test, and a number too large for unsigned by ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || (value == 0 && !zeroAllowed) ||
      value > 65535) {
    return std::unexpected("invalid port \"" + std::string(text) + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

// "host:port", "[v6]:port"; the host may be empty when allowed.
std::expected<std::pair<std::string, std::uint16_t>, Error> SplitHostPort(std::string_view text, bool hostRequired) {
  // A listening port of 0 lets the system choose; an upstream needs a real one.
  bool zeroAllowed = !hostRequired;
  // The last colon, since an IPv6 host has colons of its own: "[::1]:443" splits into "[::1]" and
  // "443".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("want host:port, got \"" + std::string(text) + "\"");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Tested after the brackets are gone, so that "[]:80" counts as an empty host too.
  if (hostRequired && host.empty()) return std::unexpected("want host:port, got \"" + std::string(text) + "\"");
  // A matching pair of brackets has been removed by now; one still here is unpaired or misplaced,
  // as in "[::1:443".
  if (host.find_first_of("/ \t[]") != std::string_view::npos) {
    return std::unexpected("invalid host \"" + std::string(host) + "\"");
  }
  auto port = ParsePort(text.substr(colon + 1), zeroAllowed);
  if (!port) return std::unexpected(port.error());
  return std::pair{std::string(host), *port};
}

// Cuts a header value into literal text and placeholders, in order: "a{host}b" becomes Text "a",
// Host, Text "b". There is no escape for '{', while a '}' without an opening brace is plain text.
// An empty text gives an empty list.
std::expected<std::vector<ValuePart>, Error> ParseValue(std::string_view text) {
  static const std::map<std::string_view, Source> kNames = {{"client_ip", Source::ClientIP},
                                                            {"method", Source::Method},
                                                            {"uri", Source::URI},
                                                            {"host", Source::Host},
                                                            {"scheme", Source::Scheme}};
  std::vector<ValuePart> out;
  std::string literal;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      std::size_t close = text.find('}', i);
      if (close == std::string_view::npos) return std::unexpected("unclosed placeholder in \"" + std::string(text) + "\"");
      auto name = text.substr(i + 1, close - i - 1);
      auto found = kNames.find(name);
      if (found == kNames.end()) return std::unexpected("unknown placeholder {" + std::string(name) + "}");
      // The text before a placeholder must go out first to keep the order. clear() follows because
      // a moved-from string has no specified content.
      if (!literal.empty()) out.push_back({Source::Text, std::move(literal)});
      literal.clear();
      out.push_back({found->second, {}});
      i = close + 1;
    } else {
      char c = text[i++];
      // A line break would end the header field early and let the rest pass as another one.
      if (c == '\r' || c == '\n' || c == '\0') return std::unexpected("line break in a header value");
      literal.push_back(c);
    }
  }
  if (!literal.empty()) out.push_back({Source::Text, std::move(literal)});
  return out;
}

// OpenSSL's name of a TLS 1.2 suite given by its IANA or OpenSSL name.
std::expected<std::string, Error> CipherName(std::string_view name) {
  // Built once, on the first call, from the suites the linked OpenSSL knows. If that fails the map
  // stays empty and each name is refused as unknown. std::less<> allows the lookup by string_view
  // without building a string.
  static const std::map<std::string, std::string, std::less<>> kSuites = [] {
    std::map<std::string, std::string, std::less<>> out;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL") != 1) return out;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
      // OpenSSL configures TLS 1.3 suites through a separate call; they have no effect in the
      // cipher list this name ends up in.
      if (std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3") continue;
      std::string openssl = SSL_CIPHER_get_name(c);
      out[openssl] = openssl;
      // Both spellings lead to the OpenSSL name: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 and
      // ECDHE-RSA-AES128-GCM-SHA256 both give the latter.
      if (const char* iana = SSL_CIPHER_standard_name(c)) out[iana] = openssl;
    }
    return out;
  }();
  auto found = kSuites.find(name);
  if (found == kSuites.end()) return std::unexpected("unknown TLS 1.2 cipher suite \"" + std::string(name) + "\"");
  return found->second;
}

// Holds the state of one run: the snippets, the expansion count and the result being filled. Run
// moves the result out, so an instance serves for a single call.
class Adapter {
 public:
  // Goes over the file twice. The second pass skips snippets, accepts several options blocks and
  // exactly one site, and refuses other names, import among them.
  std::expected<Adapted, Error> Run(const std::vector<Directive>& file) {
    // Snippets first, so that they may be imported before they are written.
    for (const auto& d : file) {
      if (d.name != "snippet") continue;
      if (d.args.size() != 1 || !d.hasBlock) return std::unexpected(At(d, "want: snippet NAME { ... }"));
      if (snippets_.contains(d.args[0])) return std::unexpected(At(d, "snippet " + d.args[0] + " defined twice"));
      // Points into the caller's directives instead of copying them.
      snippets_[d.args[0]] = &d.block;
    }
    bool haveSite = false;
    for (const auto& d : file) {
      if (d.name == "snippet") continue;
      if (d.name == "options") {
        if (auto r = Options(d); !r) return std::unexpected(r.error());
      } else if (d.name == "site") {
        if (haveSite) return std::unexpected(At(d, "only one site is served"));
        haveSite = true;
        if (auto r = Site(d); !r) return std::unexpected(r.error());
      } else {
        return std::unexpected(At(d, "unknown directive at the top level"));
      }
    }
    if (!haveSite) return std::unexpected("no site in the configuration");
    // A member is not moved implicitly on return; without std::move the result would be copied.
    return std::move(out_);
  }

 private:
  using List = std::vector<const Directive*>;

  // The block with every import replaced by the snippet's directives.
  std::expected<List, Error> Expand(const std::vector<Directive>& block, int depth = 0) {
    // Pointers to directives that the parsed file owns, in the order they take effect: an import's
    // directives stand where the import stood. Blocks nested inside them are left as they are and
    // expanded when their own method reads them.
    List out;
    for (const auto& d : block) {
      if (d.name != "import") {
        out.push_back(&d);
        continue;
      }
      if (d.args.size() != 1 || d.hasBlock) return std::unexpected(At(d, "want: import NAME"));
      auto found = snippets_.find(d.args[0]);
      if (found == snippets_.end()) return std::unexpected(At(d, "no snippet named " + d.args[0]));
      // Also what stops a snippet that imports itself: eight levels of snippets may nest, and an
      // import inside the eighth is refused.
      if (depth >= 8) return std::unexpected(At(d, "snippets import each other too deep"));
      auto inner = Expand(*found->second, depth + 1);
      if (!inner) return inner;
      // Snippets importing snippets several times could multiply without end.
      expanded_ += inner->size();
      if (expanded_ > kMaxExpanded) return std::unexpected(At(d, "snippets expand to too many directives"));
      out.insert(out.end(), inner->begin(), inner->end());
    }
    return out;
  }

  // Changes nothing in the Config: "off" is accepted for both known options, while "on" is an
  // error for admin and a warning for redirect_http.
  std::expected<void, Error> Options(const Directive& d) {
    if (!d.args.empty() || !d.hasBlock) return std::unexpected(At(d, "want: options { ... }"));
    auto list = Expand(d.block);
    if (!list) return std::unexpected(list.error());
    for (const Directive* o : *list) {
      if (o->args.size() != 1 || o->hasBlock || (o->args[0] != "on" && o->args[0] != "off")) {
        return std::unexpected(At(*o, "want: " + o->name + " on|off"));
      }
      bool on = o->args[0] == "on";
      if (o->name == "admin") {
        if (on) return std::unexpected(At(*o, "there is no administration interface to switch on"));
      } else if (o->name == "redirect_http") {
        if (on) out_.warnings.push_back({o->name, "ignored: the server has no plain-HTTP listener"});
      } else {
        return std::unexpected(At(*o, "unknown option"));
      }
    }
    return {};
  }

  // Fills the Config from the site's block. The address may lack a host, as in ":443", and port 0
  // is allowed here. Routes keep the order in which they are written, after imports are expanded.
  std::expected<void, Error> Site(const Directive& d) {
    if (d.args.size() != 1 || !d.hasBlock) return std::unexpected(At(d, "want: site [HOST]:PORT { ... }"));
    auto hp = SplitHostPort(d.args[0], false);
    if (!hp) return std::unexpected(At(d, hp.error()));
    Config& c = out_.config;
    c.address = hp->first;
    c.port = hp->second;
    auto list = Expand(d.block);
    if (!list) return std::unexpected(list.error());
    bool haveTls = false;
    // Shared by route and files, so one pattern cannot belong to both. The comparison is by exact
    // text: "/a" and "/a*" are two patterns.
    std::set<std::string> patterns;
    for (const Directive* s : *list) {
      if (s->name == "header") {
        if (s->args.size() != 2 || s->hasBlock) return std::unexpected(At(*s, "want: header NAME VALUE"));
        if (!IsToken(s->args[0])) return std::unexpected(At(*s, "invalid header name \"" + s->args[0] + "\""));
        // NUL needs a search of its own, because a C string passed to find_first_of ends at it.
        if (s->args[1].find_first_of("\r\n") != std::string::npos || s->args[1].find('\0') != std::string::npos) {
          return std::unexpected(At(*s, "line break in a header value"));
        }
        bool replaced = false;
        // Header names ignore case, so "x-a" after "X-A" replaces the value. The entry keeps its
        // place and its first spelling.
        for (auto& [name, value] : c.headers) {
          if (EqualNoCase(name, s->args[0])) {
            value = s->args[1];
            replaced = true;
          }
        }
        if (replaced) {
          out_.warnings.push_back({s->name, s->args[0] + " set twice; the last value is used"});
        } else {
          c.headers.emplace_back(s->args[0], s->args[1]);
        }
      } else if (s->name == "tls") {
        if (haveTls) return std::unexpected(At(*s, "tls given twice"));
        haveTls = true;
        if (auto r = Tls(*s); !r) return std::unexpected(r.error());
      } else if (s->name == "route" || s->name == "files") {
        // Both methods return a Route, which lets the duplicate check and the append below serve
        // the two.
        auto route = s->name == "route" ? RouteOf(*s) : FilesOf(*s);
        if (!route) return std::unexpected(route.error());
        if (!patterns.insert(route->pattern).second) {
          return std::unexpected(At(*s, "path " + route->pattern + " handled twice"));
        }
        c.routes.push_back(std::move(*route));
      } else {
        return std::unexpected(At(*s, "unknown directive in a site"));
      }
    }
    if (!haveTls) return std::unexpected(At(d, "a site needs tls { certificate ... key ... }"));
    return {};
  }

  static bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // std::tolower is undefined for negative values other than EOF, which a plain char can hold;
      // hence the casts.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }

  // Reads the tls block into the Config. A directive given again replaces its earlier value. Just
  // the presence of certificate and key is checked here; the files are not opened.
  std::expected<void, Error> Tls(const Directive& d) {
    if (!d.args.empty() || !d.hasBlock) return std::unexpected(At(d, "want: tls { ... }"));
    auto list = Expand(d.block);
    if (!list) return std::unexpected(list.error());
    TlsConfig& t = out_.config.tls;
    // Without a protocols line, both TLS 1.2 and 1.3 are on offer.
    t.minVersion = TLS1_2_VERSION;
    t.maxVersion = TLS1_3_VERSION;
    for (const Directive* s : *list) {
      if (s->hasBlock) return std::unexpected(At(*s, "takes no block"));
      if (s->name == "certificate" || s->name == "key") {
        if (s->args.size() != 1 || s->args[0].empty()) return std::unexpected(At(*s, "want: " + s->name + " FILE"));
        (s->name == "key" ? t.keyFile : t.certificateFile) = s->args[0];
      } else if (s->name == "protocols") {
        if (s->args.empty() || s->args.size() > 2) return std::unexpected(At(*s, "want: protocols LOWEST [HIGHEST]"));
        // Filled for as many entries as there are arguments, at most two by the check above; the
        // second may be read only when it was given.
        int versions[2];
        for (std::size_t i = 0; i < s->args.size(); ++i) {
          if (s->args[i] == "tls1.2") {
            versions[i] = TLS1_2_VERSION;
          } else if (s->args[i] == "tls1.3") {
            versions[i] = TLS1_3_VERSION;
          } else {
            return std::unexpected(At(*s, "unsupported protocol \"" + s->args[i] + "\" (tls1.2 or tls1.3)"));
          }
        }
        t.minVersion = versions[0];
        // A single version sets both ends: "protocols tls1.3" allows nothing but 1.3.
        t.maxVersion = s->args.size() == 2 ? versions[1] : versions[0];
        // OpenSSL's version constants grow with the version, so they can be compared as numbers.
        if (t.minVersion > t.maxVersion) return std::unexpected(At(*s, "lowest protocol above the highest"));
      } else if (s->name == "ciphers") {
        if (s->args.empty()) return std::unexpected(At(*s, "want: ciphers SUITE..."));
        // Hides the outer list inside this branch; the loop over the directives is not affected.
        // Names are joined with ':' as OpenSSL's cipher list wants them, in the order given.
        std::string list;
        for (const auto& a : s->args) {
          auto name = CipherName(a);
          if (!name) return std::unexpected(At(*s, name.error()));
          if (!list.empty()) list += ':';
          list += *name;
        }
        t.cipherList = std::move(list);
      } else if (s->name == "client_auth") {
        if (s->args.size() != 1 || s->args[0] != "off") {
          return std::unexpected(At(*s, "client certificates are not supported; want: client_auth off"));
        }
      } else {
        return std::unexpected(At(*s, "unknown directive in tls"));
      }
    }
    if (t.certificateFile.empty() || t.keyFile.empty()) return std::unexpected(At(d, "needs certificate and key"));
    return {};
  }

  // Requires a leading '/' and allows '*' as the last character alone: "/a*" passes, "/a*b" does
  // not. The search finds the first star, so "/a**" is refused as well.
  static std::expected<void, Error> CheckPattern(const Directive& d, const std::string& pattern) {
    if (pattern.empty() || pattern.front() != '/') return std::unexpected(At(d, "a path pattern starts with '/'"));
    auto star = pattern.find('*');
    if (star != std::string::npos && star != pattern.size() - 1) {
      return std::unexpected(At(d, "'*' may only end a path pattern"));
    }
    return {};
  }

  // On success the vector holds exactly one entry, which the callers rely on when they take
  // front().
  std::expected<std::vector<SetHeader>, Error> SetOf(const Directive& s) {
    if (s.args.size() != 2 || s.hasBlock) return std::unexpected(At(s, "want: set NAME VALUE"));
    if (!IsToken(s.args[0])) return std::unexpected(At(s, "invalid header name \"" + s.args[0] + "\""));
    auto value = ParseValue(s.args[1]);
    if (!value) return std::unexpected(At(s, value.error()));
    return std::vector<SetHeader>{{s.args[0], std::move(*value)}};
  }

  // Checks the address alone and leaves the block to the caller. Both host and a port other than 0
  // are needed, since this is an address to connect to. TLS verification is not switched off here;
  // ProxyOf may do so later.
  std::expected<Upstream, Error> UpstreamOf(const Directive& d) {
    if (d.args.size() != 1) return std::unexpected(At(d, "want: " + d.name + " HOST:PORT { ... }"));
    auto hp = SplitHostPort(d.args[0], true);
    if (!hp) return std::unexpected(At(d, hp.error()));
    return Upstream{hp->first, hp->second, false};
  }

  // Reads the address and block of a forward_auth. Several set and copy lines add up in order,
  // while a later uri replaces an earlier one.
  std::expected<ForwardAuth, Error> ForwardAuthOf(const Directive& d) {
    auto upstream = UpstreamOf(d);
    if (!upstream) return std::unexpected(upstream.error());
    ForwardAuth out{*upstream};
    auto list = Expand(d.block);
    if (!list) return std::unexpected(list.error());
    for (const Directive* s : *list) {
      if (s->name == "uri") {
        // The path is used as the target of the check's request, where a blank or line break would
        // break up the request line.
        if (s->args.size() != 1 || s->hasBlock || s->args[0].empty() || s->args[0].front() != '/' ||
            s->args[0].find_first_of(" \t\r\n") != std::string::npos) {
          return std::unexpected(At(*s, "want: uri /PATH"));
        }
        out.uri = s->args[0];
      } else if (s->name == "set") {
        auto set = SetOf(*s);
        if (!set) return std::unexpected(set.error());
        out.set.push_back(std::move(set->front()));
      } else if (s->name == "copy") {
        if (s->args.empty() || s->hasBlock) return std::unexpected(At(*s, "want: copy NAME..."));
        for (const auto& name : s->args) {
          if (!IsToken(name)) return std::unexpected(At(*s, "invalid header name \"" + name + "\""));
          out.copy.push_back(name);
        }
      } else {
        return std::unexpected(At(*s, "unknown directive in forward_auth"));
      }
    }
    return out;
  }

  // Reads the address and block of a proxy. Its set lines add up in order, and a transport block
  // changes the upstream already copied into the result.
  std::expected<Proxy, Error> ProxyOf(const Directive& d) {
    auto upstream = UpstreamOf(d);
    if (!upstream) return std::unexpected(upstream.error());
    Proxy out{*upstream};
    auto list = Expand(d.block);
    if (!list) return std::unexpected(list.error());
    for (const Directive* s : *list) {
      if (s->name == "set") {
        auto set = SetOf(*s);
        if (!set) return std::unexpected(set.error());
        out.set.push_back(std::move(set->front()));
      } else if (s->name == "transport") {
        if (!s->args.empty() || !s->hasBlock) return std::unexpected(At(*s, "want: transport { ... }"));
        // The list above holds the transport directive itself, with its block still unexpanded, so
        // imports inside it are resolved here.
        auto inner = Expand(s->block);
        if (!inner) return std::unexpected(inner.error());
        for (const Directive* t : *inner) {
          if (t->name != "tls_insecure_skip_verify" || !t->args.empty() || t->hasBlock) {
            return std::unexpected(At(*t, "unknown directive in transport"));
          }
          // The directive takes no argument; being present is enough. An empty transport block is
          // accepted and leaves the flag as it was.
          out.upstream.tlsInsecure = true;
        }
      } else {
        return std::unexpected(At(*s, "unknown directive in proxy"));
      }
    }
    return out;
  }

  // Reads a route: one proxy, which is required, and at most one forward_auth. Their order in the
  // block makes no difference, since each goes to a field of its own.
  std::expected<Route, Error> RouteOf(const Directive& d) {
    if (d.args.size() != 1 || !d.hasBlock) return std::unexpected(At(d, "want: route PATTERN { ... }"));
    Route route{d.args[0]};
    if (auto r = CheckPattern(d, route.pattern); !r) return std::unexpected(r.error());
    auto list = Expand(d.block);
    if (!list) return std::unexpected(list.error());
    for (const Directive* s : *list) {
      if (s->name == "forward_auth") {
        if (route.auth) return std::unexpected(At(*s, "given twice in one route"));
        auto auth = ForwardAuthOf(*s);
        if (!auth) return std::unexpected(auth.error());
        route.auth = std::move(*auth);
      } else if (s->name == "proxy") {
        if (route.proxy) return std::unexpected(At(*s, "given twice in one route"));
        auto proxy = ProxyOf(*s);
        if (!proxy) return std::unexpected(proxy.error());
        route.proxy = std::move(*proxy);
      } else {
        return std::unexpected(At(*s, "unknown directive in a route"));
      }
    }
    if (!route.proxy) return std::unexpected(At(d, "a route needs a proxy"));
    return route;
  }

  // Reads a files block into a Route that has files set and no proxy or auth. root is required,
  // strip_prefix is not, and the last of several values counts.
  std::expected<Route, Error> FilesOf(const Directive& d) {
    if (d.args.size() != 1 || !d.hasBlock) return std::unexpected(At(d, "want: files PATTERN { ... }"));
    Route route{d.args[0]};
    if (auto r = CheckPattern(d, route.pattern); !r) return std::unexpected(r.error());
    Files files;
    auto list = Expand(d.block);
    if (!list) return std::unexpected(list.error());
    for (const Directive* s : *list) {
      // Checked ahead of the name because both directives known here take exactly one value and no
      // block.
      if (s->args.size() != 1 || s->hasBlock) return std::unexpected(At(*s, "want: " + s->name + " VALUE"));
      if (s->name == "strip_prefix") {
        if (s->args[0].empty() || s->args[0].front() != '/') return std::unexpected(At(*s, "a prefix starts with '/'"));
        files.stripPrefix = s->args[0];
      } else if (s->name == "root") {
        if (s->args[0].empty()) return std::unexpected(At(*s, "empty directory"));
        files.root = s->args[0];
      } else {
        return std::unexpected(At(*s, "unknown directive in files"));
      }
    }
    // Tests that a directory was named; whether it exists is not looked at.
    if (files.root.empty()) return std::unexpected(At(d, "needs root DIR"));
    route.files = std::move(files);
    return route;
  }

  // The limit on expanded_ for one run, not for a single block.
  static constexpr std::size_t kMaxExpanded = 100000;
  // The blocks belong to the directives given to Run and are read again at each import.
  std::map<std::string, const std::vector<Directive>*> snippets_;
  std::size_t expanded_ = 0;
  Adapted out_;
};

}  // namespace

// Passes a syntax error on unchanged. The directives live in a local that outlasts the call of
// Run, as the adapter's pointers into them require.
std::expected<Adapted, std::string> Adapt(std::string_view text) {
  auto file = ParseSyntax(text);
  if (!file) return std::unexpected(file.error());
  return Adapter().Run(*file);
}

}  // namespace common::front
