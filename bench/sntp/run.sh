#!/usr/bin/env bash
# SNTP requests per second answered by the running hub (UDP 123) and by
# chronyd (Debian's chrony: local stratum 1, its own port, no rate limit, the
# clock left alone), one after the other in one run with the same load tool.
# Builds prax and the tool in Release, lays out an install root in a
# temporary folder and runs both servers in a network namespace of their own.
# Arguments go to the tool (see --help). Run as root; `scripts/install-deps.sh
# --bench` installs chrony.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build/bench-sntp}

if [ ! -x /usr/sbin/chronyd ]; then
  echo "run.sh: /usr/sbin/chronyd is missing: scripts/install-deps.sh --bench installs it" >&2
  exit 1
fi
. "$src/bench/prax.sh"
prax_enter "$0" "$build" bench_sntp_load "$@"
work=$WORK

cat >"$work/chrony.conf" <<CONF
local stratum 1
allow 127.0.0.1
port 1123
cmdport 0
pidfile $work/chronyd.pid
driftfile $work/chrony.drift
CONF
/usr/sbin/chronyd -x -u root -f "$work/chrony.conf" -d >"$work/chronyd.log" 2>&1 &
chronyd=$!
trap 'kill $chronyd $PRAX_PID 2>/dev/null; wait 2>/dev/null || true' EXIT
sleep 1
kill -0 $chronyd 2>/dev/null || { cat "$work/chronyd.log" >&2; exit 1; }

"$build/bench/sntp/bench_sntp_load" --port 123 --name prax --port 1123 --name chronyd "${PRAX_ARGS[@]}"
