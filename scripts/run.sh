#!/usr/bin/env bash
# Installs what is missing, builds the programs, and starts a node on ./data (Ctrl-C stops it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELMOR_TESTS=OFF -DZELMOR_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/zelmord" ]; then
  # Extra options may change the ports and the directory; zelmord's own summary shows what is in force.
  if (($# == 0)); then
    echo "Starting zelmord on ./data (P2P 127.0.0.1:8333, RPC 127.0.0.1:8332); Ctrl-C stops it."
  else
    echo "Starting zelmord --datadir ./data --bind 127.0.0.1 $*; Ctrl-C stops it."
  fi
  exec "$build/zelmord" --datadir "$root/data" --bind 127.0.0.1 "$@"
fi
echo "zelmord was not built" >&2
exit 1
