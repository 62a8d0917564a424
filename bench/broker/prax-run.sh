#!/usr/bin/env bash
# TLS-PSK handshakes through the running hub beside the broker harness and
# mosquitto, in one run: builds prax and the load tool in Release, lays out an
# install root in a temporary folder, starts `prax daemon` in a network
# namespace of its own (it binds fixed ports), enrols and registers one device
# with a pre-shared key through the provisioning routes, and runs the tool's
# handshake load with that device's identity and key, so that every full
# handshake goes through the hub's key lookup. Arguments go to the tool.
# Run as root (network namespace).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build/bench-broker}

. "$src/bench/prax.sh"
prax_enter "$0" "$build" "bench_broker_load quarn-harness bench_broker_sqlite_harness" "$@"
root=$WORK/root

json() { python3 -c 'import json,sys; d=json.load(sys.stdin)
for k in sys.argv[1].split("/"): d=d[k]
print(d)' "$1"; }
api=http://127.0.0.1:59000
db=$root/conf/runtime/database/sqlite/remoteDeviceHub/remoteDeviceHub.db
key=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(
  "SELECT api_key FROM service WHERE name=?", ("kestrix",)).fetchone()[0])' "$db")
token=$(curl -sf "$api/auth" -H 'Content-Type: application/json' \
  -d '{"name":"admin","password":"pyxel@748"}' | json data/token)
enrolled=$(curl -sf -X POST "$api/dps-api/v1/devices/enroll?authType=psk&protocol=prax" \
  -H "api-key: $key" -H 'Content-Type: application/json' -d '{"modelName":"M","serialNumber":"bench"}')
id=$(json data/id <<<"$enrolled")
cert=$(json data/enrollCert <<<"$enrolled" | python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.stdin.read(), safe=""))')
psk=$(curl -sf -X POST "$api/dps-api/v1/devices/register" -H "Authorization: Bearer $token" \
  -H "X-KVQ-mtls: $cert" | json data/service/kestrix/credential/psk)

"$build/bench/broker/bench_broker_load" --harness "$build/hub/quarn-harness" \
  --sqlite-harness "$build/bench/broker/bench_broker_sqlite_harness" \
  --prax-tls-port 8884 --prax-identity "$id" --prax-psk "$psk" --loads handshakes "${PRAX_ARGS[@]}"
