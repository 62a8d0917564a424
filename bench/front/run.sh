#!/bin/sh
# Authenticated GET requests per second and p99 latency through the front
# server on port 443 (TLS, forward authentication against /auth, proxying to
# the API server), and in the same run through nginx on port 8443 doing the
# same with auth_request in front of the same API server (same certificate,
# TLS versions and suites, keep-alive upstream connections). Both use the
# same session token; the request is GET /_/ping, so the figures show the
# front servers and the check rather than a database query. Runs in a network
# namespace of its own (as root), so ports 443 and 59000 are free. Builds prax
# in Release first.
#
#   bench/front/run.sh                   10 s per server, 4 threads, 64 connections
#   DURATION=30s CONNECTIONS=128 THREADS=4 bench/front/run.sh
#
# Installs wrk and nginx when missing (scripts/install-deps.sh --bench).
# BUILD_DIR picks another build folder. The daemon writes its request log
# under TMPDIR (default /tmp); TMPDIR=/dev/shm keeps it off the disk.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-front}
export DURATION=${DURATION:-10s} CONNECTIONS=${CONNECTIONS:-64} THREADS=${THREADS:-4} STREAMS=${STREAMS:-10}
export BENCH_LOAD="$root/bench/wrk-load.sh"
"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELD_TESTS=OFF >/dev/null
cmake --build "$build" --target prax

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WORK="$work"
"$root/scripts/prepare-root.sh" "$build" "$work/prax" >/dev/null
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  upstream api {
    server 127.0.0.1:59000;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:8443 ssl;
    listen 127.0.0.1:8444 ssl http2;
    ssl_certificate $work/prax/default/server.crt;
    ssl_certificate_key $work/prax/default/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305;
    add_header Access-Control-Allow-Origin "*" always;
    add_header Access-Control-Allow-Methods "GET, POST, OPTIONS, PUT, DELETE" always;
    add_header Access-Control-Allow-Headers "Authorization, Content-Type" always;
    # proxy_set_header is inherited only by locations that set none of their
    # own, so each location lists the whole set.
    proxy_http_version 1.1;
    location = /auth {
      proxy_set_header Connection "";
      proxy_set_header X-Real-IP \$remote_addr;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header X-Real-Method \$request_method;
      proxy_set_header X-Original-URI \$request_uri;
      proxy_set_header X-Host \$host;
      proxy_set_header X-Scheme \$scheme;
      proxy_pass http://api;
    }
    location / {
      auth_request /_check;
      auth_request_set \$remote_user_h \$upstream_http_remote_user;
      auth_request_set \$remote_groups_h \$upstream_http_remote_groups;
      auth_request_set \$remote_name_h \$upstream_http_remote_name;
      auth_request_set \$remote_email_h \$upstream_http_remote_email;
      proxy_set_header Connection "";
      proxy_set_header X-Real-IP \$remote_addr;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header X-Real-Method \$request_method;
      proxy_set_header X-Original-URI \$request_uri;
      proxy_set_header X-Host \$host;
      proxy_set_header X-Scheme \$scheme;
      proxy_set_header Remote-User \$remote_user_h;
      proxy_set_header Remote-Groups \$remote_groups_h;
      proxy_set_header Remote-Name \$remote_name_h;
      proxy_set_header Remote-Email \$remote_email_h;
      proxy_pass http://api;
    }
    location = /_check {
      internal;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header Connection "";
      proxy_set_header X-Real-IP \$remote_addr;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header X-Real-Method \$request_method;
      proxy_set_header X-Original-URI \$request_uri;
      proxy_set_header X-Host \$host;
      proxy_set_header X-Scheme \$scheme;
      proxy_pass http://api/auth;
    }
  }
}
CONF

unshare --net sh -eu -c '
ip link set lo up
cd "$WORK/prax"
KELDPATH="$WORK/prax" ./prax daemon >"$WORK/prax/stdout.log" 2>&1 &
prax=$!
i=0
until grep -q "serving HTTPS on :443" "$WORK/prax/stdout.log"; do
  i=$((i + 1))
  if [ $i -gt 300 ]; then echo "run.sh: the daemon did not come up" >&2; kill $prax; exit 1; fi
  sleep 0.1
done
nginx -c "$WORK/nginx/nginx.conf"
token=$(curl -sk -X POST -H "Content-Type: application/json" -d "{\"name\":\"admin\",\"password\":\"pyxel@748\"}" \
  https://127.0.0.1/auth | sed -n "s/.*\"token\":\"\([^\"]*\)\".*/\1/p")
[ -n "$token" ] || { echo "run.sh: login failed" >&2; kill $prax; exit 1; }
for port in 443 8443 8444; do
  code=$(curl -sk -o /dev/null -w "%{http_code}" -H "Authorization: Bearer $token" https://127.0.0.1:$port/_/ping)
  [ "$code" = 200 ] || { echo "run.sh: port $port answers $code" >&2; kill $prax; exit 1; }
  code=$(curl -sk -o /dev/null -w "%{http_code}" https://127.0.0.1:$port/_/ping)
  [ "$code" = 401 ] || { echo "run.sh: port $port lets an unauthenticated request through ($code)" >&2; kill $prax; exit 1; }
done
. "$BENCH_LOAD"
echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency, authenticated GET /_/ping over TLS, $(nproc) cores"
load prax https://127.0.0.1:443/_/ping -H "Authorization: Bearer $token"
load nginx https://127.0.0.1:8443/_/ping -H "Authorization: Bearer $token"
ratio prax nginx
# h2load NAME URL: one h2load run over HTTP/2; prints requests per second
# and failures, keeps the report in $WORK/NAME.txt and the figure in rps_NAME.
h2 () {
  name=$1 url=$2
  seconds=${DURATION%s}
  h2load -D "$seconds" -t "$THREADS" -c "$CONNECTIONS" -m "$STREAMS" \
    -H "authorization: Bearer $token" "$url" >"$WORK/$name.txt"
  grep -qi "application protocol: h2" "$WORK/$name.txt" || {
    echo "run.sh: $name did not speak HTTP/2" >&2
    cat "$WORK/$name.txt" >&2
    exit 1
  }
  rps=$(awk "/^finished in/ {print \$4}" "$WORK/$name.txt")
  failed=$(awk "/^requests:/ {print \$10, \$11, \$12, \$13}" "$WORK/$name.txt")
  codes=$(awk "/^status codes:/ {print \$3, \$4, \$5, \$6, \$7, \$8, \$9, \$10}" "$WORK/$name.txt")
  printf "%-8s %12s req/s   %s   status codes: %s\n" "$name" "$rps" "$failed" "$codes"
  eval "rps_$name=$rps"
}
echo "h2load -t$THREADS -c$CONNECTIONS -m$STREAMS -D $DURATION, authenticated GET /_/ping over HTTP/2 and TLS"
h2 prax_h2 https://127.0.0.1:443/_/ping
h2 nginx_h2 https://127.0.0.1:8444/_/ping
ratio prax_h2 nginx_h2
kill -TERM $prax
wait $prax || true
nginx -c "$WORK/nginx/nginx.conf" -s quit
'
