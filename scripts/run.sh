#!/usr/bin/env bash
# Installs what is missing, builds the programs, and starts a node on ./data (Ctrl-C stops it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELMOR_TESTS=OFF -DZELMOR_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/zelmord" ]; then
  exec "$build/zelmord" --datadir "$root/data" "$@"
fi
echo "Built the core library; the node program is not there yet."
