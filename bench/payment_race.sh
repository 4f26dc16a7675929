#!/usr/bin/env bash
# Payments and blocks racing on real nodes and miners (bench/payments/payment_race_bench.cpp), this tree
# against a reference commit measured in the same run.
#
#   bench/payment_race.sh [REF] [options of payment_race_bench...]
#
# REF (default: main) is exported with git archive and its zelmord and zelmor-miner are built in release
# form under ${TMPDIR:-/tmp}; this tree's release build is build-rel (made when missing). Uses at most 4 jobs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:-main}"
[ $# -gt 0 ] && shift
jobs=4
ref_src="${TMPDIR:-/tmp}/zelmor-payment-race-ref-$(git -C "$here" rev-parse --short "$ref")"
if [ ! -x "$ref_src/build-rel/zelmord" ] || [ ! -x "$ref_src/build-rel/zelmor-miner" ]; then
  mkdir -p "$ref_src"
  git -C "$here" archive "$ref" | tar -x -C "$ref_src"
  cmake -S "$ref_src" -B "$ref_src/build-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BENCH=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build "$ref_src/build-rel" -j "$jobs" --target zelmord zelmor-miner >/dev/null
fi
if [ ! -f "$here/build-rel/build.ninja" ]; then
  cmake -S "$here" -B "$here/build-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BENCH=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build "$here/build-rel" -j "$jobs" --target payment_race_bench >/dev/null
exec "$here/build-rel/bench/payment_race_bench" --reference "$ref_src/build-rel" "$@"
