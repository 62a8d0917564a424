#!/bin/sh
# Loads the running daemon's GET /_/ping (request logging on, as always) with
# wrk, and in the same run nginx answering a fixed JSON on another loopback
# port, then prints requests per second, p99 latency and the ratio. Runs in a
# network namespace of its own (as root), so port 59000 is free. Builds prax
# and the engine benchmark in Release first and runs that benchmark too.
#
#   bench/api/run.sh                 10 s per server, 4 threads, 64 connections
#   DURATION=30s CONNECTIONS=128 THREADS=4 bench/api/run.sh
#
# Installs wrk, nginx and perf when missing (scripts/install-deps.sh --bench).
# BUILD_DIR picks another build folder. Both servers write their request logs
# under TMPDIR (default /tmp); TMPDIR=/dev/shm keeps them off the disk.
# PERF_OUT=file records the daemon with `perf record -g` during its load run
# into that file (read it with `perf report -i file`).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-api}
export DURATION=${DURATION:-10s} CONNECTIONS=${CONNECTIONS:-64} THREADS=${THREADS:-4}
export BENCH_LOAD="$root/bench/wrk-load.sh" PERF_OUT=${PERF_OUT:-}
"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELD_TESTS=OFF >/dev/null
cmake --build "$build" --target prax bench_api
"$build/bench/api/bench_api"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WORK="$work" PRAX="$build/hub/prax"
mkdir -p "$work/prax" "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:8080;
    location = /_/ping {
      default_type "application/json; charset=utf-8";
      return 200 '{"message":"pong"}';
    }
  }
}
EOF

unshare --net sh -eu -c '
ip link set lo up
KELDPATH="$WORK/prax" "$PRAX" daemon >"$WORK/prax/stdout.log" 2>&1 &
prax=$!
nginx -c "$WORK/nginx/nginx.conf"
i=0
until curl -fs http://127.0.0.1:59000/_/ping >/dev/null && curl -fs http://127.0.0.1:8080/_/ping >/dev/null; do
  i=$((i + 1))
  if [ $i -gt 100 ]; then echo "run.sh: the servers did not come up" >&2; kill $prax; exit 1; fi
  sleep 0.1
done
. "$BENCH_LOAD"
echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency, GET /_/ping on loopback, $(nproc) cores"
if [ -n "$PERF_OUT" ]; then
  perf record -q -g -p $prax -o "$PERF_OUT" 2>"$WORK/perf.err" &
  perf=$!
fi
load prax http://127.0.0.1:59000/_/ping
if [ -n "$PERF_OUT" ]; then
  kill -INT $perf 2>/dev/null || cat "$WORK/perf.err" >&2
  wait $perf || true
fi
load nginx http://127.0.0.1:8080/_/ping
ratio prax nginx
kill -TERM $prax
wait $prax || true
nginx -c "$WORK/nginx/nginx.conf" -s quit
'
