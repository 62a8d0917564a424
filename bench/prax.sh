# Sourced (bash) by the load runs that measure the running hub.

# prax_enter SCRIPT BUILD TARGETS ARGS...: run first thing by such a script
# with its own path, its build folder, the load targets it needs and its
# arguments. Outside the namespace it builds prax and TARGETS in Release,
# lays out an install root in a temporary folder (removed at the end) and
# runs SCRIPT again in a network namespace of its own (the hub binds fixed
# ports), then exits with its status. Inside, it sets WORK (the temporary
# folder) and PRAX_ARGS (the script's arguments), brings loopback up and
# starts the hub.
prax_enter() {
  local script=$1 build=$2 targets=$3 src
  shift 3
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ "${1:-}" != "--inside" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELD_TESTS=OFF >/dev/null
    # shellcheck disable=SC2086 # a list of targets
    cmake --build "$build" -j4 --target $targets prax
    local work
    work=$(mktemp -d /tmp/bench-prax-XXXXXX)
    trap "rm -rf '$work'" EXIT
    "$src/scripts/prepare-root.sh" "$build" "$work/root" >/dev/null
    local status=0
    unshare --net "$script" --inside "$work" "$@" || status=$?
    exit $status
  fi
  WORK=$2
  shift 2
  PRAX_ARGS=("$@")
  ip link set lo up
  prax_start "$WORK/root" "$WORK/prax.log"
}

# prax_start ROOT LOG: starts `prax daemon` on the install root ROOT in the
# background (PRAX_PID), its output in LOG, and waits until it is ready;
# stopped when the shell exits.
prax_start() {
  local root=$1 log=$2
  (cd "$root" && KELDPATH=$root exec ./prax daemon >"$log" 2>&1) &
  PRAX_PID=$!
  trap 'kill $PRAX_PID 2>/dev/null; wait $PRAX_PID 2>/dev/null || true' EXIT
  for _ in $(seq 900); do
    grep -q ">>  prax is Ready " "$log" && return 0
    kill -0 $PRAX_PID 2>/dev/null || { cat "$log" >&2; return 1; }
    sleep 0.1
  done
  echo "prax is not ready after 90 s" >&2
  return 1
}
