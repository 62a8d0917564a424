#!/usr/bin/env bash
# Builds nodeward and the load in Release (in a folder of its own: the load
# uses the test helpers) and runs the load against
# mosquitto on loopback. Usage: bench/nodeward/run.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-nodeward}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j3 --target nodeward bench_nodeward_load
"$build/bench/nodeward/bench_nodeward_load" "$build/nodeward/cmd/nodeward/nodeward"
