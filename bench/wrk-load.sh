# Sourced by the load runs in bench/*/run.sh (POSIX sh). DURATION,
# CONNECTIONS, THREADS and WORK come from the caller's environment.

# load NAME URL [more wrk arguments]: one wrk run; prints requests per second,
# p99 and any errors, keeps wrk's report in $WORK/NAME.txt and the figure in
# the variable rps_NAME.
load() {
  name=$1 url=$2
  shift 2
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" "$url" >"$WORK/$name.txt"
  rps=$(awk "/^Requests\/sec:/ {print \$2}" "$WORK/$name.txt")
  p99=$(awk "\$1 == \"99%\" {print \$2}" "$WORK/$name.txt")
  errors=$(awk "/Non-2xx|Socket errors/" "$WORK/$name.txt")
  printf "%-6s %12s req/s   p99 %10s   %s\n" "$name" "$rps" "$p99" "$errors"
  eval "rps_$name=$rps"
}

# ratio A B: requests per second of run A over those of run B.
ratio() {
  eval "a=\$rps_$1 b=\$rps_$2"
  awk "BEGIN { printf \"$1/$2 requests per second: %.2f\\n\", $a / $b }"
}
