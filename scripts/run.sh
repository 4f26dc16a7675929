#!/usr/bin/env bash
# Installs what is missing, builds the programs, and starts a node on ./data (Ctrl-C stops it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELMOR_TESTS=OFF -DZELMOR_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/zelmord" ]; then
  echo "Starting zelmord on ./data (P2P 127.0.0.1:8333, RPC 127.0.0.1:8332); Ctrl-C stops it."
  exec "$build/zelmord" --datadir "$root/data" --bind 127.0.0.1 "$@"
fi
echo "zelmord was not built" >&2
exit 1
