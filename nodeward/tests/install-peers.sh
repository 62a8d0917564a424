#!/usr/bin/env bash
# Installs the npm test peers of nodeward into the build tree ($1), once.
# Without npm or the registry the end-to-end tests that need them skip with a
# message; this script never fails the test run for it.
set -u
dir="$1"
want_client=3.2.4
want_payload=1.0.3
have=$(node -p "require('$dir/node_modules/sparkplug-client/package.json').version" 2>/dev/null || true)
if [ "$have" = "$want_client" ] && [ -f "$dir/node_modules/sparkplug-payload/package.json" ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "npm is not installed: the Sparkplug B edge-node peer is unavailable"
  exit 0
fi
mkdir -p "$dir"
if ! timeout 300 npm install --prefix "$dir" --no-audit --no-fund --loglevel=error \
    "sparkplug-client@$want_client" "sparkplug-payload@$want_payload"; then
  echo "npm install failed: the Sparkplug B edge-node peer is unavailable"
fi
exit 0
