#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and nothing when all are present.
set -euo pipefail

packages=(
  # toolchain; clang 16 checks that the fuzz targets' sources still compile with it
  build-essential cmake ninja-build pkg-config ccache mold git clang-16
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libyaml-cpp-dev libsoci-dev libsqlite3-dev libpq-dev libpaho-mqttpp-dev libpaho-mqtt-dev
  libcoap3-dev uuid-dev libcli11-dev libfmt-dev libarchive-dev protobuf-compiler libprotobuf-dev
  libssh-dev librdkafka-dev libpugixml-dev libxxhash-dev libjwt-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev openjdk-17-jdk-headless libnghttp2-dev
  # HTTP/3 of the front server: QUIC with GnuTLS, and QPACK/HTTP/3 framing
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  # peers and tools the tests drive
  iproute2 util-linux procps curl openssl mosquitto mosquitto-clients libcoap3-bin sntp
  postgresql sqlite3 python3 python3-pytest python3-requests python3-paho-mqtt nghttp2-client ngtcp2-client
)

# `make fuzz` also needs a clang that compiles std::expected with libFuzzer;
# the load runs under bench/ need a load tool, a well-known peer server and
# the profiler; `make windows` cross-builds the plug-in DLLs with mingw-w64
# and runs their checks under Wine (kept out of the normal set: a few
# hundred megabytes that `make test` and `make run` do not use).
case "${1:-}" in
  --fuzz) packages+=(libclang-rt-16-dev) ;;
  --bench) packages+=(wrk nginx-light linux-perf chrony) ;;
  --windows) packages+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64) ;;
esac

# nodeward's end-to-end tests run an npm edge node; a node.js that came
# from elsewhere (with its own npm) is kept.
if ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
