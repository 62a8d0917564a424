#include "hub/runtime/httpserver/httpserver.hpp"

namespace hub::httpserver {

const std::string_view kServerConfigTemplate = R"(# front server configuration template
options {
	admin off
	redirect_http off
}

snippet auth_required {
	forward_auth 127.0.0.1:59000 {
		uri /auth
		set X-Real-IP {client_ip}
		set X-Real-Method {method}
		set X-Original-URI {uri}
		set X-Host {host}
		set X-Scheme {scheme}
		copy Remote-User Remote-Groups Remote-Name Remote-Email
	}
}

snippet ignore_tls {
	transport {
		tls_insecure_skip_verify
	}
}

site ##server.addr##:##server.port## {
	header Access-Control-Allow-Origin "*"
	header Access-Control-Allow-Methods "GET, POST, OPTIONS, PUT, DELETE"
	header Access-Control-Allow-Headers "Authorization, Content-Type"
	tls {
		protocols tls1.2 tls1.3
		ciphers TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
		client_auth off
		certificate ##server.certificate.cert##
		key ##server.certificate.key##
	}
	##handles##
}
)";

}  // namespace hub::httpserver
