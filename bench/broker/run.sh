#!/bin/sh
# Builds the device broker's harness and load tool in Release and runs the
# tool against it and Debian's mosquitto; arguments go to the tool (see
# --help). BUILD_DIR picks another build folder. Run as root, or with a limit
# of open files above 20,000 (the idle-connection load opens 10,000).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-broker}
if [ ! -x /usr/sbin/mosquitto ]; then
  echo "run.sh: /usr/sbin/mosquitto is missing: scripts/install-deps.sh installs it" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target bench_broker_load quarn-harness bench_broker_sqlite_harness
exec "$build/bench/broker/bench_broker_load" --harness "$build/hub/quarn-harness" \
  --sqlite-harness "$build/bench/broker/bench_broker_sqlite_harness" "$@"
