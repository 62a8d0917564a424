# Sourced by the load runs that measure the running hub (bash).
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
