#!/bin/sh
# Loads lwm2m-server and libcoap's own coap-server-openssl in one run with the
# same tool (bench/lwm2m/lwm2m_load.cpp, on libcoap): full DTLS 1.2 handshakes
# with TLS_PSK_WITH_AES_128_CCM_8 per second, then LwM2M Register round trips
# per second on established connections, and the server's CPU time per
# Register. Runs in a network namespace of its
# own (as root), so the fixed ports are free; builds in Release first.
#
#   bench/lwm2m/run.sh                       2000 handshakes, 32 at once, 10 s of Registers
#   HANDSHAKES=5000 CONCURRENCY=64 RUN_SECONDS=20 bench/lwm2m/run.sh
#
# coap-server-openssl has no /rd resource: its Register answers are 4.04,
# each still one full request and answer over DTLS.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-lwm2m}
export HANDSHAKES=${HANDSHAKES:-2000} CONCURRENCY=${CONCURRENCY:-32} RUN_SECONDS=${RUN_SECONDS:-10}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELD_TESTS=OFF >/dev/null
cmake --build "$build" --target lwm2m-server lwm2m_load
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WORK="$work" SERVER="$build/lwm2m-server/lwm2m-server" LOAD="$build/bench/lwm2m/lwm2m_load"
exec unshare --net sh -c '
set -eu
ip link set lo up
id=0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d
key=bench-device-psk
sqlite3 "$WORK/lwm2m.db" "CREATE TABLE devices (id uuid PRIMARY KEY, project_id text NOT NULL,
  serial_number text NOT NULL, model_name text, enroll_cert text, enroll_pk text, psk text);
  INSERT INTO devices VALUES (\"$id\", \"p\", \"S1\", \"M1\", \"\", \"\", \"$key\");"
cd "$WORK"
DB_PATH="$WORK/lwm2m.db" X509_ZORV_SORQG2_PIC_CERT=bench LWM2M_SORQ_G2_WEBHOOK=http://127.0.0.1:9/ \
  LWM2M_CLIENT_CONNECTION_LIFETIME=300 "$SERVER" >"$WORK/server.log" 2>&1 &
server=$!
coap-server-openssl -A 127.0.0.1 -p 5683 -k "$key" -v 0 >"$WORK/coap-server.log" 2>&1 &
peer=$!
sleep 1
# Throughput on a shared machine moves with the other load on it; the CPU
# time the server process spends per Register (a run of Registers alone,
# read from /proc) moves much less.
tick=$(getconf CLK_TCK)
cpu() { awk "{print \$14+\$15}" /proc/$1/stat; }
measure() {
  "$LOAD" --server "$2" --identity "$id" --key "$key" --handshakes "$HANDSHAKES" \
    --concurrency "$CONCURRENCY" --seconds "$RUN_SECONDS"
  c0=$(cpu $1)
  n=$("$LOAD" --server "$2" --identity "$id" --key "$key" --handshakes "$CONCURRENCY" \
    --concurrency "$CONCURRENCY" --seconds "$RUN_SECONDS" | sed -n "s/^register \([0-9]*\) in.*/\1/p")
  c1=$(cpu $1)
  echo "server CPU per Register: $(( (c1 - c0) * 1000000 / tick / n )) us ($n Registers)"
}
echo "lwm2m-server (127.0.0.1:5688):"
measure $server 127.0.0.1:5688
echo "coap-server-openssl (127.0.0.1:5684, libcoap $(pkg-config --modversion libcoap-3-openssl 2>/dev/null || echo 4.3)):"
measure $peer 127.0.0.1:5684
kill $server $peer
wait 2>/dev/null || true
'
