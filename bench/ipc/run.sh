#!/bin/sh
# Builds the IPC bus load tool in Release and runs it; arguments go to the
# tool (see --help). BUILD_DIR picks another build folder.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-ipc}
if [ ! -x /usr/sbin/mosquitto ]; then
  echo "run.sh: /usr/sbin/mosquitto is missing: scripts/install-deps.sh installs it" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_ipc
exec "$build/bench/ipc/bench_ipc" "$@"
