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

if [ "${1:-}" != "--inside" ]; then
  if [ ! -x /usr/sbin/chronyd ]; then
    echo "run.sh: /usr/sbin/chronyd is missing: scripts/install-deps.sh --bench installs it" >&2
    exit 1
  fi
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELD_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target bench_sntp_load prax
  work=$(mktemp -d /tmp/bench-sntp-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  "$src/scripts/prepare-root.sh" "$build" "$work/root" >/dev/null
  unshare --net "$0" --inside "$work" "$@"
  exit
fi
shift
work=$1
shift
ip link set lo up
. "$src/bench/prax.sh"
prax_start "$work/root" "$work/prax.log"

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

"$build/bench/sntp/bench_sntp_load" --port 123 --name prax --port 1123 --name chronyd "$@"
