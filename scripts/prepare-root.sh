#!/usr/bin/env bash
# Lays out an install root for the hub: the program and, beside it in
# `default`, the files it ships with (migrations, certificate authorities).
set -euo pipefail
build=$1
root=$2
src=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$root"
install -m 0755 "$build/hub/prax" "$root/prax"
if [ -d "$src/hub/default" ]; then
  mkdir -p "$root/default"
  cp -a "$src/hub/default/." "$root/default/"
fi
# The hub does not boot without its certificate authorities: a development
# set is made when they are missing, and kept (never overwritten) after.
"$src/scripts/dev-ca.sh" "$root/default/certs"
